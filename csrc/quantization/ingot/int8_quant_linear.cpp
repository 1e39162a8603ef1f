// Int8QuantLinear: a linear layer whose weight is stored as int8 with one
// scale for the whole weight or one per output feature. Its input is
// quantized symmetrically, or asymmetrically with a zero point, in which case
// the layer keeps the row sums of the float weight (`w_acc`) to correct for it.
#include "quantization/ingot/ingot.h"

namespace qv::ingot {

namespace {

// Steps shared by from_linear and from_meta: an unfilled layer of class `cls`
// shaped like `module`, with the source weight's device and dtype.
py::object new_layer_like(Frame& f) {
  const py::object module = f["module"];
  const py::object name = module_name_or_class_name(f);
  QV_ASSERT_MSG(is_linear(f, module), py::str("input module {} must be Linear object").format(name));
  // The source's attributes are read in keyword order.
  py::dict kwargs;
  kwargs["in_features"] = module.attr("in_features");
  kwargs["out_features"] = module.attr("out_features");
  kwargs["bias"] = has_bias(module);
  kwargs["symm_quant_act"] = f["symm_quant_act"];
  kwargs["act_per_tensor"] = f["act_per_tensor"];
  kwargs["weight_per_tensor"] = f["weight_per_tensor"];
  kwargs["device"] = module.attr("weight").attr("device");
  kwargs["dtype"] = module.attr("weight").attr("dtype");
  return f["cls"](**kwargs);
}

}  // namespace

py::object int8_init(Frame& f) {
  f.super_().attr("__init__")();
  const py::object self = f["self"];
  const py::dict factory_kwargs("device"_a = f["device"], "dtype"_a = f["dtype"]);
  for (const char* field : {"symm_quant_act", "act_per_tensor", "weight_per_tensor", "in_features", "out_features"})
    self.attr(field) = f[field];

  const py::object torch = f.g("torch");
  const py::object empty = torch.attr("empty");
  const py::object out_features = f["out_features"];
  self.attr("weight") = frozen_parameter(f, empty(py::make_tuple(out_features, f["in_features"]),
                                                  "dtype"_a = torch.attr("int8"), "device"_a = f["device"]));
  const py::object w_scale = truthy(self.attr("weight_per_tensor"))
                                 ? empty(py::make_tuple(1), **factory_kwargs)
                                 : empty(self.attr("out_features"), **factory_kwargs);
  self.attr("register_buffer")("w_scale", w_scale);
  if (!truthy(self.attr("symm_quant_act")))
    self.attr("register_buffer")("w_acc", empty(self.attr("out_features"), **factory_kwargs));
  if (truthy(f["bias"]))
    self.attr("bias") = frozen_parameter(f, empty(out_features, **factory_kwargs));
  else
    self.attr("register_parameter")("bias", py::none());
  return py::none();
}

py::object int8_forward(Frame& f) {
  const py::object self = f["self"];
  py::object x = f["x"];
  const py::object out_shape = output_shape(x, self.attr("out_features"));
  const py::object out_dtype = x.attr("dtype");
  x = x.attr("view")(-1, item(x.attr("shape"), -1));
  QV_ASSERT(is_half_precision(f, out_dtype));

  const bool symmetric = truthy(self.attr("symm_quant_act"));
  const auto quantized = symmetric ? unpack(f.g("int8_quantize_symm")(x, self.attr("act_per_tensor")), 2)
                                   : unpack(f.g("int8_quantize")(x, self.attr("act_per_tensor")), 3);
  const py::object& quant_x = quantized[0];
  const py::object& x_scale = quantized[1];
  py::object output = f.g("scaled_int8_mm")(quant_x, x_scale, self.attr("weight"), self.attr("w_scale"),
                                            self.attr("bias"), out_dtype);
  // The product used the zero-point-shifted input; take the shift back out:
  // x_scale · x_zero_point · (row sums of the float weight).
  if (!truthy(self.attr("symm_quant_act"))) {
    const py::object& x_zero_point = quantized.at(2);
    output = sub(output, mul(mul(x_scale, x_zero_point), self.attr("w_acc")).attr("to")(out_dtype));
  }
  return output.attr("view")(out_shape);
}

py::object int8_from_linear(Frame& f) {
  const py::object module = f["module"];
  const py::object module_output = new_layer_like(f);
  // The weight is always quantized symmetrically, whatever the activation mode.
  const auto quantized =
      unpack(f.g("int8_quantize_symm")(module.attr("weight"), "per_tensor"_a = f["weight_per_tensor"]), 2);
  module_output.attr("weight").attr("data").attr("copy_")(quantized[0]);
  module_output.attr("w_scale").attr("data").attr("copy_")(quantized[1].attr("flatten")());
  if (!truthy(f["symm_quant_act"])) {
    const py::object weight_acc = module.attr("weight").attr("sum")("dim"_a = -1);
    module_output.attr("w_acc").attr("data").attr("copy_")(weight_acc.attr("flatten")());
  }
  // The new layer shares the source's bias storage.
  if (has_bias(module)) module_output.attr("bias").attr("data") = module.attr("bias").attr("data");
  return module_output;
}

py::object int8_from_meta(Frame& f) { return new_layer_like(f); }

}  // namespace qv::ingot
