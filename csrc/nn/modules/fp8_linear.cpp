// Fp8QuantLinear: the replacement of an FP8-quantized linear layer. Up to a
// reduction width of 8192 it is one fused operator call; above it (or when
// forced) the input is quantized here and multiplied by the scaled matmul,
// finished by a row epilogue unless both scales are per tensor.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

// An in_features value above this routes forward to the scaled matmul. At exactly 8192 the fused
// operator still runs.
constexpr long kMaxFusedReductionWidth = 8192;

py::object fp8_init(Frame& f) {
  // Initialization stops before touching the host model unless the device capability is at least
  // 8.9.
  QV_ASSERT_MSG(truthy(call_method(f.g("checks"), "cuda_capability_compare", "ge", 8, 9)),
                py::str("Device not support fp8 dtype!"));
  call_method(f.super_(), "__init__", f["org_model"]);
  return py::none();
}

bool is_half_precision(Frame& f, const py::object& dtype) {
  const py::object torch = f.g("torch");
  // Only float16 and bfloat16 pass; a float32 input fails the assertion in forward.
  return eq(dtype, attr(torch, "float16")) || eq(dtype, attr(torch, "bfloat16"));
}

struct Quantized {
  py::object x, scale;
};

// The input quantized to the layer's FP8 type, as rows of in_features, with
// its scale as a column.
Quantized quantize_rows(const py::object& self, const py::object& x, const py::object& fp8_quantize,
                        const py::object& quant_type) {
  // act_per_tensor selects a single scale for the whole input; otherwise there is one scale per
  // token.
  const py::object act_type = attr(quant_type, truthy(attr(self, "act_per_tensor")) ? "PER_TENSOR" : "PER_TOKEN");
  const auto quantized = unpack(call(fp8_quantize, x, attr(self, "fp8_dtype"), act_type), 2);
  // Viewing as (-1, in_features) folds every leading axis into rows. For example, a (2, 4096,
  // 3072) input becomes 8192 rows of 3072. The scale is viewed as one column.
  const py::object rows = call_method(quantized[0], "view", -1, attr(self, "in_features"));
  return {rows, call_method(quantized[1], "view", -1, 1)};
}

// `w_scale.to(torch.float32)`
py::object float32_weight_scale(Frame& f, const py::object& self) {
  const py::object w_scale = attr(self, "w_scale");
  // Whatever dtype the weight scale is stored in, the matmul receives it as float32.
  return call_method(w_scale, "to", attr(f.g("torch"), "float32"));
}

// `weight.t()`
py::object transposed_weight(const py::object& self) { return call_method(attr(self, "weight"), "t"); }

py::object per_tensor_scaled_mm(Frame& f, const py::object& self, const Quantized& q, const py::object& out_dtype) {
  const py::object scaled_mm = attr(f.g("quorvel_cuda"), "_scaled_mm");
  // The weight is passed transposed, so the product is (rows, out_features). Both scales and the
  // bias are applied inside the matmul call.
  const Arguments args{q.x, transposed_weight(self)};
  Keywords keywords;
  keywords["bias"] = attr(self, "bias");
  keywords["out_dtype"] = out_dtype;
  keywords["scale_a"] = q.scale;
  keywords["scale_b"] = float32_weight_scale(f, self);
  return call(scaled_mm, args, keywords);
}

// `tensor.contiguous()`, None as it is.
py::object contiguous(const py::object& tensor) {
  // A missing bias stays None, and the kernel's HAS_BIAS flag is set from that.
  return tensor.is_none() ? tensor : call_method(tensor, "contiguous");
}

