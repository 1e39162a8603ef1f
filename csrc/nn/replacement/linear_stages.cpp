// Linear stages of the replacement modules: one fused operator call each, in
// 16-bit or FP8 form as the layer's weight dtype says.
#include "nn/replacement/replacement.h"

namespace qv::replacement {

LayerRef sub_layer(const py::object& owner, const char* name) {
  return [owner, name] { return owner.attr(name); };
}

LayerRef fixed_layer(const py::object& layer) {
  return [layer] { return layer; };
}

bool takes_fp8_path(Frame& f, const py::object& activation, const py::object& weight) {
  const py::object activation_dtype = activation.attr("dtype");
  const py::object weight_dtype = weight.attr("dtype");
  if (eq(activation_dtype, weight_dtype)) return false;
  // The FP8 operators would read any other weight as FP8 bytes.
  const py::object is_fp8_type = py::module_::import("quorvel.utils.types").attr("is_fp8_type");
  if (!truthy(is_fp8_type(weight_dtype))) {
    raise_object(PyExc_TypeError,
                 py::str("a linear weight of dtype {} cannot serve activations of dtype {}: a weight may differ "
                         "from the activations' dtype only when it is FP8")
                     .format(weight_dtype, activation_dtype));
  }
  return true;
}

namespace {

void add_terms(py::dict& kwargs, const StageTerms& terms) {
  if (terms.lora_states) kwargs["lora_states"] = terms.lora_states;
  if (terms.pre_act_method) kwargs["pre_act_method"] = terms.pre_act_method;
  if (terms.post_act_method) kwargs["post_act_method"] = terms.post_act_method;
}

void add_fp8_flags(py::dict& kwargs, const LayerRef& layer) {
  kwargs["act_per_tensor"] = layer().attr("act_per_tensor");
  kwargs["weight_per_tensor"] = layer().attr("weight_per_tensor");
}

LayerRef field(const LayerRef& layer, const char* name) {
  return [layer, name] { return layer().attr(name); };
}

}  // namespace

py::object act_linear(Frame& f, const py::object& tested, const LayerRef& layer, const py::object& x,
                      const StageTerms& terms) {
  return act_linear(f, tested, {field(layer, "weight"), field(layer, "bias"), field(layer, "w_scale"), layer}, x,
                    terms);
}

py::object act_linear(Frame& f, const py::object& tested, const LinearFields& fields, const py::object& x,
                      const StageTerms& terms) {
  py::dict kwargs;
  add_terms(kwargs, terms);
  if (!takes_fp8_path(f, tested, fields.weight()))
    return f.g("act_matmul_and_act")(x, fields.weight(), fields.bias(), **kwargs);
  add_fp8_flags(kwargs, fields.flags);
  return f.g("quant_fp8_act_matmul_and_act")(x, fields.weight(), fields.w_scale(), fields.bias(), **kwargs);
}

py::object gated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& gate,
                        const py::object& residual, const py::object& lora_states) {
  py::dict kwargs;
  if (lora_states) kwargs["lora_states"] = lora_states;
  if (!takes_fp8_path(f, x, layer().attr("weight")))
    return f.g("fuse_linear_mul_residual")(x, layer().attr("weight"), layer().attr("bias"), gate, residual,
                                           **kwargs);
  add_fp8_flags(kwargs, layer);
  return f.g("fuse_quant_fp8_linear_mul_residual")(x, layer().attr("weight"), layer().attr("w_scale"),
                                                   layer().attr("bias"), gate, residual, **kwargs);
}

py::object lora_term(Frame& f, const py::object& layer, const py::object& input) {
  if (!py::isinstance(layer, f.g("LoraLinear"))) return py::none();
  return layer.attr("cal_lora_states")(input);
}

py::object pre_activated_linear(Frame& f, const LayerRef& layer, const py::object& t, const py::object& act,
                                const py::object& activate) {
  const py::object linear = layer();
  if (!py::isinstance(linear, f.g("LoraLinear")))
    return act_linear(f, t, layer, t, {py::none(), act, {}});
  const py::object activated = activate(t);
  const py::object lora_states = linear.attr("cal_lora_states")(activated);
  return act_linear(f, activated, layer, activated,
                    {lora_states, f.g("ActivationType").attr("IDENTITY"), {}});
}

py::object post_activated_linear(Frame& f, const LayerRef& layer, const py::object& t, const py::object& act) {
  const py::object lora_states = lora_term(f, layer(), t);
  return act_linear(f, t, layer, t, {lora_states, {}, act});
}

}  // namespace qv::replacement

namespace qv::replacement {

py::dict attention_keywords(py::dict own, const py::object& extra) {
  if (!truthy(extra)) return own;
  for (py::handle entry : extra.attr("items")()) {
    const auto key_value = unpack(entry, 2);
    if (own.contains(key_value[0]))
      raise(PyExc_TypeError, "function() got multiple values for keyword argument '%U'", key_value[0].ptr());
    own[key_value[0]] = key_value[1];
  }
  return own;
}

}  // namespace qv::replacement
