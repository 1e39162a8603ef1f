// The classes of quorvel.nn.modules. frame.cpp runs the module body and
// creates the classes in module order; each family of replacements lives in
// its own file and is created by its define_* function.
#pragma once

#include "runtime/runtime.h"
#include "nn/replacement/replacement.h"

namespace qv::modules {

// The bases of every replacement class: the module's QuorvelModuleWrapper, as
// bound when the class is created.
py::tuple wrapper_base(Module& m);

// One method of a class: its signature and its body.
struct Member {
  Signature signature;
  Body body;
};
// Creates the replacement class `name` (base QuorvelModuleWrapper) with its
// members in order and binds it as a module global.
void bind_replacement(Module& m, const char* name, std::vector<Member> members);

// Signatures that many classes share.
Signature init_signature(int line);                   // __init__(self, org_model)
Signature hidden_states_forward_signature(int line);  // forward(self, hidden_states)

// QuorvelModuleWrapper (wrapper.cpp)
void define_module_wrapper(Module& m);
// GELU, LayerNorm, RMSNorm, RMSNorm4D, Timesteps (flux_layers.cpp)
void define_flux_layers(Module& m);
// AdaLayerNormZero, AdaLayerNormZeroSingle (adaptive_norms.cpp)
void define_adaptive_norms(Module& m);
// The modulated norm of the norm sub-layer `norm` of `self`, with a (B, D)
// scale and shift applied per batch entry.
py::object modulate_with(Frame& f, const py::object& self, const char* norm, const py::object& x,
                         const py::object& scale, const py::object& shift);
// FluxSingleTransformerBlock, FluxTransformerBlock (flux_blocks.cpp)
void define_flux_blocks(Module& m);
// optimize_attention_for_comfy, MLPEmbedder, RMSNorm4Comfy, RMSNorm4Comfy4D,
// ModulationOut, Modulation (reference_layers.cpp)
void define_reference_layers(Module& m);
// SingleStreamBlock, DoubleStreamBlock, LastLayer (reference_blocks.cpp)
void define_reference_blocks(Module& m);
// Fp8QuantLinear (fp8_linear.cpp)
void define_fp8_linear(Module& m);
// LoraLinear (wrapper.cpp)
void define_lora_linear(Module& m);

}  // namespace qv::modules
