// The operators of quorvel.nn.functional. frame.cpp creates their function
// objects; each family of operators lives in its own file.
#pragma once

#include <string>

#include "runtime/runtime.h"
#include "nn/functional/tensor_args.h"

namespace qv::functional {

py::object round_up(Frame& f);

// Linear family (linear.cpp)
py::object fuse_linear_mul_residual(Frame& f);
py::object fuse_quant_fp8_linear_mul_residual(Frame& f);
py::object quant_fp8_linear_mul_residual(Frame& f);  // bound as _quant_fp8_linear_mul_residual
py::object act_matmul_and_act(Frame& f);
py::object quant_fp8_act_matmul_and_act(Frame& f);

// Normalization family (norm.cpp)
py::object fuse_scale_residual(Frame& f);
py::object skip_layer_norm(Frame& f);
py::object triton_rms_norm_4d(Frame& f);
py::object fuse_layer_norm_broadcast_add_mul_residual(Frame& f);

// Rotary family (rotary.cpp)
py::object triton_apply_rope(Frame& f);
py::object triton_apply_rotary_emb(Frame& f);

// Attention family (attention.cpp)
py::object triton_fused_attention_fwd(Frame& f);
py::object triton_fp8_fused_attention_fwd(Frame& f);

// Inference only (inference_only.cpp): `body` whose tensor results refuse a
// backward pass, naming the operator, when autograd would record the call.
Body inference_only(std::string name, Body body);
// Binds the autograd function that carries the refusal, _InferenceOnly.
void define_inference_only(Module& m);

}  // namespace qv::functional
