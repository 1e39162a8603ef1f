// Fp8QuantLinear: a linear layer whose weight is stored in an FP8 type with
// one scale for the whole weight or one per output feature.
#include "quantization/ingot/ingot.h"

namespace qv::ingot {

namespace {

// new_layer_like formats this message with {name}, which is the name argument or the module's
// class name, and {type}.
const char* const kNotLinear = "input module {name} must be Linear object, but got type of {type}!";

}  // namespace

py::object fp8_init(Frame& f) {
  // This check runs before nn.Module.__init__, so a failing device leaves no layer state set.
  QV_ASSERT_MSG(truthy(call_method(f.g("checks"), "cuda_capability_compare", "ge", 8, 9)),
                py::str("Device not support fp8 dtype!"));
  call_method(f.super_(), "__init__");
  const py::object self = f["self"];
  const py::object device = f["device"], dtype = f["dtype"];
  const py::dict factory_kwargs("device"_a = device, "dtype"_a = dtype);

  // A None dtype is recorded as float32. forward casts an input already in the weight's FP8 type
  // to this dtype.
  self.attr("dtype") = dtype.is_none() ? attr(f.g("torch"), "float32") : dtype;
  for (const char* field : {"act_per_tensor", "weight_per_tensor", "in_features", "out_features", "fp8_dtype"})
    self.attr(field) = f[field];

  const py::object shape = py::make_tuple(f["out_features"], f["in_features"]);
  // The weight is allocated uninitialized in fp8_dtype and frozen. from_linear fills it through
  // copy_quantized_weight.
  self.attr("weight") =
      frozen_parameter(f, call_method(f.g("torch"), "empty", shape, "dtype"_a = f["fp8_dtype"], "device"_a = device));
  register_weight_scale(f, factory_kwargs);
  register_bias(f, factory_kwargs);
  return py::none();
}

py::object fp8_forward(Frame& f) {
  const py::object& self = f["self"];
  py::object x = f["x"];
  // An input already in the weight's FP8 type is first brought to the layer's dtype.
  const py::object x_dtype = attr(x, "dtype");
  // The comparison is with the weight tensor's actual dtype, read at each call, not with the
  // fp8_dtype field.
  if (eq(x_dtype, attr(attr(self, "weight"), "dtype"))) x = call_method(x, "to", attr(self, "dtype"));
  // The shape and dtype are taken after the cast and before input_rows flattens x. For example, x
  // of shape (2, 7, 64) with out_features 128 becomes (14, 64) rows and is viewed back as (2, 7,
  // 128).
  const py::object out_shape = output_shape(x, attr(self, "out_features"));
  const py::object out_dtype = attr(x, "dtype");
  x = input_rows(x);
  // Only float16 or bfloat16 inputs are allowed, and the check applies to the dtype after the
  // cast.
  QV_ASSERT(is_half_precision(f, out_dtype));

  const py::object fp8_quantize = f.g("fp8_quantize");
  const py::object fp8_dtype = attr(self, "fp8_dtype");
  // The activation is quantized to the layer's fp8_dtype according to act_per_tensor, yielding the
  // pair [fp8_x, fp8_scale].
  const auto quantized = unpack(call(fp8_quantize, x, fp8_dtype, attr(self, "act_per_tensor")), 2);
  const py::object& fp8_x = quantized[0];
  const py::object& fp8_scale = quantized[1];
  py::object output;
  // Only when both scales are per tensor does torch's _scaled_mm op run, with the weight
  // transposed and w_scale converted to float32. Every other flag combination goes through
  // scaled_fp8_mm.
  if (truthy(attr(self, "act_per_tensor")) && truthy(attr(self, "weight_per_tensor"))) {
    // The operands are read in the order of the arguments.
    const py::object scaled_mm = attr(f.g("quorvel_cuda"), "_scaled_mm");
    const py::object weight_t = call_method(attr(self, "weight"), "t");
    const py::object bias = attr(self, "bias");
    const py::object w_scale = call_method(attr(self, "w_scale"), "to", attr(f.g("torch"), "float32"));
    output = call(scaled_mm, fp8_x, weight_t, "bias"_a = bias, "out_dtype"_a = out_dtype, "scale_a"_a = fp8_scale,
                  "scale_b"_a = w_scale);
  } else {
    output = scaled_product(f, "scaled_fp8_mm", fp8_x, fp8_scale, out_dtype);
  }
  return call_method(output, "view", out_shape);
}

py::object fp8_from_linear(Frame& f) {
  const py::object module = f["module"];
  const py::object module_output = new_layer_like(f, "fp8_dtype", kNotLinear);
  // The source weight is quantized according to weight_per_tensor only. act_per_tensor is passed
  // to the new layer but plays no part here.
  const auto quantized =
      unpack(f.g("fp8_quantize")(module.attr("weight"), f["fp8_dtype"], "per_tensor"_a = f["weight_per_tensor"]), 2);
  copy_quantized_weight(module_output, quantized);
  // The new layer receives the source's bias tensor itself rather than a copy.
  share_bias(module, module_output);
  return module_output;
}

// The layer is built with shapes only, and its weight and w_scale stay uninitialized.
py::object fp8_from_meta(Frame& f) { return new_layer_like(f, "fp8_dtype", kNotLinear); }

}  // namespace qv::ingot
