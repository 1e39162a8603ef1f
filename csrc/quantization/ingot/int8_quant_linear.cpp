// Int8QuantLinear: a linear layer whose weight is stored as int8 with one
// scale for the whole weight or one per output feature. Its input is
// quantized symmetrically, or asymmetrically with a zero point, in which case
// the layer keeps the row sums of the float weight (`w_acc`) to correct for it.
#include "quantization/ingot/ingot.h"

namespace qv::ingot {

namespace {

const char* const kNotLinear = "input module {name} must be Linear object";

}  // namespace

py::object int8_init(Frame& f) {
  call_method(f.super_(), "__init__");
  const py::object self = f["self"];
  const py::dict factory_kwargs("device"_a = f["device"], "dtype"_a = f["dtype"]);
  for (const char* field : {"symm_quant_act", "act_per_tensor", "weight_per_tensor", "in_features", "out_features"})
    self.attr(field) = f[field];

  const py::object torch = f.g("torch");
  const py::object shape = py::make_tuple(f["out_features"], f["in_features"]);
  const py::object int8 = attr(torch, "int8");
  self.attr("weight") =
      frozen_parameter(f, call_method(torch, "empty", shape, "dtype"_a = int8, "device"_a = f["device"]));
  register_weight_scale(f, factory_kwargs);
  if (!truthy(attr(self, "symm_quant_act")))
    call_method(self, "register_buffer", "w_acc", attr(torch, "empty")(attr(self, "out_features"), **factory_kwargs));
  register_bias(f, factory_kwargs);
  return py::none();
}

py::object int8_forward(Frame& f) {
  const py::object& self = f["self"];
  py::object x = f["x"];
  const py::object out_shape = output_shape(x, attr(self, "out_features"));
  const py::object out_dtype = attr(x, "dtype");
  x = input_rows(x);
  QV_ASSERT(is_half_precision(f, out_dtype));

  const bool symmetric = truthy(attr(self, "symm_quant_act"));
  const py::object quantize = f.g(symmetric ? "int8_quantize_symm" : "int8_quantize");
  const auto quantized = unpack(call(quantize, x, attr(self, "act_per_tensor")), symmetric ? 2 : 3);
  const py::object& quant_x = quantized[0];
  const py::object& x_scale = quantized[1];
  py::object output = scaled_product(f, "scaled_int8_mm", quant_x, x_scale, out_dtype);
  // The product used the zero-point-shifted input; take the shift back out:
  // x_scale · x_zero_point · (row sums of the float weight).
  if (!truthy(attr(self, "symm_quant_act"))) {
    const py::object& x_zero_point = quantized.at(2);
    output = sub(output, call_method(mul(mul(x_scale, x_zero_point), attr(self, "w_acc")), "to", out_dtype));
  }
  return call_method(output, "view", out_shape);
}

py::object int8_from_linear(Frame& f) {
  const py::object module = f["module"];
  const py::object module_output = new_layer_like(f, "symm_quant_act", kNotLinear);
  // The weight is always quantized symmetrically, whatever the activation mode.
  const auto quantized =
      unpack(f.g("int8_quantize_symm")(module.attr("weight"), "per_tensor"_a = f["weight_per_tensor"]), 2);
  copy_quantized_weight(module_output, quantized);
  if (!truthy(f["symm_quant_act"])) {
    const py::object weight_acc = module.attr("weight").attr("sum")("dim"_a = -1);
    module_output.attr("w_acc").attr("data").attr("copy_")(weight_acc.attr("flatten")());
  }
  share_bias(module, module_output);
  return module_output;
}

py::object int8_from_meta(Frame& f) { return new_layer_like(f, "symm_quant_act", kNotLinear); }

}  // namespace qv::ingot
