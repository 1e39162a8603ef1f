// Module body of quorvel.nn.functional: imports, __all__, then the fourteen
// functions in the order the module creates them.
#include "nn/functional/functional.h"

namespace qv::functional {

// Rounds x up to a multiple of `multiple` by ceiling division: x=10 and multiple=4 give
// (10+4-1)//4=3, then 12, while x=8 stays 8. Both arguments are read by position.
py::object round_up(Frame& f) {
  auto& x = f[0];
  auto& multiple = f[1];
  auto q = floordiv(sub(add(x, multiple), py::int_(1)), multiple);
  return mul(q, multiple);
}

namespace {

// Binds `signature`'s function wrapped by with_cuda_ctx; the decorator is
// looked up before the signature (and its defaults) is built.
template <typename MakeSignature>
void bind_wrapped(Module& m, MakeSignature make_signature, Body body) {
  py::object with_cuda_ctx = m.g("with_cuda_ctx");
  Signature signature = make_signature();
  // The name is copied out before the signature is moved into m.def below.
  const std::string name = signature.name;
  // The body is wrapped by the inference-only guard, the resulting function is decorated by
  // with_cuda_ctx, and the decorated object is bound under the signature's name, so the guard runs
  // inside the decorator.
  m.bind(name.c_str(), with_cuda_ctx(m.def(std::move(signature), inference_only(name, std::move(body)))));
}

// An empty object means no default; a passed None is a live object and so becomes a default of
// None.
Param tensor_arg(const char* name, py::object default_value = {}) {
  Param param = default_value ? arg(name, default_value) : arg(name);
  return param.annotated("Tensor");
}

Param optional_tensor(const char* name) { return arg(name, py::none()).annotated("Optional[Tensor]"); }

Param normalized_shape() { return arg("normalized_shape").annotated("Union[List[int], int]"); }

// The default 1e-05 is used by all three normalization signatures.
Param eps() { return arg("eps", py::float_(1e-05)).annotated("float"); }

const char* kNormReturn = "Union[Tensor, Tuple[Tensor, Tensor]]";

}  // namespace

}  // namespace qv::functional

