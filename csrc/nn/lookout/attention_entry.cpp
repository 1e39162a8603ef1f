// The attention entry: on every call, PyTorch's attention, the fused 16-bit
// kernel or the fused kernel with FP8 query and key. The switches are asked
// afresh each call, and only as far as the choice needs them.
#include "nn/lookout/lookout.h"

namespace qv::lookout {

namespace {

// The head dimensions that the fused kernels are built for.
bool fused_kernels_take(const py::object& head_dim) {
  for (int admitted : {16, 32, 64, 128, 256})
    if (!ne(head_dim, py::int_(admitted))) return true;
  return false;
}

py::object torch_attention(Frame& f) {
  const py::object sdpa = attr(f.g("F"), "scaled_dot_product_attention");
  return call(sdpa, f["query"], f["key"], f["value"], "dropout_p"_a = f["dropout_p"], "is_causal"_a = f["is_causal"],
              "scale"_a = f["scale"]);
}

}  // namespace

py::object opt_scaled_dot_product_attention(Frame& f) {
  if (truthy(call(f.g("force_torch_flash_attention")))) return torch_attention(f);
  // The fused kernels have no dropout.
  if (ne(f["dropout_p"], py::float_(0.0))) return torch_attention(f);
  if (!fused_kernels_take(item(attr(f["query"], "shape"), -1))) return torch_attention(f);

  if (truthy(call(f.g("enabled_fp8_quantize_attention")))) {
    const py::object quant_type = call(f.g("fp8_quantize_attention_type"));
    const py::object attention = f.g("triton_fp8_fused_attention_fwd");
    return call(attention, f["query"], f["key"], f["value"], "causal"_a = f["is_causal"], "sm_scale"_a = f["scale"],
                "quant_type"_a = quant_type);
  }
  const py::object attention = f.g("triton_fused_attention_fwd");
  return call(attention, f["query"], f["key"], f["value"], "causal"_a = f["is_causal"], "sm_scale"_a = f["scale"]);
}

}  // namespace qv::lookout
