// Linear stages of the replacement modules: one fused operator call each, in
// 16-bit or FP8 form as the layer's weight dtype says.
#include "nn/replacement/replacement.h"

namespace qv::replacement {

LayerRef sub_layer(const py::object& owner, const char* name) {
  return [owner, name] { return attr(owner, name); };
}

LayerRef fixed_layer(const py::object& layer) {
  return [layer] { return layer; };
}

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

namespace {

void add_terms(Keywords& keywords, const StageTerms& terms) {
  if (terms.lora_states) keywords["lora_states"] = terms.lora_states;
  if (terms.pre_act_method) keywords["pre_act_method"] = terms.pre_act_method;
  if (terms.post_act_method) keywords["post_act_method"] = terms.post_act_method;
}

void add_fp8_flags(Keywords& keywords, const LayerRef& layer) {
  keywords["act_per_tensor"] = attr(layer(), "act_per_tensor");
  keywords["weight_per_tensor"] = attr(layer(), "weight_per_tensor");
}

// The fields of a linear stage read from the layer itself, each on a fresh read of it.
struct LayerFields {
  const LayerRef& layer;
  py::object weight() const { return attr(layer(), "weight"); }
  py::object bias() const { return attr(layer(), "bias"); }
  py::object w_scale() const { return attr(layer(), "w_scale"); }
  const LayerRef& flags() const { return layer; }
};

// The fields of a linear stage held apart from its layer.
struct SeparateFields {
  const LinearFields& fields;
  py::object weight() const { return fields.weight(); }
  py::object bias() const { return fields.bias(); }
  py::object w_scale() const { return fields.w_scale(); }
  const LayerRef& flags() const { return fields.flags; }
};

// The operands are read in the order of the call's arguments, as written.
template <typename Fields>
py::object fields_act_linear(Frame& f, const py::object& tested, const Fields& fields, const py::object& x,
                             const StageTerms& terms) {
  Keywords keywords;
  if (!takes_fp8_path(f, tested, fields.weight())) {
    const py::object op = f.g("act_matmul_and_act");
    const Arguments args{x, fields.weight(), fields.bias()};
    add_terms(keywords, terms);
    return call(op, args, keywords);
  }
  const py::object op = f.g("quant_fp8_act_matmul_and_act");
  const Arguments args{x, fields.weight(), fields.w_scale(), fields.bias()};
  add_terms(keywords, terms);
  add_fp8_flags(keywords, fields.flags());
  return call(op, args, keywords);
}

}  // namespace

py::object act_linear(Frame& f, const py::object& tested, const LayerRef& layer, const py::object& x,
                      const StageTerms& terms) {
  return fields_act_linear(f, tested, LayerFields{layer}, x, terms);
}

py::object act_linear(Frame& f, const py::object& tested, const LinearFields& fields, const py::object& x,
                      const StageTerms& terms) {
  return fields_act_linear(f, tested, SeparateFields{fields}, x, terms);
}

py::object gated_linear(Frame& f, const LayerRef& layer, const py::object& x, const py::object& gate,
                        const py::object& residual, const py::object& lora_states) {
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

py::object lora_term(Frame& f, const py::object& layer, const py::object& input) {
  if (!py::isinstance(layer, f.g("LoraLinear"))) return py::none();
  return call_method(layer, "cal_lora_states", input);
}

py::object pre_activated_linear(Frame& f, const LayerRef& layer, const py::object& t, const py::object& act,
                                const py::object& activate) {
  const py::object linear = layer();
  if (!py::isinstance(linear, f.g("LoraLinear")))
    return act_linear(f, t, layer, t, {py::none(), act, {}});
  const py::object activated = call(activate, t);
  const py::object lora_states = call_method(linear, "cal_lora_states", activated);
  return act_linear(f, activated, layer, activated, {lora_states, attr(f.g("ActivationType"), "IDENTITY"), {}});
}

py::object post_activated_linear(Frame& f, const LayerRef& layer, const py::object& t, const py::object& act) {
  const py::object lora_states = lora_term(f, layer(), t);
  return act_linear(f, t, layer, t, {lora_states, {}, act});
}

}  // namespace qv::replacement

namespace qv::replacement {

py::object call_with_extra_keywords(const LayerRef& callable, const Keywords& own, const py::object& extra) {
  if (!truthy(extra)) return call(callable(), Arguments(), own);
  py::dict keywords;
  PyObject* names = own.names();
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
