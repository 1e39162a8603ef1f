// What the replacement modules of quorvel.nn.modules and quorvel.nn.joinery
// compute the same way: the rule on what is attached to a layer, the per-call
// choice between a fused linear operator and its FP8 form, the LoRA-aware
// linear stage, the modulated norm and the float16 guards. Every name these
// helpers use (the operators, `torch`, `nn`, `LayerNorm`, `LoraLinear`,
// `QuorvelModuleWrapper`, `ActivationType`) is looked up in the calling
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

// What is attached to a layer. A replacement reads a layer's fields into a
// fused kernel only when calling the layer would compute exactly what those
// fields say; a layer that carries more is called as the module it is.

// The module a QuorvelModuleWrapper wraps (its child entry).
py::object wrapped_module(const py::object& wrapper);
// Whether calling `module` runs its class's forward and nothing else: no
// forward hooks or pre-hooks (its own or PyTorch's global ones) and no
// forward set on the instance (offloading sets one).
bool calls_plain_forward(Frame& f, const py::object& module);
// Whether calling `layer` computes what its fields say: it calls its plain
// forward, casts and patches nothing (a host layer with its cast switch off
// and no weight or bias functions) and its tensor `field` (when named) is
// plain (a tensor of PyTorch's own, not a subclass such as a quantizer's, and
// not on the meta device); a wrapper passes when it and the module it wraps do.
bool reads_fields(Frame& f, const py::object& layer, const char* field);
// A host Linear's cast switch casts its weight and bias at each call, unless
// the stage holds them itself, re-packed out of the layer's emptied slots:
// then it has nothing to cast.
enum class CastSwitch { Casts, NothingToCast };
// As reads_fields, for a linear layer whose fields the stages know
// (torch.nn.Linear, a host Linear, ingot's FP8 layer): its weight and bias are
// plain, and an FP8 layer's weight is still FP8.
bool reads_linear_fields(Frame& f, const py::object& layer, CastSwitch cast_switch = CastSwitch::Casts);

// Whether a replacement runs the module it wraps as that module is, instead of
// reading it: when the module fails reads_fields on `field` (or, with no
// field, on its call alone).
bool runs_wrapped(Frame& f, const py::object& self, const char* field);
// The module that the replacement `self` wraps, called with the arguments the
// replacement's forward received, in the form it received them (positionally
// or by keyword), so that hooks on the module see what they see on the original.
py::object call_wrapped(Frame& f, const py::object& self);

// Whether the attention module `attention` holds one of diffusers' own
// processors `defaults` (exact classes of diffusers.models.attention_processor),
// which a block replacement swaps for its fused one; a processor the user set
// stays and is called as diffusers calls it.
bool holds_default_processor(const py::object& attention, std::initializer_list<const char*> defaults);

// How a linear stage meets its layer: its fields read into the fused kernel
// (torch.nn.Linear, a host Linear or an FP8 layer, each plain), the same plus
// the LoRA term of a LoraLinear around such a layer, or the layer called.
enum class LinearUse { Fields, FieldsWithLora, Module };
LinearUse linear_use(Frame& f, const py::object& layer, CastSwitch cast_switch = CastSwitch::Casts);

// The activations around a linear stage's matmul, ActivationType members; an
// empty handle is not passed to the operator. `pre_function` runs the
// pre-activation where it runs outside the kernel (empty: the PyTorch function
// of `pre`).
struct Activations {
  py::object pre, post, pre_function;
};

// act_matmul_and_act (or quant_fp8_act_matmul_and_act with the layer's weight
// scale as stored and per-tensor flags): post(pre(x) · Wᵀ + bias + lora). The
// fp8 rule tests `tested`. A LoraLinear's term comes from the pre-activated
// input, which then is activated outside the kernel; a layer called as a
// module gets the activations unfused.
py::object act_linear(Frame& f, const py::object& tested, const LayerRef& layer, const py::object& x,
                      const Activations& activations = {});
// The common forms, the fp8 rule testing the input; `activate` runs `act` outside the kernel.
py::object pre_activated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& act,
                                const py::object& activate);
py::object post_activated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& act);

// The fields of a linear stage whose weight, bias and weight scale are held
// apart from the layer that gives the per-tensor flags (a weight re-packed
// into parts); each is read when the stage needs it.
struct LinearFields {
  LayerRef weight, bias, w_scale;
  LayerRef flags;  // holds act_per_tensor and weight_per_tensor
};
// As act_linear on such fields, with the LoRA term `lora_states` (None for none).
py::object act_linear(Frame& f, const py::object& tested, const LinearFields& fields, const py::object& x,
                      const py::object& lora_states, const Activations& activations = {});

// fuse_linear_mul_residual (or its FP8 form): (x · Wᵀ + bias + lora) · gate +
// residual, the gate per batch entry ((B, N), (B, 1, N)) or per feature (N),
// either may be None. The fp8 rule tests `x`. A layer called as a module gets
// the gate and residual unfused.
py::object gated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& gate,
                        const py::object& residual);

// The unfused activation: the PyTorch function of an ActivationType member on x.
py::object activate(const py::object& act, const py::object& x);

// `tensor[:, None]`: a modulation row per batch entry, broadcast over the tokens.
py::object per_batch_row(const py::object& tensor);

// The LN switch: a norm that is the LayerNorm replacement or torch.nn.LayerNorm
// is fused with the modulation (not called); any other norm is called and
// combined as norm(x) * (1 + scale) + shift. `scale` and `shift` are already
// widened to (B, 1, D); stream and modulation broadcast over the batch as in
// the unfused formula (an entry of one serves every entry of the other). A
// norm whose fields the fused forms may not read (reads_fields) is called.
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
