// What the replacement modules of quorvel.nn.modules and quorvel.nn.joinery
// compute the same way: the per-call choice between a fused linear operator
// and its FP8 form, the LoRA-aware linear stage, the modulated norm and the
// float16 guards. Every name these helpers use (the operators, `torch`, `nn`,
// `LayerNorm`, `LoraLinear`, `ActivationType`) is looked up in the calling
// module's namespace at each use.
#pragma once

#include <functional>

#include "runtime/runtime.h"

namespace qv::replacement {

// A linear sub-layer, read anew at every use (each field read reads it again).
using LayerRef = std::function<py::object()>;
// `owner.<name>`
LayerRef sub_layer(const py::object& owner, const char* name);
// The layer itself, already read.
LayerRef fixed_layer(const py::object& layer);

// The fp8 rule: true when `activation`'s dtype differs from the layer weight's
// dtype, so the FP8 form of the operator must run. Only an FP8 weight may
// differ: any other weight dtype raises TypeError naming both dtypes.
bool takes_fp8_path(Frame& f, const py::object& activation, const py::object& weight);

// What a linear stage passes beyond its input; an empty handle is not passed
// at all (a None handle is passed as None).
struct StageTerms {
  py::object lora_states;
  py::object pre_act_method;
  py::object post_act_method;
};

// act_matmul_and_act (or quant_fp8_act_matmul_and_act with the layer's weight
// scale as stored and per-tensor flags): act(x · Wᵀ + bias + lora). The fp8
// rule tests `tested`.
py::object act_linear(Frame& f, const py::object& tested, const LayerRef& layer, const py::object& x,
                      const StageTerms& terms);

// The fields of a linear stage whose weight, bias and weight scale are held
// apart from the layer that gives the per-tensor flags (a weight re-packed
// into parts); each is read when the stage needs it.
struct LinearFields {
  LayerRef weight, bias, w_scale;
  LayerRef flags;  // holds act_per_tensor and weight_per_tensor
};
py::object act_linear(Frame& f, const py::object& tested, const LinearFields& fields, const py::object& x,
                      const StageTerms& terms);

// fuse_linear_mul_residual (or its FP8 form): (x · Wᵀ + bias + lora) · gate +
// residual, the gate per batch entry ((B, N), (B, 1, N)) or per feature (N).
// The fp8 rule tests `x`.
py::object gated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& gate,
                        const py::object& residual, const py::object& lora_states = {});

// `layer.cal_lora_states(input)` when the layer is a LoraLinear, else None.
py::object lora_term(Frame& f, const py::object& layer, const py::object& input);

// The LoRA-aware linear stage with the activation `act` (an ActivationType
// member) before the matmul: for a LoraLinear, `activate(t)` runs outside the
// kernel, the LoRA term is computed from the activated input and the kernel
// applies IDENTITY; otherwise the kernel applies `act` with no LoRA term.
py::object pre_activated_linear(Frame& f, const LayerRef& layer, const py::object& t, const py::object& act,
                                const py::object& activate);
// The LoRA-aware linear stage with `act` after the matmul; the LoRA term (if
// any) comes from the raw input and is added before the activation.
py::object post_activated_linear(Frame& f, const LayerRef& layer, const py::object& t, const py::object& act);

// `tensor[:, None]`: a modulation row per batch entry, broadcast over the tokens.
py::object per_batch_row(const py::object& tensor);

// The LN switch: a norm that is the LayerNorm replacement or torch.nn.LayerNorm
// is fused with the modulation (not called); any other norm is called and
// combined as norm(x) * (1 + scale) + shift. `scale` and `shift` are already
// widened to (B, 1, D); stream and modulation broadcast over the batch as in
// the unfused formula (an entry of one serves every entry of the other).
py::object modulated_norm(Frame& f, const LayerRef& norm, const py::object& x, const py::object& scale,
                          const py::object& shift);
// The fused form alone: LN(x) · (1 + scale) + shift in one launch, with the
// norm's shape, weight, bias and eps.
py::object fused_modulated_norm(Frame& f, const LayerRef& norm, const py::object& x, const py::object& scale,
                                const py::object& shift);
// As fused_modulated_norm, giving the pair (modulated, plain layer-normalized
// input) from the same launch.
py::object fused_modulated_norm_and_norm(Frame& f, const LayerRef& norm, const py::object& x,
                                         const py::object& scale, const py::object& shift);
// Whether the LN switch fuses `norm`.
bool is_layer_norm(Frame& f, const py::object& norm);
// normalized · (1 + scale) + shift with tensor operations, the unfused formula.
py::object modulated(const py::object& normalized, const py::object& scale, const py::object& shift);
// stream + gate · update, the gate of each batch entry over all its tokens.
py::object gated_residual(const py::object& stream, const py::object& gate, const py::object& update);

// float16 guard of the diffusers layout: a float16 tensor clipped to ±65504.
py::object clip_float16(Frame& f, const py::object& x);
// float16 repair of the reference layouts: NaN to 0, infinities to ±65504.
py::object repair_float16(Frame& f, const py::object& x);

}  // namespace qv::replacement

namespace qv::replacement {

// `callable()(**own, **extra)`: the caller's own keywords, then the entries of
// `extra` (None or an empty mapping adds none), the callable read after the
// merge. A repeated keyword raises the interpreter's TypeError.
py::object call_with_extra_keywords(const LayerRef& callable, const Keywords& own, const py::object& extra);

}  // namespace qv::replacement
