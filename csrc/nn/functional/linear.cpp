// Fused linear operators: a GEMM with bias, LoRA term, activations, multiplier
// and residual in its epilogue, in 16-bit and with FP8 weights. Above a
// reduction width of 8192 (or when forced) the FP8 operators run the scaled
// matmul and finish with a row epilogue kernel instead.
#include <initializer_list>
#include <memory>

#include "nn/functional/functional.h"

namespace qv::functional {

namespace {

using namespace pybind11::literals;

constexpr Py_ssize_t kMaxFusedReductionWidth = 8192;

// x's leading dimensions followed by N.
py::object out_shape_of(const py::object& x_shape, const py::object& n) {
  return add(slice(x_shape, 0, -1), py::make_tuple(n));
}

py::str incompatible(const char* left_label, const py::object& left, const char* right_label,
                     const py::object& right) {
  return py::str("Incompatible dimensions, {}{} vs {}{}").format(left_label, left, right_label, right);
}

// A shape test of the operator: an assertion, as the interpreter runs them. The
// kernels index their operands by these sizes, so when assertions are off a
// mismatch is still refused (as ValueError) instead of reaching a kernel.
template <typename Message>
void require_shape(bool holds, Message message) {
  if (holds) return;
  raise_object(assertions_enabled() ? PyExc_AssertionError : PyExc_ValueError, message());
}

void assert_fp8_weight(Frame& f, const py::object& w) {
  QV_ASSERT_MSG(truthy(call(f.g("is_fp8_type"), attr(w, "dtype"))),
                py::str("Only support fp8 quantization now, but got {} weight input!").format(attr(w, "dtype")));
}

// One weight scale per output feature must be N long.
void require_weight_scale(const py::object& w_s, const py::object& w_shape, const py::object& weight_per_tensor) {
  if (truthy(weight_per_tensor)) return;
  const py::object w_s_shape = shape_of(w_s);
  require_shape(eq(item(w_s_shape, 0), item(w_shape, 0)),
                [&] { return incompatible("w_s.shape=", w_s_shape, "w.shape=", w_shape); });
}

// Kernels read a bias and a per-feature weight scale as N values at unit
// stride, through no strides of their own.
void require_feature_vector(const py::object& tensor, const char* name, const py::object& n) {
  if (tensor.is_none()) return;
  if (!eq(call_method(tensor, "numel"), n) || !truthy(call_method(tensor, "is_contiguous")))
    raise(PyExc_ValueError, "%s must be a contiguous tensor of %S elements", name, n.ptr());
}

void require_weight_scale_values(const py::object& w_s, const py::object& weight_per_tensor,
                                 const py::object& n) {
  if (!truthy(weight_per_tensor)) return require_feature_vector(w_s, "w_s", n);
  if (eq(call_method(w_s, "numel"), py::int_(0))) raise(PyExc_ValueError, "w_s must hold a scale");
}

// The fused FP8 kernel serves reduction widths up to 8192; the switch is
// consulted only for those.
bool fp8_fused_path(Frame& f, const py::object& k) {
  return le(k, py::int_(kMaxFusedReductionWidth)) && !truthy(call(f.g("force_torch_scaled_mm")));
}

py::object quant_type_for(Frame& f, const py::object& act_per_tensor) {
  return f.g("QuantType").attr(truthy(act_per_tensor) ? "PER_TENSOR" : "PER_TOKEN");
}

// An uninitialised result with x's device and dtype; the kernels write all of it.
py::object empty_like_x(Frame& f, const py::object& shape, const py::object& x) {
  return call_method(f.g("torch"), "empty", spread(shape), {"device"_a = attr(x, "device"), "dtype"_a = attr(x, "dtype")});
}

// ACC_TYPE of the 16-bit GEMMs: from w's dtype and the reduction switch, read on each call.
py::object accumulator_type(Frame& f, const py::object& w) {
  const py::object w_dtype = attr(w, "dtype");
  return call(f.g("acc_type"), w_dtype, "allow_low_precision"_a = call(f.g("enabled_matmul_fp16_reduction")));
}

// A tensor's row and column strides after viewing it as `shape`, or zeros without one.
struct Rows {
  py::object tensor;
  py::object stride_m = py::int_(0), stride_n = py::int_(0);
};

Rows view_rows(const py::object& tensor, const py::object& shape) {
  if (tensor.is_none()) return {py::none()};
  py::object viewed = call_method(tensor, "view", spread(shape));
  const Strides strides(viewed);
  return {viewed, strides[-2], strides[-1]};
}

// The grid of the GEMM kernels: one program per BLOCK_M x BLOCK_N tile of the
// M x N result (cells M, N), times the batch count (cell B) for FP8.
py::object tile_count(Frame& f) {
  py::object cdiv = attr(f.g("triton"), "cdiv");
  py::object meta = f[0];
  py::object row_tiles = call(cdiv, f.cell(0), meta[interned("BLOCK_M")]);
  return mul(row_tiles, call(cdiv, f.cell(1), meta[interned("BLOCK_N")]));
}

py::object tiles_grid(Frame& f) { return py::make_tuple(tile_count(f)); }

py::object batched_tiles_grid(Frame& f) { return py::make_tuple(tile_count(f), f.cell(2)); }

std::shared_ptr<const Signature> grid_signature(const char* qualname, const char* traceback_name, int line) {
  return std::make_shared<const Signature>(Signature{"<lambda>", {arg("META")}, "", line, qualname, traceback_name});
}

py::object as_result(const py::object& out, const py::object& out_shape, const py::object& x) {
  return call_method(call_method(out, "view", spread(out_shape)), "to", attr(x, "dtype"));
}

// Batch layout of an FP8 GEMM operand: (B, M, K) or (M, K) with B = 1.
struct Batched {
  py::object batches, m, k;
  bool three_d;
};

Batched batched_rows(const py::object& fp8_x, const py::object& fp8_x_shape) {
  const int dims = call_method(fp8_x, "dim").cast<int>();
  if (dims == 3) {
    auto sizes = unpack(fp8_x_shape, 3);
    return {sizes[0], sizes[1], sizes[2], true};
  }
  if (dims == 2) {
    auto sizes = unpack(fp8_x_shape, 2);
    return {py::int_(1), sizes[0], sizes[1], false};
  }
  raise(PyExc_NotImplementedError, "Only support 2-D or 3-D tensor for now!");
}

// The scaled matmul's dtype for a raw FP8 product: a float16 result could not
// hold its sums (single products reach 448²), so it is kept in float32.
py::object raw_product_dtype(Frame& f, const py::object& x) {
  py::object torch = f.g("torch");
  py::object dtype = attr(x, "dtype");
  return is(dtype, attr(torch, "float16")) ? attr(torch, "float32") : dtype;
}

py::object unit_scaled_mm(Frame& f, const py::object& fp8_x, const py::object& w, const py::object& x) {
  py::object torch = f.g("torch");
  py::object fake_scale =
      call_method(torch, "ones", 1, "device"_a = attr(x, "device"), "dtype"_a = attr(torch, "float32"));
  return call_method(f.g("quorvel_cuda"), "_scaled_mm", fp8_x, call_method(w, "t"), "bias"_a = py::none(),
                     "out_dtype"_a = raw_product_dtype(f, x), "scale_a"_a = fake_scale,
                     "scale_b"_a = fake_scale);
}

py::object per_tensor_scaled_mm(Frame& f, const py::object& fp8_x, const py::object& w, const py::object& w_s,
                                const py::object& b, const py::object& x_scale, const py::object& x) {
  return call_method(f.g("quorvel_cuda"), "_scaled_mm", fp8_x, call_method(w, "t"), "bias"_a = b,
                     "out_dtype"_a = attr(x, "dtype"), "scale_a"_a = x_scale,
                     "scale_b"_a = call_method(w_s, "to", attr(f.g("torch"), "float32")));
}

// The multiplier of fuse_linear_mul_residual as its kernel reads it: one row
// of N values for every `rows_per_batch` consecutive rows of x, rows
// `stride_b` apart.
struct Multiplier {
  py::object tensor;
  py::object rows_per_batch = py::int_(1), stride_b = py::int_(0), stride_n = py::int_(0);
};

// N values are one multiplier per output feature, shared by every row. A
// multiplier with one row of N per batch entry (B, N) or (B, 1, N), for an x
// of batch B (its first dimension), applies to that entry's rows.
Multiplier multiplier_rows(const py::object& s, const py::object& x_shape, const py::object& m, const py::object& n) {
  if (s.is_none()) return {py::none()};
  const py::object count = call_method(s, "numel");
  if (eq(count, n)) {
    const py::object per_feature = call_method(s, "view", n);
    return {per_feature, py::int_(1), py::int_(0), stride(per_feature, 0)};
  }
  const py::object batches = py::len(x_shape) >= 3 ? item(x_shape, 0) : py::int_(1);
  if (py::len(x_shape) < 3 || !eq(count, mul(batches, n)))
    raise(PyExc_ValueError,
          "s must hold %S values (one per output feature) or %S x %S (one row per batch entry of x), got shape %S",
          n.ptr(), batches.ptr(), n.ptr(), shape_of(s).ptr());
  const py::object per_batch = call_method(s, "view", batches, n);
  // An empty batch has no rows to index; any positive count serves it.
  const py::object rows_per_batch = eq(m, py::int_(0)) ? py::int_(1) : floordiv(m, batches);
  return {per_batch, rows_per_batch, stride(per_batch, 0), stride(per_batch, 1)};
}

}  // namespace

py::object fuse_linear_mul_residual(Frame& f) {
  py::object x = f["x"];
  const py::object w = f["w"], b = f["b"], s = f["s"];
  py::object r = f["r"];

  const py::object x_shape = shape_of(x);
  x = call_method(x, "view", -1, item(x_shape, -1));
  const py::object rows_shape = shape_of(x), w_shape = shape_of(w);
  require_shape(eq(item(rows_shape, 1), item(w_shape, 1)),
                [&] { return incompatible("x.shape=", rows_shape, "w.shape=", w_shape); });
  auto sizes = unpack(rows_shape, 2);
  const py::object &m = sizes[0], &k = sizes[1];
  const py::object m_for_tune = tuning_size(f, m);
  const py::object n = item(w_shape, 0);
  require_feature_vector(b, "b", n);
  if (!r.is_none()) r = call_method(r, "view", m, n);
  const Multiplier multiplier = multiplier_rows(s, x_shape, m, n);
  const py::object c = empty_like_x(f, py::make_tuple(m, n), x);
  const Rows lora = view_rows(f["lora_states"], py::make_tuple(m, n));

  static const auto grid_sig = grid_signature("fuse_linear_mul_residual.<locals>.<lambda>",
                                              "quorvel.nn.functional.fuse_linear_mul_residual.lambda", 10);
  const py::object grid = f.make_closure(grid_sig, tiles_grid, {m, n});
  py::object launcher = f.g("_quorvel_fuse_linear_mul_residual_kernel")[grid];
  const Strides x_strides(x), w_strides(w), c_strides(c), r_strides = Strides::optional(r);
  const Arguments args{x, w, b, lora.tensor, multiplier.tensor, r, c, m_for_tune, m, n, k,
                       multiplier.rows_per_batch, multiplier.stride_b, multiplier.stride_n, x_strides[0],
                       x_strides[1], w_strides[1], w_strides[0], lora.stride_m, lora.stride_n,
                       r_strides[0], r_strides[1], c_strides[0], c_strides[1]};
  Keywords meta;
  meta["HAS_BIAS"] = py::bool_(!b.is_none());
  meta["ACC_TYPE"] = accumulator_type(f, w);
  call(launcher, args, meta);
  return call_method(c, "view", leading_sizes_and(x_shape, {n}));
}

py::object act_matmul_and_act(Frame& f) {
  py::object x = f["x"];
  const py::object w = f["w"], b = f["b"];

  const py::object w_shape = shape_of(w);
  const py::object x_shape = shape_of(x);
  x = call_method(x, "view", -1, item(x_shape, -1));
  const py::object rows_shape = shape_of(x);
  require_shape(eq(item(rows_shape, 1), item(w_shape, 1)),
                [&] { return incompatible("", rows_shape, "", w_shape); });
  auto sizes = unpack(rows_shape, 2);
  const py::object &m = sizes[0], &k = sizes[1];
  const py::object m_for_tune = tuning_size(f, m);
  const py::object n = item(w_shape, 0);
  require_feature_vector(b, "b", n);
  const Rows lora = view_rows(f["lora_states"], py::make_tuple(m, n));
  const py::object c = empty_like_x(f, py::make_tuple(m, n), x);

  static const auto grid_sig = grid_signature("act_matmul_and_act.<locals>.<lambda>",
                                              "quorvel.nn.functional.act_matmul_and_act.lambda2", 40);
  const py::object grid = f.make_closure(grid_sig, tiles_grid, {m, n});
  py::object launcher = f.g("_quorvel_act_and_matmul_and_act_kernel")[grid];
  const Strides x_strides(x), w_strides(w), c_strides(c);
  const Arguments args{x, w, b, lora.tensor, c, m_for_tune, m, n, k, x_strides[0], x_strides[1],
                       w_strides[1], w_strides[0], lora.stride_m, lora.stride_n, c_strides[0],
                       c_strides[1]};
  Keywords meta;
  meta["HAS_BIAS"] = py::bool_(!b.is_none());
  meta["PRE_ACTIVATION_METHOD"] = f["pre_act_method"];
  meta["POST_ACTIVATION_METHOD"] = f["post_act_method"];
  meta["ACC_TYPE"] = accumulator_type(f, w);
  call(launcher, args, meta);
  return call_method(c, "view", leading_sizes_and(x_shape, {n}));
}

py::object fuse_quant_fp8_linear_mul_residual(Frame& f) {
  const py::object x = f["x"], w = f["w"], w_s = f["w_s"], b = f["b"];
  py::object s = f["s"], r = f["r"];
  const py::object lora_states = f["lora_states"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];

  assert_fp8_weight(f, w);
  const py::object w_shape = shape_of(w);
  require_weight_scale(w_s, w_shape, weight_per_tensor);
  const py::object out_shape = out_shape_of(shape_of(x), item(w_shape, 0));
  auto weight_sizes = unpack(w_shape, 2);
  const py::object n = weight_sizes[0];
  if (!fp8_fused_path(f, weight_sizes[1])) {
    py::object out = call(f.g("_quant_fp8_linear_mul_residual"),
                          x, w, w_s, b, s, r, "lora_states"_a = lora_states, "act_per_tensor"_a = act_per_tensor,
                          "weight_per_tensor"_a = weight_per_tensor);
    return as_result(out, out_shape, x);
  }

  const py::object quant_type = quant_type_for(f, act_per_tensor);
  auto quantized =
      unpack(call(f.g("fp8_quantize"), x, "fp8_dtype"_a = attr(w, "dtype"), "quant_type"_a = quant_type), 2);
  const py::object &fp8_x = quantized[0], &x_scale = quantized[1];
  const py::object fp8_x_shape = shape_of(fp8_x);
  const Batched rows = batched_rows(fp8_x, fp8_x_shape);
  require_shape(eq(item(fp8_x_shape, -1), item(w_shape, -1)),
                [&] { return incompatible("x.shape=", shape_of(x), "w.shape=", w_shape); });
  require_feature_vector(b, "b", n);
  require_weight_scale_values(w_s, weight_per_tensor, n);
  const py::object m_for_tune = tuning_size(f, rows.m);
  if (!r.is_none()) r = call_method(r, "view", rows.batches, rows.m, n);
  if (!s.is_none()) s = call_method(s, "view", rows.batches, n);
  // Every LoRA stride is read from the term as viewed to the result's shape.
  const Rows lora = view_rows(lora_states, out_shape);
  const py::object stride_lb = rows.three_d ? stride_or_zero(lora.tensor, 0) : py::int_(0);
  const py::object stride_xsb = (!truthy(act_per_tensor) && rows.three_d) ? stride(x_scale, 0) : py::int_(0);
  const py::object out = empty_like_x(f, out_shape, x);
  const Strides out_strides(out), x_strides(fp8_x), w_strides(w);
  const Strides s_strides = Strides::optional(s), r_strides = Strides::optional(r);
  const py::object stride_yb = rows.three_d ? out_strides[0] : py::int_(0);

  static const auto grid_sig =
      grid_signature("fuse_quant_fp8_linear_mul_residual.<locals>.<lambda>",
                     "quorvel.nn.functional.fuse_quant_fp8_linear_mul_residual.lambda", 20);
  const py::object grid = f.make_closure(grid_sig, batched_tiles_grid, {rows.m, n, rows.batches});
  py::object launcher = f.g("_quorvel_fuse_quant_fp8_linear_mul_residual_kernel")[grid];
  const Arguments args{fp8_x, x_scale, w, w_s, b, lora.tensor, s, r, out, m_for_tune, rows.m, n, rows.k, stride_xsb,
                       s_strides[-2], s_strides[-1], rows.three_d ? x_strides[0] : py::int_(0), x_strides[-2],
                       x_strides[-1], w_strides[-1], w_strides[-2], stride_lb, lora.stride_m, lora.stride_n,
                       r_strides[-3], r_strides[-2], r_strides[-1], stride_yb, out_strides[-2], out_strides[-1]};
  Keywords meta;
  meta["HAS_BIAS"] = py::bool_(!b.is_none());
  meta["ACT_PER_TENSOR"] = act_per_tensor;
  meta["WEIGHT_PER_TENSOR"] = weight_per_tensor;
  call(launcher, args, meta);
  return as_result(out, out_shape, x);
}

namespace {

// Sizes of the scaled-matmul fallback's result: (B, M, N), or (M, N) with B = 1.
struct FallbackShape {
  py::object out_shape, batches, m, n;
  bool three_d;
};

FallbackShape fallback_shape(const py::object& x, const py::object& w) {
  const py::object n = item(shape_of(w), 0);
  const py::object out_shape = out_shape_of(shape_of(x), n);
  const bool three_d = py::len(out_shape) == 3;
  auto sizes = unpack(out_shape, three_d ? 3 : 2);
  const py::object batches = three_d ? sizes[0] : py::int_(1);
  return {out_shape, batches, sizes[sizes.size() - 2], sizes[sizes.size() - 1], three_d};
}

py::object batch_stride(const FallbackShape& shape, const py::object& tensor) {
  return shape.three_d ? stride(tensor, 0) : py::int_(0);
}

// Both scales per tensor: the scaled matmul applies them and the bias, the LoRA
// term is added into its product, and the epilogue applies multiplier and residual.
py::object per_tensor_fallback(Frame& f, const FallbackShape& shape, const py::object& fp8_x,
                               const py::object& x_scale, const py::object& s, const py::object& r) {
  const py::object x = f["x"], lora_states = f["lora_states"];
  py::object mm_out = per_tensor_scaled_mm(f, fp8_x, f["w"], f["w_s"], f["b"], x_scale, x);
  mm_out = call_method(mm_out, "view", shape.out_shape);
  if (!lora_states.is_none()) call_method(mm_out, "add_", call_method(lora_states, "view", shape.out_shape));
  const py::object out = empty_like_x(f, shape.out_shape, x);
  const RowLaunch launch = row_launch(f, shape.n);
  py::object launcher = f.g("_quorvel_fuse_mul_bias_scale_residual_2d_or_3d")[py::make_tuple(shape.m, shape.batches)];
  const py::object none = py::none();
  const Arguments args{mm_out, none, none, none, s, r, out, shape.n, py::int_(0), stride_or_zero(s, 0),
                       stride_or_zero(s, 1), batch_stride(shape, mm_out), stride(mm_out, -2),
                       stride(mm_out, -1), stride_or_zero(r, 0), stride_or_zero(r, 1),
                       stride_or_zero(r, 2), batch_stride(shape, out), stride(out, -2),
                       stride(out, -1)};
  call(launcher, args, {"HAS_BIAS"_a = false, "ACT_PER_TENSOR"_a = f["act_per_tensor"],
                        "WEIGHT_PER_TENSOR"_a = f["weight_per_tensor"], "BLOCK_SIZE"_a = launch.block_size,
           "num_warps"_a = launch.num_warps, "ACTIVATION_METHOD"_a = attr(f.g("ActivationType"), "IDENTITY")});
  return out;
}

// Any other scales: the raw product, then one epilogue pass for both scales,
// bias, LoRA term, multiplier and residual.
py::object unit_scale_fallback(Frame& f, const FallbackShape& shape, const py::object& fp8_x,
                               const py::object& x_scale, const py::object& s, const py::object& r) {
  const py::object x = f["x"], w_s = f["w_s"], b = f["b"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];
  require_feature_vector(b, "b", shape.n);
  require_weight_scale_values(w_s, weight_per_tensor, shape.n);
  const py::object mm_out = call_method(unit_scaled_mm(f, fp8_x, f["w"], x), "view", shape.out_shape);
  const py::object out = empty_like_x(f, shape.out_shape, x);
  const Rows lora = view_rows(f["lora_states"], shape.out_shape);
  const py::object stride_lb = lora.tensor.is_none() ? py::int_(0) : batch_stride(shape, lora.tensor);
  const py::object stride_xsb = truthy(act_per_tensor) ? py::int_(0) : batch_stride(shape, x_scale);
  const RowLaunch launch = row_launch(f, shape.n);
  py::object launcher =
      f.g("_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d")[py::make_tuple(shape.m, shape.batches)];
  const Arguments args{mm_out, x_scale, w_s, b, lora.tensor, s, r, out, shape.n, stride_xsb,
                       stride_or_zero(s, 0), stride_or_zero(s, 1), batch_stride(shape, mm_out),
                       stride(mm_out, -2), stride(mm_out, -1), stride_lb, lora.stride_m, lora.stride_n,
                       stride_or_zero(r, 0), stride_or_zero(r, 1), stride_or_zero(r, 2),
                       batch_stride(shape, out), stride(out, -2), stride(out, -1)};
  call(launcher, args, {"HAS_BIAS"_a = !b.is_none(), "ACT_PER_TENSOR"_a = act_per_tensor,
                        "WEIGHT_PER_TENSOR"_a = weight_per_tensor, "BLOCK_SIZE"_a = launch.block_size,
           "num_warps"_a = launch.num_warps, "ACTIVATION_METHOD"_a = attr(f.g("ActivationType"), "IDENTITY")});
  return out;
}

}  // namespace

py::object quant_fp8_linear_mul_residual(Frame& f) {
  const py::object w = f["w"], w_s = f["w_s"];
  py::object s = f["s"], r = f["r"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];

  const FallbackShape shape = fallback_shape(f["x"], w);
  const py::object k = item(shape_of(w), 1);
  const py::object quant_type = quant_type_for(f, act_per_tensor);
  const py::object x = call_method(f["x"], "contiguous");
  auto quantized =
      unpack(call(f.g("fp8_quantize"), x, "fp8_dtype"_a = attr(w, "dtype"), "quant_type"_a = quant_type), 2);
  const py::object fp8_x = call_method(quantized[0], "view", -1, k);
  const py::object x_scale = quantized[1];
  QV_ASSERT_MSG(eq(item(shape_of(x), -1), item(shape_of(w), -1)),
                incompatible("x.shape=", shape_of(x), "w.shape=", shape_of(w)));
  require_weight_scale(w_s, shape_of(w), weight_per_tensor);
  if (!r.is_none()) r = call_method(r, "view", shape.batches, shape.m, shape.n);
  if (!s.is_none()) s = call_method(s, "view", shape.batches, shape.n);

  const py::object out = truthy(act_per_tensor) && truthy(weight_per_tensor)
                             ? per_tensor_fallback(f, shape, fp8_x, x_scale, s, r)
                             : unit_scale_fallback(f, shape, fp8_x, x_scale, s, r);
  return as_result(out, shape.out_shape, x);
}

namespace {

// One launch of the FP8 GEMM: product, both scales, bias, LoRA term and post-activation.
py::object fused_fp8_act_matmul(Frame& f, const py::object& fp8_x, const py::object& x_scale,
                                const py::object& out_shape, const py::object& w_shape) {
  const py::object x = f["x"], w = f["w"], w_s = f["w_s"], b = f["b"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];
  const py::object n = item(w_shape, 0);
  const Batched rows = batched_rows(fp8_x, shape_of(fp8_x));
  require_feature_vector(b, "b", n);
  require_weight_scale_values(w_s, weight_per_tensor, n);
  const py::object m_for_tune = tuning_size(f, rows.m);
  // Every LoRA stride is read from the term as viewed to the result's shape.
  const Rows lora = view_rows(f["lora_states"], out_shape);
  const py::object stride_lb = rows.three_d ? stride_or_zero(lora.tensor, 0) : py::int_(0);
  const py::object stride_sb = truthy(act_per_tensor) ? py::int_(0) : stride(x_scale, 0);
  const py::object out = empty_like_x(f, out_shape, x);
  const Strides out_strides(out), x_strides(fp8_x), w_strides(w);
  const py::object stride_yb = rows.three_d ? out_strides[0] : py::int_(0);

  static const auto grid_sig = grid_signature("quant_fp8_act_matmul_and_act.<locals>.<lambda>",
                                              "quorvel.nn.functional.quant_fp8_act_matmul_and_act.lambda", 50);
  const py::object grid = f.make_closure(grid_sig, batched_tiles_grid, {rows.m, n, rows.batches});
  py::object launcher = f.g("_quorvel_quant_fp8_act_and_matmul_and_act_kernel")[grid];
  const Arguments args{fp8_x, x_scale, w, w_s, b, lora.tensor, out, m_for_tune, rows.m, n, rows.k,
                       stride_sb, rows.three_d ? x_strides[0] : py::int_(0), x_strides[-2],
                       x_strides[-1], w_strides[-1], w_strides[-2], stride_lb, lora.stride_m,
                       lora.stride_n, stride_yb, out_strides[-2], out_strides[-1]};
  Keywords meta;
  meta["HAS_BIAS"] = py::bool_(!b.is_none());
  // The input was activated by the quantization.
  meta["PRE_ACTIVATION_METHOD"] = attr(f.g("ActivationType"), "IDENTITY");
  meta["POST_ACTIVATION_METHOD"] = f["post_act_method"];
  meta["ACT_PER_TENSOR"] = act_per_tensor;
  meta["WEIGHT_PER_TENSOR"] = weight_per_tensor;
  call(launcher, args, meta);
  return out;
}

// Both scales per tensor: the scaled matmul applies them and the bias, then a
// PyTorch post-activation.
py::object per_tensor_act_fallback(Frame& f, const py::object& fp8_x, const py::object& x_scale) {
  const py::object lora_states = f["lora_states"];
  py::object mm_out = per_tensor_scaled_mm(f, fp8_x, f["w"], f["w_s"], f["b"], x_scale, f["x"]);
  if (!lora_states.is_none()) call_method(mm_out, "add_", call_method(lora_states, "view", shape_of(mm_out)));
  return call(f.g("_ActivationType2TorchMethod")[f["post_act_method"]], mm_out);
}

// Any other scales: the raw product, then a row epilogue for both scales, bias,
// LoRA term and post-activation.
py::object unit_scale_act_fallback(Frame& f, const py::object& fp8_x, const py::object& x_scale) {
  const py::object x = f["x"], w_s = f["w_s"], b = f["b"];
  const py::object weight_per_tensor = f["weight_per_tensor"];
  const py::object mm_out = unit_scaled_mm(f, fp8_x, f["w"], x);
  auto sizes = unpack(shape_of(mm_out), 2);
  const py::object &m = sizes[0], &n = sizes[1];
  require_feature_vector(b, "b", n);
  require_weight_scale_values(w_s, weight_per_tensor, n);
  const RowLaunch launch = row_launch(f, n);
  const py::object out = empty_like_x(f, py::make_tuple(m, n), x);
  const Rows lora = view_rows(f["lora_states"], py::make_tuple(m, n));
  py::object launcher = f.g("_quorvel_fuse_mul_bias_add_scale_residual")[py::make_tuple(m)];
  const py::object none = py::none();
  const Arguments args{mm_out, x_scale, w_s, b, lora.tensor, none, none, out, n, py::int_(0),
                       stride(mm_out, 0), stride(mm_out, 1), lora.stride_m, lora.stride_n, py::int_(0),
                       py::int_(0), stride(out, 0), stride(out, 1)};
  call(launcher, args, {"HAS_BIAS"_a = !b.is_none(), "ACT_PER_TENSOR"_a = f["act_per_tensor"],
                        "WEIGHT_PER_TENSOR"_a = weight_per_tensor, "BLOCK_SIZE"_a = launch.block_size,
                        "ACTIVATION_METHOD"_a = f["post_act_method"], "num_warps"_a = launch.num_warps});
  return out;
}

}  // namespace

py::object quant_fp8_act_matmul_and_act(Frame& f) {
  const py::object x = f["x"], w = f["w"], w_s = f["w_s"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];

  assert_fp8_weight(f, w);
  const py::object w_shape = shape_of(w), x_shape = shape_of(x);
  const py::object out_shape = out_shape_of(x_shape, item(w_shape, 0));
  // Refused also when optimised: the fused kernel would read past the weight's
  // rows, the fallback's epilogue past the per-token scales.
  require_shape(eq(item(x_shape, -1), item(w_shape, 1)), [&] { return incompatible("", x_shape, "", w_shape); });
  const py::object k = unpack(w_shape, 2)[1];
  const py::object quant_type = quant_type_for(f, act_per_tensor);
  auto quantized = unpack(call(f.g("act_and_fp8_quantize"), x, "fp8_dtype"_a = attr(w, "dtype"),
                               "quant_type"_a = quant_type, "act_method"_a = f["pre_act_method"]),
                          2);
  require_weight_scale(w_s, w_shape, weight_per_tensor);
  if (fp8_fused_path(f, k))
    return call_method(fused_fp8_act_matmul(f, quantized[0], quantized[1], out_shape, w_shape), "view",
                       spread(out_shape));

  const py::object fp8_x = call_method(quantized[0], "view", -1, k);
  const py::object x_scale = truthy(act_per_tensor) ? quantized[1] : call_method(quantized[1], "view", -1, 1);
  const py::object out = truthy(act_per_tensor) && truthy(weight_per_tensor)
                             ? per_tensor_act_fallback(f, fp8_x, x_scale)
                             : unit_scale_act_fallback(f, fp8_x, x_scale);
  return call_method(out, "view", spread(out_shape));
}

}  // namespace qv::functional