QV_MODULE(functional, "quorvel.nn.functional", "src/quorvel/nn/functional") {
  using namespace qv;
  using namespace qv::functional;
  // These objects are shared as the defaults of every signature that uses them.
  const py::object none = py::none();
  const py::object true_ = py::bool_(true), false_ = py::bool_(false);

  m.import_("math");
  m.from_import("typing", {"List", "Optional", "Tuple", "Union"});
  m.import_("torch");
  m.import_("triton");
  m.from_import("torch", {"Tensor"});
  m.import_("quorvel");
  // torch.ops.quorvel_cuda is read once, after quorvel is imported, and the operators reach it as
  // the global quorvel_cuda.
  m.bind("quorvel_cuda", m.g("torch").attr("ops").attr("quorvel_cuda"));
  m.from_import("quorvel.utils.types", {"is_fp8_type"});
  m.from_import("kernels.activations", {"ActivationType"}, 2);
  m.from_import("kernels.fused_attention_kernel",
                {"_quorvel_fuse_attn_kernel", "_quorvel_per_tensor_fp8_quant_fuse_attn_kernel",
                 "_quorvel_per_token_fp8_quant_fuse_attn_kernel"},
                2);
  m.from_import("kernels.triton_kernels",
                {"_quorvel_act_and_matmul_and_act_kernel", "_quorvel_apply_rope_kernel", "_quorvel_apply_rotary_emb",
                 "_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel",
                 "_quorvel_fuse_linear_mul_residual_kernel", "_quorvel_fuse_mul_bias_add_scale_residual",
                 "_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d", "_quorvel_fuse_mul_bias_scale_residual",
                 "_quorvel_fuse_mul_bias_scale_residual_2d_or_3d",
                 "_quorvel_fuse_quant_fp8_linear_mul_residual_kernel",
                 "_quorvel_quant_fp8_act_and_matmul_and_act_kernel", "_quorvel_triton_layer_norm_fwd",
                 "_quorvel_triton_rms_norm_4d_kernel", "_quorvel_triton_rms_norm_fwd"},
                2);
  m.from_import("kernels.utils",
                {"_ActivationType2TorchMethod", "acc_type", "act_and_fp8_quantize",
                 "enabled_fuse_attention_fp16_reduction", "enabled_matmul_fp16_reduction", "force_torch_scaled_mm",
                 "fp8_quantize", "QuantType", "with_cuda_ctx"},
                2);

  // Binds _InferenceOnly, which each guarded operator looks up by name only when a call's result
  // must refuse a backward pass.
  define_inference_only(m);

  // __all__ names twelve operators; round_up and _quant_fp8_linear_mul_residual are left out of
  // it.
  py::list all;
  for (const char* name :
       {"fuse_linear_mul_residual", "fuse_scale_residual", "fuse_quant_fp8_linear_mul_residual", "act_matmul_and_act",
        "quant_fp8_act_matmul_and_act", "skip_layer_norm", "triton_rms_norm_4d",
        "fuse_layer_norm_broadcast_add_mul_residual", "triton_apply_rope", "triton_apply_rotary_emb",
        "triton_fused_attention_fwd", "triton_fp8_fused_attention_fwd"})
    all.append(name);
  m.bind("__all__", all);

  // round_up is bound plain, without with_cuda_ctx or the inference-only guard.
  m.bind("round_up", m.def({"round_up", {arg("x"), arg("multiple")}, "", 1}, round_up));

  // Each signature is built inside a lambda so that bind_wrapped can look up with_cuda_ctx before
  // it is made.
  bind_wrapped(m, [&] {
    return Signature{"fuse_linear_mul_residual",
                     {arg("x"), arg("w"), arg("b"), arg("s", none), arg("r", none), kwonly("lora_states", none)},
                     "", 10};
  }, fuse_linear_mul_residual);

  bind_wrapped(m, [&] {
    return Signature{"fuse_scale_residual", {arg("x"), arg("scale"), arg("residual")}, "", 100};
  }, fuse_scale_residual);

  // Builds a fresh parameter list on each call, so the public operator and its fallback get equal
  // signatures; both per-tensor switches default to True.
  auto fp8_linear_params = [&] {
    return std::vector<Param>{arg("x"), arg("w"), arg("w_s"), arg("b"), arg("s", none), arg("r", none),
                              kwonly("lora_states", none), kwonly("act_per_tensor", true_),
                              kwonly("weight_per_tensor", true_)};
  };
  bind_wrapped(m, [&] { return Signature{"fuse_quant_fp8_linear_mul_residual", fp8_linear_params(), "", 20}; },
               fuse_quant_fp8_linear_mul_residual);
  // fuse_quant_fp8_linear_mul_residual calls this by its global name, with the same arguments,
  // when the reduction width exceeds 8192 or the scaled matmul is forced; it is bound plain, so
  // its result is guarded by the public operator that returns it.
  m.bind("_quant_fp8_linear_mul_residual",
         m.def({"_quant_fp8_linear_mul_residual", fp8_linear_params(), "", 30}, quant_fp8_linear_mul_residual));

  // Each activation default is read from ActivationType when the function is made.
  auto activation_params = [&] {
    std::vector<Param> params;
    params.push_back(kwonly("pre_act_method", m.g("ActivationType").attr("IDENTITY")).annotated("ActivationType"));
    params.push_back(kwonly("post_act_method", m.g("ActivationType").attr("IDENTITY")).annotated("ActivationType"));
    return params;
  };
  bind_wrapped(m, [&] {
    // lora_states and both activation methods are keyword-only and follow x, w and b.
    std::vector<Param> params{arg("x"), arg("w"), arg("b"), kwonly("lora_states", none)};
    for (Param& param : activation_params()) params.push_back(std::move(param));
    return Signature{"act_matmul_and_act", std::move(params), "", 40};
  }, act_matmul_and_act);
  bind_wrapped(m, [&] {
    std::vector<Param> params{arg("x"), arg("w"), arg("w_s"), arg("b"), kwonly("lora_states", none)};
    for (Param& param : activation_params()) params.push_back(std::move(param));
    // With both left True, x is quantized PER_TENSOR and the fallback takes its per-tensor
    // scaled-matmul branch.
    params.push_back(kwonly("act_per_tensor", true_));
    params.push_back(kwonly("weight_per_tensor", true_));
    return Signature{"quant_fp8_act_matmul_and_act", std::move(params), "", 50};
  }, quant_fp8_act_matmul_and_act);

  // The three normalization operators share kNormReturn: a tensor, or a tuple of two tensors.
  bind_wrapped(m, [&] {
    return Signature{"skip_layer_norm",
                     {tensor_arg("input"), normalized_shape(), optional_tensor("weight"), optional_tensor("bias"),
                      eps(), optional_tensor("residual"), arg("return_residual", false_).annotated("bool"),
                      arg("rms_norm", false_).annotated("bool"), optional_tensor("out")},
                     kNormReturn, 110};
  }, skip_layer_norm);

  bind_wrapped(m, [&] {
    return Signature{"triton_rms_norm_4d",
                     {tensor_arg("x"), normalized_shape(), optional_tensor("weight"), optional_tensor("bias"), eps(),
                      optional_tensor("out")},
                     kNormReturn, 120};
  }, triton_rms_norm_4d);

  bind_wrapped(m, [&] {
    // shift defaults to the float 0.0 rather than a tensor, while scale defaults to None.
    return Signature{"fuse_layer_norm_broadcast_add_mul_residual",
                     {tensor_arg("input"), normalized_shape(), optional_tensor("weight"), optional_tensor("bias"),
                      eps(), arg("shift", py::float_(0.0)).annotated("float"), optional_tensor("scale"),
                      optional_tensor("residual"), optional_tensor("out"),
                      arg("return_norm", false_).annotated("bool")},
                     kNormReturn, 130};
  }, fuse_layer_norm_broadcast_add_mul_residual);

  bind_wrapped(m, [&] {
    return Signature{"triton_apply_rope", {arg("xq"), arg("xk"), arg("freqs_cis")}, "", 200};
  }, triton_apply_rope);
  bind_wrapped(m, [&] {
    return Signature{"triton_apply_rotary_emb", {arg("xq"), arg("xk"), arg("freqs_cis")}, "", 210};
  }, triton_apply_rotary_emb);

  // causal=False selects STAGE 1 and causal=True selects STAGE 3; sm_scale=None means 1/sqrt(head
  // size), which is 0.125 for a head size of 64.
  bind_wrapped(m, [&] {
    return Signature{"triton_fused_attention_fwd",
                     {arg("q"), arg("k"), arg("v"), arg("causal", false_), arg("sm_scale", none)}, "", 300};
  }, triton_fused_attention_fwd);
  bind_wrapped(m, [&] {
    // The default is read from QuantType.PER_TENSOR when the function is made, which selects the
    // per-tensor FP8 kernel with one scale per operand.
    return Signature{"triton_fp8_fused_attention_fwd",
                     {arg("q"), arg("k"), arg("v"), arg("causal", false_), arg("sm_scale", none),
                      arg("quant_type", m.g("QuantType").attr("PER_TENSOR")).annotated("QuantType")},
                     "", 310};
  }, triton_fp8_fused_attention_fwd);
}
