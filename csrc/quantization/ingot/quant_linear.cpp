// Steps that the constructors, forward passes and class methods of both
// quantized layers share.
#include "quantization/ingot/ingot.h"

namespace qv::ingot {

// Returns the frame's "name" argument, or, when it is None, the class name of its "module"
// argument, e.g. "Linear" for a plain nn.Linear.
py::object module_name_or_class_name(Frame& f) {
  py::object name = f["name"];
  if (name.is_none()) name = attr(attr(f["module"], "__class__"), "__name__");
  return name;
}

// The module must have a bias attribute; a value of None counts as having no bias.
py::bool_ has_bias(const py::object& module) { return py::bool_(!attr(module, "bias").is_none()); }

bool is_linear(Frame& f, const py::object& module) {
  // isinstance accepts subclasses of nn.Linear as well.
  return py::isinstance(module, attr(f.g("nn"), "Linear"));
}

bool is_half_precision(Frame& f, const py::object& dtype) {
  // Only float16 and bfloat16 count as half precision; float32 gives false.
  return eq(dtype, attr(f.g("torch"), "float16")) || eq(dtype, attr(f.g("torch"), "bfloat16"));
}

// Calls the module-level function named by `product` with the activations, the layer's quantized
// weight, both scales and the bias, which may be None.
py::object scaled_product(Frame& f, const char* product, const py::object& quant_x, const py::object& x_scale,
                          const py::object& out_dtype) {
  const py::object& self = f["self"];
  // The operands are read in the order of the arguments.
  const py::object scaled_mm = f.g(product);
  const py::object weight = attr(self, "weight");
  const py::object w_scale = attr(self, "w_scale");
  return call(scaled_mm, quant_x, x_scale, weight, w_scale, attr(self, "bias"), out_dtype);
}

// Must run where the frame has "module", "cls", the two per-tensor flags and `mode_param`. The
// type assertion runs only when assertions are enabled.
py::object new_layer_like(Frame& f, const char* mode_param, const char* not_linear_message) {
  const py::object module = f["module"];
  const py::object name = module_name_or_class_name(f);
  QV_ASSERT_MSG(is_linear(f, module),
                py::str(not_linear_message).format("name"_a = name, "type"_a = py::type::of(module)));
  // The source's attributes are read in keyword order.
  Keywords kwargs;
  kwargs["in_features"] = attr(module, "in_features");
  kwargs["out_features"] = attr(module, "out_features");
  kwargs["bias"] = has_bias(module);
  kwargs[mode_param] = f[mode_param];
  kwargs["act_per_tensor"] = f["act_per_tensor"];
  kwargs["weight_per_tensor"] = f["weight_per_tensor"];
  // The new layer's tensors take the source weight's device and dtype.
  kwargs["device"] = attr(attr(module, "weight"), "device");
  kwargs["dtype"] = attr(attr(module, "weight"), "dtype");
  return call(f["cls"], Arguments(), kwargs);
}

py::object frozen_parameter(Frame& f, const py::object& tensor) {
  // The tensor is wrapped as an nn.Parameter that takes no gradient.
  return call_method(f.g("nn"), "Parameter", tensor, "requires_grad"_a = false);
}

// Per-tensor scaling gives one scale; otherwise there is one per output row, e.g. shape (4096,)
// for out_features 4096. torch.empty leaves the values unset until copy_quantized_weight fills
// them.
void register_weight_scale(Frame& f, const py::dict& factory_kwargs) {
  const py::object self = f["self"];
  const py::object empty = attr(f.g("torch"), "empty");
  const py::object w_scale = truthy(attr(self, "weight_per_tensor"))
                                 ? empty(py::make_tuple(1), **factory_kwargs)
                                 : empty(attr(self, "out_features"), **factory_kwargs);
  call_method(self, "register_buffer", "w_scale", w_scale);
}

// Reads the constructor's "bias" and "out_features". Registering None keeps a bias attribute that
// has_bias reads as no bias.
void register_bias(Frame& f, const py::dict& factory_kwargs) {
  const py::object self = f["self"];
  if (truthy(f["bias"]))
    self.attr("bias") = frozen_parameter(f, attr(f.g("torch"), "empty")(f["out_features"], **factory_kwargs));
  else
    call_method(self, "register_parameter", "bias", py::none());
}

void copy_quantized_weight(const py::object& layer, const std::vector<py::object>& quantized) {
  // Element 0 is the weight and element 1 the scale; copy_ writes into the registered tensors in
  // place.
  layer.attr("weight").attr("data").attr("copy_")(quantized[0]);
  // Flattening lets an (out_features, 1) scale fit the one-dimensional buffer.
  layer.attr("w_scale").attr("data").attr("copy_")(quantized[1].attr("flatten")());
}

void share_bias(const py::object& module, const py::object& layer) {
  // The new layer's bias takes the source's data tensor rather than a copy.
  if (has_bias(module)) layer.attr("bias").attr("data") = module.attr("bias").attr("data");
}

// Folds all leading dimensions into rows, e.g. (2, 3, 4096) becomes (6, 4096); view avoids a copy
// when the input is contiguous.
py::object input_rows(const py::object& x) {
  const bool contiguous = truthy(call_method(x, "is_contiguous"));
  const py::object width = item(attr(x, "shape"), -1);
  return call_method(x, contiguous ? "view" : "reshape", -1, width);
}

py::object output_shape(const py::object& x, const py::object& out_features) {
  // Keeps every dimension but the last and appends out_features, e.g. (2, 3, 4096) becomes (2, 3,
  // 11008).
  return add(slice(attr(x, "shape"), 0, -1), py::make_tuple(out_features));
}

}  // namespace qv::ingot
