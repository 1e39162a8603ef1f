// The classes and functions of quorvel.nn.joinery. frame.cpp runs the module
// body: its imports, then each define_* below in the order the module creates
// the names. Each family of classes lives in its own file.
#pragma once

#include "runtime/runtime.h"

namespace qv::joinery {

// A class statement `class <name>(QuorvelModuleWrapper):`, the base looked up
// in the module namespace when the class is made.
ClassBuilder wrapper_class(Module& m, const char* name);

// `__init__(self, org_model)`: the one constructor signature of the classes
// that have their own.
Signature constructor_signature(int line);

// normalized · (1 + scale) + shift with tensor operations, the (B, D) rows
// broadcast over the tokens (adaptive_norms.cpp).
py::object modulated_by_rows(const py::object& normalized, const py::object& scale, const py::object& shift);

// A method body for a class whose methods are not written yet.
Body not_built(const char* qualname);

// Diffusers-layout classes

// TimestepEmbedding, PixArtAlphaTextProjection (embeddings.cpp)
void define_timestep_embedding(Module& m);
void define_pixart_alpha_text_projection(Module& m);

// AdaLayerNormContinuous, SD35AdaLayerNormZeroX (adaptive_norms.cpp)
void define_ada_layer_norm_continuous(Module& m);
void define_sd35_ada_layer_norm_zero_x(Module& m);

// JointTransformerBlock (joint_transformer_block.cpp)
void define_joint_transformer_block(Module& m);

// Reference-layout classes and functions

// split_qkv, SelfAttention, SelfAttentionContext (reference_attention.cpp)
void define_split_qkv(Module& m);
void define_self_attention(Module& m);
void define_self_attention_context(Module& m);

// modulate, DismantledBlock (reference_dismantled_block.cpp)
void define_modulate(Module& m);
void define_dismantled_block(Module& m);

// Mlp, RMSNorm4SD35, RMSNorm4SD354D, SwiGLUFeedForward (reference_norms_and_feed_forwards.cpp)
void define_mlp(Module& m);
void define_rms_norm_4sd35(Module& m);
void define_rms_norm_4sd35_4d(Module& m);
void define_swiglu_feed_forward(Module& m);

// TimestepEmbedder, VectorEmbedder (reference_embedders.cpp)
void define_timestep_embedder(Module& m);
void define_vector_embedder(Module& m);

// JointBlock (reference_joint_block.cpp)
void define_joint_block(Module& m);

}  // namespace qv::joinery