// The raw product through unit scales, then one epilogue launch per row for
// both scales and the bias.
py::object unit_scale_with_epilogue(Frame& f, const py::object& self, const py::object& x,
                                    const py::object& out_dtype, const py::object& fp8_quantize,
                                    const py::object& quant_type) {
  const py::object triton = py::module_::import("triton");
  const py::object epilogue =
      attr(py::module_::import("quorvel.kernels.triton_kernels"), "_quorvel_fuse_mul_bias_scale_residual");
  const Quantized q = quantize_rows(self, x, fp8_quantize, quant_type);
  const py::object torch = f.g("torch");
  // A one-element float32 tensor of ones serves as both matmul scales, leaving the unscaled
  // product for the epilogue.
  const py::object scale_fake =
      call_method(torch, "ones", 1, "device"_a = attr(x, "device"), "dtype"_a = attr(torch, "float32"));
  // A float16 result could not hold the raw FP8 sums: they stay in float32.
  const py::object mm_dtype = is(out_dtype, attr(torch, "float16")) ? attr(torch, "float32") : out_dtype;
  const py::object scaled_mm = attr(f.g("quorvel_cuda"), "_scaled_mm");
  const py::object mm_out = call(scaled_mm, q.x, transposed_weight(self), "bias"_a = py::none(),
                                 "out_dtype"_a = mm_dtype, "scale_a"_a = scale_fake, "scale_b"_a = scale_fake);
  const auto sizes = unpack(attr(mm_out, "shape"), 2);
  const py::object &m = sizes[0], &n = sizes[1];
  // BLOCK_SIZE is n rounded up to a power of two. For example, n = 3072 gives 4096 and therefore
  // 16 warps, while n = 1536 gives 2048 and 8 warps.
  const py::object block_size = call_method(triton, "next_power_of_2", n);
  const long block = block_size.cast<long>();
  const int num_warps = block < 2048 ? 4 : block < 4096 ? 8 : 16;
  const py::object output =
      call_method(torch, "empty", py::make_tuple(m, n), "device"_a = attr(x, "device"), "dtype"_a = out_dtype);
  // Indexing the kernel with the grid (m,) launches one program per output row.
  const py::object launch = epilogue[py::make_tuple(m)];
  // The epilogue reads the bias and the weight scale as N values in a row.
  const py::object bias = contiguous(attr(self, "bias"));
  const py::object none = py::none(), zero = py::int_(0);
  // Order: product, activation scale, weight scale, bias, two Nones, output, n, a zero, the
  // product's two strides, two zeros, then the output's two strides.
  const Arguments args{mm_out, q.scale, contiguous(attr(self, "w_scale")), bias, none, none, output, n, zero,
                       call_method(mm_out, "stride", 0), call_method(mm_out, "stride", 1), zero, zero,
                       call_method(output, "stride", 0), call_method(output, "stride", 1)};
  Keywords meta;
  // These flags tell the kernel whether a bias exists and whether each scale is a single value,
  // matching the shapes passed above.
  meta["HAS_BIAS"] = py::bool_(!bias.is_none());
  meta["ACT_PER_TENSOR"] = attr(self, "act_per_tensor");
  meta["WEIGHT_PER_TENSOR"] = attr(self, "weight_per_tensor");
  meta["BLOCK_SIZE"] = block_size;
  meta["num_warps"] = py::int_(num_warps);
  // IDENTITY: no activation follows the scaling and bias.
  meta["ACTIVATION_METHOD"] = attr(f.g("ActivationType"), "IDENTITY");
  call(launch, args, meta);
  return output;
}

bool scaled_mm_path(Frame& f, const py::object& self) {
  // The scaled-matmul path is taken for reduction widths above the limit, or whenever
  // force_torch_scaled_mm returns true.
  return gt(attr(self, "in_features"), py::int_(kMaxFusedReductionWidth)) ||
         truthy(call(f.g("force_torch_scaled_mm")));
}

py::object fp8_forward(Frame& f) {
  const py::object self = f["self"];
  py::object x = f["x"];
  // A layer whose fields do not describe what its call computes runs as the wrapped module.
  if (!replacement::reads_linear_fields(f, replacement::wrapped_module(self)))
    return replacement::call_wrapped(f, self);
  if (eq(attr(x, "dtype"), attr(attr(self, "weight"), "dtype"))) x = call_method(x, "to", attr(self, "dtype"));
  // out_shape keeps every leading axis of x and swaps the last for out_features, e.g. (2, 4096,
  // 3072) to (2, 4096, out_features).
  const py::object out_shape = add(slice(attr(x, "shape"), 0, -1), py::make_tuple(attr(self, "out_features")));
  const py::object out_dtype = attr(x, "dtype");
  // The output dtype is the input's, so it must be float16 or bfloat16.
  QV_ASSERT(is_half_precision(f, out_dtype));
  const py::object utils = py::module_::import("quorvel.kernels.utils");
  const py::object fp8_quantize = attr(utils, "fp8_quantize"), quant_type = attr(utils, "QuantType");

  // The scaled matmul applies the scales itself only when both are per tensor; every other
  // combination goes through the epilogue.
  const bool per_tensor = truthy(attr(self, "act_per_tensor")) && truthy(attr(self, "weight_per_tensor"));
  py::object output;
  if (!scaled_mm_path(f, self)) {
    // On the fused path, quantization, matmul and scaling happen in one operator, given the
    // float32 weight scale and both per-tensor flags.
    const py::object op = f.g("quant_fp8_act_matmul_and_act");
    const Arguments args{x, attr(self, "weight"), float32_weight_scale(f, self), attr(self, "bias")};
    Keywords keywords;
    keywords["act_per_tensor"] = attr(self, "act_per_tensor");
    keywords["weight_per_tensor"] = attr(self, "weight_per_tensor");
    output = call(op, args, keywords);
  } else if (per_tensor) {
    output = per_tensor_scaled_mm(f, self, quantize_rows(self, x, fp8_quantize, quant_type), out_dtype);
  } else {
    output = unit_scale_with_epilogue(f, self, x, out_dtype, fp8_quantize, quant_type);
  }
  // Every path yields rows of out_features, which this view reshapes to x's leading axes.
  return call_method(output, "view", out_shape);
}

}  // namespace

void define_fp8_linear(Module& m) {
  bind_replacement(
      m, "Fp8QuantLinear",
      {{init_signature(960), fp8_init},
       {{"forward", {arg("self"), arg("x").annotated("torch.Tensor")}, "torch.Tensor", 968}, fp8_forward}});
}

}  // namespace qv::modules
