// Fp8QuantLinear: the replacement of an FP8-quantized linear layer. Up to a
// reduction width of 8192 it is one fused operator call; above it (or when
// forced) the input is quantized here and multiplied by the scaled matmul,
// finished by a row epilogue unless both scales are per tensor.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

constexpr long kMaxFusedReductionWidth = 8192;

py::object fp8_init(Frame& f) {
  QV_ASSERT_MSG(truthy(f.g("checks").attr("cuda_capability_compare")("ge", 8, 9)),
                py::str("Device not support fp8 dtype!"));
  f.super_().attr("__init__")(f["org_model"]);
  return py::none();
}

bool is_half_precision(Frame& f, const py::object& dtype) {
  const py::object torch = f.g("torch");
  return eq(dtype, torch.attr("float16")) || eq(dtype, torch.attr("bfloat16"));
}

struct Quantized {
  py::object x, scale;
};

// The input quantized to the layer's FP8 type, as rows of in_features, with
// its scale as a column.
Quantized quantize_rows(const py::object& self, const py::object& x, const py::object& fp8_quantize,
                        const py::object& quant_type) {
  const py::object act_type = quant_type.attr(truthy(self.attr("act_per_tensor")) ? "PER_TENSOR" : "PER_TOKEN");
  const auto quantized = unpack(fp8_quantize(x, self.attr("fp8_dtype"), act_type), 2);
  return {quantized[0].attr("view")(-1, self.attr("in_features")), quantized[1].attr("view")(-1, 1)};
}

py::object per_tensor_scaled_mm(Frame& f, const py::object& self, const Quantized& q, const py::object& out_dtype) {
  return f.g("quorvel_cuda").attr("_scaled_mm")(
      q.x, self.attr("weight").attr("t")(), "bias"_a = self.attr("bias"), "out_dtype"_a = out_dtype,
      "scale_a"_a = q.scale, "scale_b"_a = self.attr("w_scale").attr("to")(f.g("torch").attr("float32")));
}

// The raw product through unit scales, then one epilogue launch per row for
// both scales and the bias.
py::object unit_scale_with_epilogue(Frame& f, const py::object& self, const py::object& x,
                                    const py::object& out_dtype, const py::object& fp8_quantize,
                                    const py::object& quant_type) {
  const py::object triton = py::module_::import("triton");
  const py::object epilogue =
      py::module_::import("quorvel.kernels.triton_kernels").attr("_quorvel_fuse_mul_bias_scale_residual");
  const Quantized q = quantize_rows(self, x, fp8_quantize, quant_type);
  const py::object torch = f.g("torch");
  const py::object scale_fake = torch.attr("ones")(1, "device"_a = x.attr("device"), "dtype"_a = torch.attr("float32"));
  // A float16 result could not hold the raw FP8 sums: they stay in float32.
  const py::object mm_dtype = is(out_dtype, torch.attr("float16")) ? torch.attr("float32") : out_dtype;
  const py::object mm_out = f.g("quorvel_cuda").attr("_scaled_mm")(
      q.x, self.attr("weight").attr("t")(), "bias"_a = py::none(), "out_dtype"_a = mm_dtype,
      "scale_a"_a = scale_fake, "scale_b"_a = scale_fake);
  const auto sizes = unpack(mm_out.attr("shape"), 2);
  const py::object &m = sizes[0], &n = sizes[1];
  const py::object block_size = triton.attr("next_power_of_2")(n);
  const long block = block_size.cast<long>();
  const int num_warps = block < 2048 ? 4 : block < 4096 ? 8 : 16;
  const py::object output = torch.attr("empty")(py::make_tuple(m, n), "device"_a = x.attr("device"),
                                                "dtype"_a = out_dtype);
  const py::object bias = self.attr("bias");
  epilogue[py::make_tuple(m)](mm_out, q.scale, self.attr("w_scale"), bias, py::none(), py::none(), output, n, 0,
                              mm_out.attr("stride")(0), mm_out.attr("stride")(1), 0, 0, output.attr("stride")(0),
                              output.attr("stride")(1), "HAS_BIAS"_a = !bias.is_none(),
                              "ACT_PER_TENSOR"_a = self.attr("act_per_tensor"),
                              "WEIGHT_PER_TENSOR"_a = self.attr("weight_per_tensor"), "BLOCK_SIZE"_a = block_size,
                              "num_warps"_a = num_warps, "ACTIVATION_METHOD"_a = f.g("ActivationType").attr("IDENTITY"));
  return output;
}

bool scaled_mm_path(Frame& f, const py::object& self) {
  return gt(self.attr("in_features"), py::int_(kMaxFusedReductionWidth)) || truthy(f.g("force_torch_scaled_mm")());
}

py::object fp8_forward(Frame& f) {
  const py::object self = f["self"];
  py::object x = f["x"];
  if (eq(x.attr("dtype"), self.attr("weight").attr("dtype"))) x = x.attr("to")(self.attr("dtype"));
  const py::object out_shape = add(slice(x.attr("shape"), 0, -1), py::make_tuple(self.attr("out_features")));
  const py::object out_dtype = x.attr("dtype");
  QV_ASSERT(is_half_precision(f, out_dtype));
  const py::object utils = py::module_::import("quorvel.kernels.utils");
  const py::object fp8_quantize = utils.attr("fp8_quantize"), quant_type = utils.attr("QuantType");

  const bool per_tensor = truthy(self.attr("act_per_tensor")) && truthy(self.attr("weight_per_tensor"));
  py::object output;
  if (!scaled_mm_path(f, self)) {
    output = f.g("quant_fp8_act_matmul_and_act")(
        x, self.attr("weight"), self.attr("w_scale").attr("to")(f.g("torch").attr("float32")), self.attr("bias"),
        "act_per_tensor"_a = self.attr("act_per_tensor"), "weight_per_tensor"_a = self.attr("weight_per_tensor"));
  } else if (per_tensor) {
    output = per_tensor_scaled_mm(f, self, quantize_rows(self, x, fp8_quantize, quant_type), out_dtype);
  } else {
    output = unit_scale_with_epilogue(f, self, x, out_dtype, fp8_quantize, quant_type);
  }
  return output.attr("view")(out_shape);
}

}  // namespace

void define_fp8_linear(Module& m) {
  bind_replacement(
      m, "Fp8QuantLinear",
      {{init_signature(960), fp8_init},
       {{"forward", {arg("self"), arg("x").annotated("torch.Tensor")}, "torch.Tensor", 968}, fp8_forward}});
}

}  // namespace qv::modules
