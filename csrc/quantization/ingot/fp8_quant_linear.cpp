// Fp8QuantLinear: a linear layer whose weight is stored in an FP8 type with
// one scale for the whole weight or one per output feature.
#include "quantization/ingot/ingot.h"

namespace qv::ingot {

namespace {

// The input as rows of its last dimension: a view when it is contiguous,
// else a copy.
py::object as_rows(const py::object& x) {
  const py::object width = item(x.attr("shape"), -1);
  if (truthy(x.attr("is_contiguous")())) return x.attr("view")(-1, width);
  return x.attr("reshape")(-1, width);
}

// Steps shared by from_linear and from_meta: an unfilled layer of class `cls`
// shaped like `module`, with the source weight's device and dtype.
py::object new_layer_like(Frame& f) {
  const py::object module = f["module"];
  const py::object name = module_name_or_class_name(f);
  QV_ASSERT_MSG(is_linear(f, module), py::str("input module {} must be Linear object, but got type of {}!")
                                          .format(name, py::type::of(module)));
  // The source's attributes are read in keyword order.
  py::dict kwargs;
  kwargs["in_features"] = module.attr("in_features");
  kwargs["out_features"] = module.attr("out_features");
  kwargs["bias"] = has_bias(module);
  kwargs["fp8_dtype"] = f["fp8_dtype"];
  kwargs["act_per_tensor"] = f["act_per_tensor"];
  kwargs["weight_per_tensor"] = f["weight_per_tensor"];
  kwargs["device"] = module.attr("weight").attr("device");
  kwargs["dtype"] = module.attr("weight").attr("dtype");
  return f["cls"](**kwargs);
}

}  // namespace

py::object fp8_init(Frame& f) {
  QV_ASSERT_MSG(truthy(f.g("checks").attr("cuda_capability_compare")("ge", 8, 9)),
                py::str("Device not support fp8 dtype!"));
  f.super_().attr("__init__")();
  const py::object self = f["self"];
  const py::object device = f["device"], dtype = f["dtype"];
  const py::dict factory_kwargs("device"_a = device, "dtype"_a = dtype);

  self.attr("dtype") = dtype.is_none() ? f.g("torch").attr("float32") : dtype;
  for (const char* field : {"act_per_tensor", "weight_per_tensor", "in_features", "out_features", "fp8_dtype"})
    self.attr(field) = f[field];

  const py::object empty = f.g("torch").attr("empty");
  const py::object out_features = f["out_features"];
  self.attr("weight") = frozen_parameter(
      f, empty(py::make_tuple(out_features, f["in_features"]), "dtype"_a = f["fp8_dtype"], "device"_a = device));
  const py::object w_scale = truthy(self.attr("weight_per_tensor"))
                                 ? empty(py::make_tuple(1), **factory_kwargs)
                                 : empty(self.attr("out_features"), **factory_kwargs);
  self.attr("register_buffer")("w_scale", w_scale);
  if (truthy(f["bias"]))
    self.attr("bias") = frozen_parameter(f, empty(out_features, **factory_kwargs));
  else
    self.attr("register_parameter")("bias", py::none());
  return py::none();
}

py::object fp8_forward(Frame& f) {
  const py::object self = f["self"];
  py::object x = f["x"];
  // An input already in the weight's FP8 type is first brought to the layer's dtype.
  if (eq(x.attr("dtype"), self.attr("weight").attr("dtype"))) x = x.attr("to")(self.attr("dtype"));
  const py::object out_shape = output_shape(x, self.attr("out_features"));
  const py::object out_dtype = x.attr("dtype");
  x = as_rows(x);
  QV_ASSERT(is_half_precision(f, out_dtype));

  const auto quantized = unpack(f.g("fp8_quantize")(x, self.attr("fp8_dtype"), self.attr("act_per_tensor")), 2);
  const py::object& fp8_x = quantized[0];
  const py::object& fp8_scale = quantized[1];
  py::object output;
  if (truthy(self.attr("act_per_tensor")) && truthy(self.attr("weight_per_tensor"))) {
    output = f.g("quorvel_cuda").attr("_scaled_mm")(
        fp8_x, self.attr("weight").attr("t")(), "bias"_a = self.attr("bias"), "out_dtype"_a = out_dtype,
        "scale_a"_a = fp8_scale, "scale_b"_a = self.attr("w_scale").attr("to")(f.g("torch").attr("float32")));
  } else {
    output = f.g("scaled_fp8_mm")(fp8_x, fp8_scale, self.attr("weight"), self.attr("w_scale"), self.attr("bias"),
                                  out_dtype);
  }
  return output.attr("view")(out_shape);
}

py::object fp8_from_linear(Frame& f) {
  const py::object module = f["module"];
  const py::object module_output = new_layer_like(f);
  const auto quantized =
      unpack(f.g("fp8_quantize")(module.attr("weight"), f["fp8_dtype"], "per_tensor"_a = f["weight_per_tensor"]), 2);
  module_output.attr("weight").attr("data").attr("copy_")(quantized[0]);
  module_output.attr("w_scale").attr("data").attr("copy_")(quantized[1].attr("flatten")());
  // The new layer shares the source's bias storage.
  if (has_bias(module)) module_output.attr("bias").attr("data") = module.attr("bias").attr("data");
  return module_output;
}

py::object fp8_from_meta(Frame& f) { return new_layer_like(f); }

}  // namespace qv::ingot
