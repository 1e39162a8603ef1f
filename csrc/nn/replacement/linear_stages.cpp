// Linear stages of the replacement modules: one fused operator call each, in
// 16-bit or FP8 form as the layer's weight dtype says.
#include "nn/replacement/replacement.h"

namespace qv::replacement {

// The layer is read from `owner` again on every call of the returned reference, so a later
// reassignment of the attribute is seen. The captured `name` pointer must outlive the reference.
LayerRef sub_layer(const py::object& owner, const char* name) {
  return [owner, name] { return attr(owner, name); };
}

// Every call of the returned reference yields this same object.
LayerRef fixed_layer(const py::object& layer) {
  return [layer] { return layer; };
}

// The path is chosen by comparing dtypes. Equal dtypes take the 16-bit path and return false. A
// differing dtype returns true only when the weight is FP8; any other mismatch raises TypeError.
// For example, bfloat16 activations with a bfloat16 weight go 16-bit, while float16 activations
// with a bfloat16 weight raise.
bool takes_fp8_path(Frame& f, const py::object& activation, const py::object& weight) {
  const py::object activation_dtype = attr(activation, "dtype");
  const py::object weight_dtype = attr(weight, "dtype");
  if (eq(activation_dtype, weight_dtype)) return false;
  // The FP8 operators would read any other weight as FP8 bytes.
  const py::object is_fp8_type = attr(py::module_::import("quorvel.utils.types"), "is_fp8_type");
  if (!truthy(call(is_fp8_type, weight_dtype))) {
    raise_object(PyExc_TypeError,
                 py::str("a linear weight of dtype {} cannot serve activations of dtype {}: a weight may differ "
                         "from the activations' dtype only when it is FP8")
                     .format(weight_dtype, activation_dtype));
  }
  return true;
}

// An empty handle, not None, means no activation and returns `x` unchanged. Any other value is a
// key into the kernels' activation table, whose function is applied to `x`.
py::object activate(const py::object& act, const py::object& x) {
  if (!act) return x;
  const py::object methods = attr(py::module_::import("quorvel.kernels.utils"), "_ActivationType2TorchMethod");
  return call(methods[act], x);
}

namespace {

// Only the non-empty handles become keywords, so the operator's own defaults stand for the rest.
void add_terms(Keywords& keywords, const py::object& lora_states, const Activations& activations) {
  if (lora_states) keywords["lora_states"] = lora_states;
  if (activations.pre) keywords["pre_act_method"] = activations.pre;
  if (activations.post) keywords["post_act_method"] = activations.post;
}

// Each flag is read on a fresh read of the layer.
void add_fp8_flags(Keywords& keywords, const LayerRef& layer) {
  keywords["act_per_tensor"] = attr(layer(), "act_per_tensor");
  keywords["weight_per_tensor"] = attr(layer(), "weight_per_tensor");
}

// The fields of a linear stage read from the layer itself, each on a fresh read of it.
struct LayerFields {
  // Holds a reference to the LayerRef, so it must not outlive the caller's reference.
  const LayerRef& layer;
  py::object weight() const { return attr(layer(), "weight"); }
  py::object bias() const { return attr(layer(), "bias"); }
  py::object w_scale() const { return attr(layer(), "w_scale"); }
  const LayerRef& flags() const { return layer; }
};

// The fields of a linear stage held apart from its layer.
struct SeparateFields {
  // Holds a reference to the caller's LinearFields, so it must not outlive them.
  const LinearFields& fields;
  py::object weight() const { return fields.weight(); }
  py::object bias() const { return fields.bias(); }
  py::object w_scale() const { return fields.w_scale(); }
  const LayerRef& flags() const { return fields.flags; }
};

// The operands are read in the order of the call's arguments, as written.
template <typename Fields>
py::object fused_act_linear(Frame& f, const py::object& tested, const Fields& fields, const py::object& x,
                            const py::object& lora_states, const Activations& activations) {
  Keywords keywords;
  // `tested` picks the path and may differ from `x`. The weight is read once for the test and
  // again for the arguments.
  if (!takes_fp8_path(f, tested, fields.weight())) {
    const py::object op = f.g("act_matmul_and_act");
    const Arguments args{x, fields.weight(), fields.bias()};
    add_terms(keywords, lora_states, activations);
    return call(op, args, keywords);
  }
  const py::object op = f.g("quant_fp8_act_matmul_and_act");
  // The FP8 operator takes the weight scale between the weight and the bias.
  const Arguments args{x, fields.weight(), fields.w_scale(), fields.bias()};
  add_terms(keywords, lora_states, activations);
  add_fp8_flags(keywords, fields.flags());
  return call(op, args, keywords);
}

// The pre-activation run outside the kernel.
py::object pre_activated(const Activations& activations, const py::object& x) {
  // A given function takes precedence over the activation type when the pre-activation runs
  // outside the kernel.
  if (activations.pre_function) return call(activations.pre_function, x);
  return activate(activations.pre, x);
}

py::object cal_lora_states(const py::object& layer, const py::object& input) {
  return call_method(layer, "cal_lora_states", input);
}

// A LoraLinear's term is computed from what its inner layer multiplies, so a
// pre-activation runs before it, outside the kernel.
py::object act_linear_with_lora(Frame& f, const LayerRef& layer, const py::object& tested, const py::object& x,
                                const Activations& activations) {
  // Without a pre-activation, the LoRA term comes from `x` and both activations go to the kernel.
  // With one, the activation runs first, and the term and the kernel both take its result, so the
  // kernel's pre-activation becomes IDENTITY.
  if (!activations.pre) return fused_act_linear(f, tested, LayerFields{layer}, x, cal_lora_states(layer(), x), activations);
  const py::object activated = pre_activated(activations, x);
  const py::object lora_states = cal_lora_states(layer(), activated);
  return fused_act_linear(f, activated, LayerFields{layer}, activated, lora_states,
                          {attr(f.g("ActivationType"), "IDENTITY"), activations.post});
}

// A gate of one row per batch entry, (B, N), spread over the tokens of a (B, L, N) output.
py::object gate_over_tokens(const py::object& gate, const py::object& out) {
  // Only a 2-D gate over a 3-D output is reshaped by per_batch_row, for example (2, 3072) against
  // (2, 4096, 3072). Any other shape is used as given.
  if (call_method(gate, "dim").cast<int>() == 2 && call_method(out, "dim").cast<int>() == 3)
    return per_batch_row(gate);
  return gate;
}

// out · gate + residual with tensor operations; a None gate or residual is left out.
py::object gated_unfused(const py::object& out, const py::object& gate, const py::object& residual) {
  const py::object gated = gate.is_none() ? out : mul(out, gate_over_tokens(gate, out));
  return residual.is_none() ? gated : add(residual, gated);
}

}  // namespace

py::object act_linear(Frame& f, const py::object& tested, const LayerRef& layer, const py::object& x,
                      const Activations& activations) {
  // The default cast switch is used here. The fields paths call a fused operator; the module path
  // calls the layer as a module, with both activations applied around it outside any kernel.
  switch (linear_use(f, layer())) {
    case LinearUse::Fields:
      return fused_act_linear(f, tested, LayerFields{layer}, x, {}, activations);
    case LinearUse::FieldsWithLora:
      return act_linear_with_lora(f, layer, tested, x, activations);
    case LinearUse::Module:
      break;
  }
  return activate(activations.post, call(layer(), pre_activated(activations, x)));
}

py::object pre_activated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& act,
                                const py::object& activate) {
  // The tested tensor is `x` itself. `act` is the kernel's pre-activation, and `activate` stands
  // in for it wherever the pre-activation runs outside the kernel.
  return act_linear(f, x, layer, x, {act, {}, activate});
}

py::object post_activated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& act) {
  // No pre-activation is set; only the post-activation is given.
  return act_linear(f, x, layer, x, {{}, act});
}

// Always fused. No linear_use check is made here, so the caller must already know that the fields
// may be read.
py::object act_linear(Frame& f, const py::object& tested, const LinearFields& fields, const py::object& x,
                      const py::object& lora_states, const Activations& activations) {
  return fused_act_linear(f, tested, SeparateFields{fields}, x, lora_states, activations);
}

py::object gated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& gate,
                        const py::object& residual) {
  // On the module path the layer's output is gated and added with tensor operations. Otherwise a
  // LoraLinear's term is computed from `x` and passed with the gate and residual to one fused
  // operator.
  const LinearUse use = linear_use(f, layer());
  if (use == LinearUse::Module) return gated_unfused(call(layer(), x), gate, residual);
  const py::object lora_states = use == LinearUse::FieldsWithLora ? cal_lora_states(layer(), x) : py::object();
  Keywords keywords;
  if (!takes_fp8_path(f, x, attr(layer(), "weight"))) {
    const py::object op = f.g("fuse_linear_mul_residual");
    const Arguments args{x, attr(layer(), "weight"), attr(layer(), "bias"), gate, residual};
    if (lora_states) keywords["lora_states"] = lora_states;
    return call(op, args, keywords);
  }
  const py::object op = f.g("fuse_quant_fp8_linear_mul_residual");
  const Arguments args{x, attr(layer(), "weight"), attr(layer(), "w_scale"), attr(layer(), "bias"), gate, residual};
  if (lora_states) keywords["lora_states"] = lora_states;
  add_fp8_flags(keywords, layer);
  return call(op, args, keywords);
}

}  // namespace qv::replacement

namespace qv::replacement {

// A falsy `extra`, such as None or an empty dict, calls with the own keywords alone. Otherwise
// both sets are merged into one dict, and a name in both raises TypeError: own {a: 1} with extra
// {a: 2} raises.
py::object call_with_extra_keywords(const LayerRef& callable, const Keywords& own, const py::object& extra) {
  if (!truthy(extra)) return call(callable(), Arguments(), own);
  py::dict keywords;
  PyObject* names = own.names();
  // The names tuple lines up position by position with the values.
  for (size_t i = 0; i < own.values().size(); ++i) keywords[PyTuple_GET_ITEM(names, i)] = own.values()[i];
  for (py::handle entry : call_method(extra, "items")) {
    const auto key_value = unpack(entry, 2);
    if (keywords.contains(key_value[0]))
      raise(PyExc_TypeError, "function() got multiple values for keyword argument '%U'", key_value[0].ptr());
    keywords[key_value[0]] = key_value[1];
  }
  return call_unpacked(callable(), py::tuple(), keywords);
}

}  // namespace qv::replacement
