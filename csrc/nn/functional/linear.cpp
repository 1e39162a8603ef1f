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

void assert_fp8_weight(Frame& f, const py::object& w) {
  QV_REQUIRE_MSG(truthy(call(f.g("is_fp8_type"), attr(w, "dtype"))),
                 py::str("Only support fp8 quantization now, but got {} weight input!").format(attr(w, "dtype")));
}

// One weight scale per output feature must be N long.
void require_weight_scale(const py::object& w_s, const py::object& w_shape, const py::object& weight_per_tensor) {
  if (truthy(weight_per_tensor)) return;
  const py::object w_s_shape = shape_of(w_s);
  QV_REQUIRE_MSG(eq(item(w_s_shape, 0), item(w_shape, 0)), incompatible("w_s.shape=", w_s_shape, "w.shape=", w_shape));
}

// Kernels read a bias and a per-feature weight scale as N values at unit
// stride, through no strides of their own.
[[noreturn]] void refuse_feature_vector(const char* name, const py::object& n) {
  raise(PyExc_ValueError, "%s must be a contiguous tensor of %S elements", name, n.ptr());
}

bool holds(const py::object& tensor, const py::object& n) { return eq(call_method(tensor, "numel"), n); }

// The bias as the kernels read it. torch.nn.Linear takes N values in any layout
// (a loader may slice a bias out of a packed tensor), so a strided one is copied.
py::object bias_values(const py::object& b, const py::object& n) {
  if (b.is_none()) return b;
  if (!holds(b, n)) refuse_feature_vector("b", n);
  return call_method(b, "contiguous");
}

// A per-feature weight scale is the FP8 layer's own buffer, which loading fills
// in place, so one that is not N contiguous values is refused.
void require_weight_scale_values(const py::object& w_s, const py::object& weight_per_tensor,
                                 const py::object& n) {
  if (!truthy(weight_per_tensor)) {
    if (!holds(w_s, n) || !truthy(call_method(w_s, "is_contiguous"))) refuse_feature_vector("w_s", n);
    return;
  }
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


// ACC_TYPE of the 16-bit GEMMs: from w's dtype and the reduction switch, read on each call.
py::object accumulator_type(Frame& f, const py::object& w) {
  const py::object w_dtype = attr(w, "dtype");
  return call(f.g("acc_type"), w_dtype, "allow_low_precision"_a = call(f.g("enabled_matmul_fp16_reduction")));
}

// A tensor's row and column strides as a kernel reads it, or zeros without one.
struct Rows {
  py::object tensor;
  py::object stride_m = py::int_(0), stride_n = py::int_(0);
};

Rows strided_rows(const py::object& tensor) {
  if (tensor.is_none()) return {py::none()};
  const Strides strides(tensor);
  return {tensor, strides[-2], strides[-1]};
}

// A LoRA term in the result's shape: one with as many elements reshaped to it,
// any other broadcast to it as `out += lora_states` takes it (an expanded view,
// stride 0 where it is shared).
py::object expanded_lora(const py::object& lora_states, const py::object& out_shape) {
  if (lora_states.is_none()) return py::none();
  Py_ssize_t elements = 1;
  for (py::handle size : out_shape) elements *= as_size(size);
  const bool whole = as_size(call_method(lora_states, "numel")) == elements;
  return call_method(lora_states, whole ? "reshape" : "expand", spread(out_shape));
}

// The LoRA term as the rows of the result (`rows_shape`): a view where the
// strides allow, else a copy.
Rows lora_rows(const py::object& lora_states, const py::object& out_shape, const py::object& rows_shape) {
  const py::object expanded = expanded_lora(lora_states, out_shape);
  return strided_rows(expanded.is_none() ? expanded : call_method(expanded, "reshape", spread(rows_shape)));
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

// The batch layout of a gated linear operator: the rows of x (batched on its
// first axis when it has three or more), the multiplier s (one row of N per
// batch entry, or one for all) and the residual r (a residual of x's rank
// carries its own batch, any other is the rows of x's), broadcast to the
// result's batch.
struct GatedBatch {
  bool batched;
  Py_ssize_t x_batches, r_batches;
  Py_ssize_t rows_per_entry;  // rows of x in one batch entry
  BatchRows multiplier;
  BatchBroadcast broadcast;
  Py_ssize_t batches;
  py::object out_shape;  // x's leading sizes, the batch broadcast, then N

  // The batch stride of an operand of `operand_batches` entries: 0 where it is shared.
  py::object step(Py_ssize_t operand_batches, const py::object& stride) const {
    return broadcast.step(operand_batches, stride);
  }
};

GatedBatch gated_batch(const char* op, const py::object& x_shape, const py::object& s, const py::object& r,
                       const py::object& n) {
  const Py_ssize_t rank = py::len(x_shape);
  const bool batched = rank >= 3;
  const Py_ssize_t x_batches = batched ? as_size(item(x_shape, 0)) : 1;
  const py::object r_shape = r.is_none() ? py::object(py::none()) : shape_of(r);
  const bool own_batch = batched && !r.is_none() && py::len(r_shape) == rank;
  const Py_ssize_t r_batches = own_batch ? as_size(item(r_shape, 0)) : x_batches;
  const BatchRows multiplier = batch_rows(op, "s", s, batched, n);
  BatchBroadcast batch(op, "x", x_shape, x_batches);
  if (multiplier.batches != 1) batch.take("s", shape_of(s), multiplier.batches);
  if (own_batch) batch.take("r", r_shape, r_batches);
  Py_ssize_t rows_per_entry = 1;
  for (Py_ssize_t axis = batched ? 1 : 0; axis + 1 < rank; ++axis) rows_per_entry *= as_size(item(x_shape, axis));
  py::object out_shape = out_shape_of(x_shape, n);
  if (batch.expands(x_batches))
    out_shape = add(py::make_tuple(batch.batches()), as_tuple(slice(out_shape, 1, PY_SSIZE_T_MAX)));
  return {batched, x_batches, r_batches, rows_per_entry, multiplier, batch, batch.batches(), out_shape};
}

// The residual as (batches, rows, N) with its own batch: a view where the
// strides allow, else a copy.
py::object residual_batches(const GatedBatch& batch, const py::object& r, const py::object& n) {
  return r.is_none() ? py::none() : call_method(r, "reshape", batch.r_batches, batch.rows_per_entry, n);
}

// The multiplier of fuse_linear_mul_residual as its kernel reads it: one row
// of N values for every `rows_per_batch` consecutive rows of the result, rows
// `stride_b` apart.
struct Multiplier {
  py::object tensor;
  py::object rows_per_batch = py::int_(1), stride_b = py::int_(0), stride_n = py::int_(0);
};

Multiplier multiplier_rows(const GatedBatch& batch, const py::object& m) {
  const BatchRows& s = batch.multiplier;
  if (s.rows.is_none()) return {py::none()};
  const Strides strides(s.rows);
  if (s.batches == 1) return {s.rows, py::int_(1), py::int_(0), strides[1]};  // one row for every row
  // An empty batch has no rows to index; any positive count serves it.
  const py::object rows_per_batch = eq(m, py::int_(0)) ? py::int_(1) : floordiv(m, py::int_(batch.batches));
  return {s.rows, rows_per_batch, strides[0], strides[1]};
}

// The rows of x for a result of `batch.batches` entries: a batch-1 x is copied
// out to every entry where the result has more.
py::object x_rows(const GatedBatch& batch, const py::object& x, const py::object& k) {
  if (batch.batches == batch.x_batches) return as_rows(x, k);
  const py::object expanded = call_method(x, "expand", leading_sizes_and(batch.out_shape, {k}));
  return as_rows(expanded, k);
}

}  // namespace

py::object fuse_linear_mul_residual(Frame& f) {
  const py::object x = f["x"];
  const py::object w = f["w"], s = f["s"], r = f["r"];

  const py::object x_shape = shape_of(x), w_shape = shape_of(w);
  const py::object k = item(x_shape, -1);
  QV_REQUIRE_MSG(eq(k, item(w_shape, 1)), incompatible("x.shape=", shape_of(as_rows(x, k)), "w.shape=", w_shape));
  const py::object n = item(w_shape, 0);
  const py::object b = bias_values(f["b"], n);
  const GatedBatch batch = gated_batch("fuse_linear_mul_residual", x_shape, s, r, n);
  const py::object rows = x_rows(batch, x, k);
  const py::object m = item(shape_of(rows), 0);
  const py::object m_for_tune = tuning_size(f, m);
  py::object residual = residual_batches(batch, r, n);
  if (!residual.is_none()) {
    if (batch.r_batches != batch.batches) residual = call_method(residual, "expand", batch.batches, -1, -1);
    residual = as_rows(residual, n);
  }
  const Multiplier multiplier = multiplier_rows(batch, m);
  const py::object c = empty_of_shape(f, py::make_tuple(m, n), x);
  const Rows lora = lora_rows(f["lora_states"], batch.out_shape, py::make_tuple(m, n));

  static const auto grid_sig = grid_signature("fuse_linear_mul_residual.<locals>.<lambda>",
                                              "quorvel.nn.functional.fuse_linear_mul_residual.lambda", 10);
  const py::object grid = f.make_closure(grid_sig, tiles_grid, {m, n});
  py::object launcher = f.g("_quorvel_fuse_linear_mul_residual_kernel")[grid];
  const Strides x_strides(rows), w_strides(w), c_strides(c), r_strides = Strides::optional(residual);
  const Arguments args{rows, w, b, lora.tensor, multiplier.tensor, residual, c, m_for_tune, m, n, k,
                       multiplier.rows_per_batch, multiplier.stride_b, multiplier.stride_n, x_strides[0],
                       x_strides[1], w_strides[1], w_strides[0], lora.stride_m, lora.stride_n,
                       r_strides[0], r_strides[1], c_strides[0], c_strides[1]};
  Keywords meta;
  meta["HAS_BIAS"] = py::bool_(!b.is_none());
  meta["ACC_TYPE"] = accumulator_type(f, w);
  call(launcher, args, meta);
  return call_method(c, "view", spread(batch.out_shape));
}

py::object act_matmul_and_act(Frame& f) {
  const py::object w = f["w"];

  const py::object w_shape = shape_of(w);
  const py::object x_shape = shape_of(f["x"]);
  const py::object x = as_rows(f["x"], item(x_shape, -1));
  const py::object rows_shape = shape_of(x);
  QV_REQUIRE_MSG(eq(item(rows_shape, 1), item(w_shape, 1)), incompatible("", rows_shape, "", w_shape));
  auto sizes = unpack(rows_shape, 2);
  const py::object &m = sizes[0], &k = sizes[1];
  const py::object m_for_tune = tuning_size(f, m);
  const py::object n = item(w_shape, 0);
  const py::object b = bias_values(f["b"], n);
  const Rows lora = lora_rows(f["lora_states"], out_shape_of(x_shape, n), py::make_tuple(m, n));
  const py::object c = empty_of_shape(f, py::make_tuple(m, n), x);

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
  const py::object s = f["s"], r = f["r"];
  const py::object lora_states = f["lora_states"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];

  assert_fp8_weight(f, w);
  const py::object w_shape = shape_of(w);
  require_weight_scale(w_s, w_shape, weight_per_tensor);
  auto weight_sizes = unpack(w_shape, 2);
  const py::object n = weight_sizes[0];
  if (!fp8_fused_path(f, weight_sizes[1])) {
    return call(f.g("_quant_fp8_linear_mul_residual"), x, w, w_s, b, s, r, "lora_states"_a = lora_states,
                "act_per_tensor"_a = act_per_tensor, "weight_per_tensor"_a = weight_per_tensor);
  }

  const py::object quant_type = quant_type_for(f, act_per_tensor);
  auto quantized =
      unpack(call(f.g("fp8_quantize"), x, "fp8_dtype"_a = attr(w, "dtype"), "quant_type"_a = quant_type), 2);
  py::object fp8_x = quantized[0];
  const py::object x_scale = quantized[1];
  const py::object fp8_x_shape = shape_of(fp8_x);
  const Batched rows = batched_rows(fp8_x, fp8_x_shape);
  QV_REQUIRE_MSG(eq(item(fp8_x_shape, -1), item(w_shape, -1)),
                 incompatible("x.shape=", shape_of(x), "w.shape=", w_shape));
  const py::object bias = bias_values(b, n);
  require_weight_scale_values(w_s, weight_per_tensor, n);
  const GatedBatch batch = gated_batch("fuse_quant_fp8_linear_mul_residual", shape_of(x), s, r, n);
  // A batch-1 x serves every entry of the result through a batch stride of 0.
  if (batch.batches != batch.x_batches) fp8_x = call_method(fp8_x, "expand", batch.batches, -1, -1);
  const py::object m_for_tune = tuning_size(f, rows.m);
  const py::object residual = residual_batches(batch, r, n);
  const py::object multiplier = batch.multiplier.rows;
  const py::object lora = expanded_lora(lora_states, batch.out_shape);
  const py::object stride_lb = rows.three_d ? stride_or_zero(lora, 0) : py::int_(0);
  const py::object stride_xsb = (!truthy(act_per_tensor) && rows.three_d)
                                    ? batch.step(batch.x_batches, stride(x_scale, 0))
                                    : py::int_(0);
  const py::object out = empty_of_shape(f, batch.out_shape, x);
  const Strides out_strides(out), x_strides(fp8_x), w_strides(w);
  const Strides s_strides = Strides::optional(multiplier), r_strides = Strides::optional(residual);
  const py::object stride_yb = rows.three_d ? out_strides[0] : py::int_(0);

  static const auto grid_sig =
      grid_signature("fuse_quant_fp8_linear_mul_residual.<locals>.<lambda>",
                     "quorvel.nn.functional.fuse_quant_fp8_linear_mul_residual.lambda", 20);
  const py::object grid = f.make_closure(grid_sig, batched_tiles_grid, {rows.m, n, py::int_(batch.batches)});
  py::object launcher = f.g("_quorvel_fuse_quant_fp8_linear_mul_residual_kernel")[grid];
  const Arguments args{fp8_x, x_scale, w, w_s, bias, lora, multiplier, residual, out,
                       m_for_tune, rows.m, n, rows.k, stride_xsb,
                       batch.step(batch.multiplier.batches, s_strides[0]), s_strides[1],
                       rows.three_d ? x_strides[0] : py::int_(0), x_strides[-2], x_strides[-1], w_strides[-1],
                       w_strides[-2], stride_lb, stride_or_zero(lora, -2), stride_or_zero(lora, -1),
                       batch.step(batch.r_batches, r_strides[0]), r_strides[1], r_strides[2], stride_yb,
                       out_strides[-2], out_strides[-1]};
  Keywords meta;
  meta["HAS_BIAS"] = py::bool_(!bias.is_none());
  meta["ACT_PER_TENSOR"] = act_per_tensor;
  meta["WEIGHT_PER_TENSOR"] = weight_per_tensor;
  call(launcher, args, meta);
  return out;
}

namespace {

// Sizes of the scaled-matmul fallback's product (x's rows: Bx, M, N) and of
// its result (B, M, N), or (M, N) with both batches 1.
struct FallbackShape {
  GatedBatch batch;
  py::object product_shape, m, n;
  bool three_d;

  // The batch stride of the product, and of anything laid out by x's rows (a per-token scale).
  py::object x_batch_stride(const py::object& tensor) const {
    return three_d ? batch.step(batch.x_batches, stride(tensor, 0)) : py::int_(0);
  }
  py::object out_batch_stride(const py::object& tensor) const { return three_d ? stride(tensor, 0) : py::int_(0); }
};

FallbackShape fallback_shape(const py::object& x, const py::object& w, const py::object& s, const py::object& r) {
  const py::object n = item(shape_of(w), 0);
  const py::object x_shape = shape_of(x);
  GatedBatch batch = gated_batch("fuse_quant_fp8_linear_mul_residual", x_shape, s, r, n);
  const py::object product_shape = out_shape_of(x_shape, n);
  const bool three_d = py::len(product_shape) == 3;
  auto sizes = unpack(product_shape, three_d ? 3 : 2);
  return {std::move(batch), product_shape, sizes[sizes.size() - 2], n, three_d};
}

// The epilogue's operands as it reads them: the multiplier as (B, N), the
// residual as (B, M, N), each with batch stride 0 where one entry serves all.
struct EpilogueOperands {
  py::object s, stride_sb, stride_sn, r, stride_rb, stride_rm, stride_rn;
};

EpilogueOperands epilogue_operands(const FallbackShape& shape, const py::object& r) {
  const GatedBatch& batch = shape.batch;
  const py::object s = batch.multiplier.rows;
  const py::object residual = residual_batches(batch, r, shape.n);
  const Strides s_strides = Strides::optional(s), r_strides = Strides::optional(residual);
  return {s, batch.step(batch.multiplier.batches, s_strides[0]), s_strides[1], residual,
          batch.step(batch.r_batches, r_strides[0]), r_strides[1], r_strides[2]};
}

// Both scales per tensor: the scaled matmul applies them and the bias, the LoRA
// term is added into its product, and the epilogue applies multiplier and residual.
py::object per_tensor_fallback(Frame& f, const FallbackShape& shape, const py::object& fp8_x,
                               const py::object& x_scale, const py::object& r) {
  const py::object x = f["x"], lora_states = f["lora_states"];
  const GatedBatch& batch = shape.batch;
  py::object mm_out = per_tensor_scaled_mm(f, fp8_x, f["w"], f["w_s"], f["b"], x_scale, x);
  mm_out = call_method(mm_out, "view", shape.product_shape);
  // The LoRA term broadcast over the product: it may carry the result's batch.
  if (!lora_states.is_none()) mm_out = add(mm_out, expanded_lora(lora_states, batch.out_shape));
  const bool product_batches = eq(item(shape_of(mm_out), 0), py::int_(batch.batches));
  const py::object mm_batch_stride = !shape.three_d ? py::object(py::int_(0))
                                     : product_batches ? stride(mm_out, 0) : shape.x_batch_stride(mm_out);
  const py::object out = empty_of_shape(f, batch.out_shape, x);
  const EpilogueOperands operands = epilogue_operands(shape, r);
  const RowLaunch launch = row_launch(f, shape.n);
  py::object launcher =
      f.g("_quorvel_fuse_mul_bias_scale_residual_2d_or_3d")[py::make_tuple(shape.m, py::int_(batch.batches))];
  const py::object none = py::none();
  const Arguments args{mm_out, none, none, none, operands.s, operands.r, out, shape.n, py::int_(0),
                       operands.stride_sb, operands.stride_sn, mm_batch_stride, stride(mm_out, -2),
                       stride(mm_out, -1), operands.stride_rb, operands.stride_rm, operands.stride_rn,
                       shape.out_batch_stride(out), stride(out, -2), stride(out, -1)};
  call(launcher, args, {"HAS_BIAS"_a = false, "ACT_PER_TENSOR"_a = f["act_per_tensor"],
                        "WEIGHT_PER_TENSOR"_a = f["weight_per_tensor"], "BLOCK_SIZE"_a = launch.block_size,
           "num_warps"_a = launch.num_warps, "ACTIVATION_METHOD"_a = attr(f.g("ActivationType"), "IDENTITY")});
  return out;
}

// Any other scales: the raw product, then one epilogue pass for both scales,
// bias, LoRA term, multiplier and residual.
py::object unit_scale_fallback(Frame& f, const FallbackShape& shape, const py::object& fp8_x,
                               const py::object& x_scale, const py::object& r) {
  const py::object x = f["x"], w_s = f["w_s"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];
  const GatedBatch& batch = shape.batch;
  const py::object b = bias_values(f["b"], shape.n);
  require_weight_scale_values(w_s, weight_per_tensor, shape.n);
  const py::object mm_out = call_method(unit_scaled_mm(f, fp8_x, f["w"], x), "view", shape.product_shape);
  const py::object out = empty_of_shape(f, batch.out_shape, x);
  const py::object lora = expanded_lora(f["lora_states"], batch.out_shape);
  const py::object stride_lb = shape.three_d ? stride_or_zero(lora, 0) : py::int_(0);
  const py::object stride_xsb = truthy(act_per_tensor) ? py::int_(0) : shape.x_batch_stride(x_scale);
  const EpilogueOperands operands = epilogue_operands(shape, r);
  const RowLaunch launch = row_launch(f, shape.n);
  py::object launcher =
      f.g("_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d")[py::make_tuple(shape.m, py::int_(batch.batches))];
  const Arguments args{mm_out, x_scale, w_s, b, lora, operands.s, operands.r, out, shape.n, stride_xsb,
                       operands.stride_sb, operands.stride_sn, shape.x_batch_stride(mm_out),
                       stride(mm_out, -2), stride(mm_out, -1), stride_lb, stride_or_zero(lora, -2),
                       stride_or_zero(lora, -1), operands.stride_rb, operands.stride_rm, operands.stride_rn,
                       shape.out_batch_stride(out), stride(out, -2), stride(out, -1)};
  call(launcher, args, {"HAS_BIAS"_a = !b.is_none(), "ACT_PER_TENSOR"_a = act_per_tensor,
                        "WEIGHT_PER_TENSOR"_a = weight_per_tensor, "BLOCK_SIZE"_a = launch.block_size,
           "num_warps"_a = launch.num_warps, "ACTIVATION_METHOD"_a = attr(f.g("ActivationType"), "IDENTITY")});
  return out;
}

}  // namespace

py::object quant_fp8_linear_mul_residual(Frame& f) {
  const py::object w = f["w"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];

  const FallbackShape shape = fallback_shape(f["x"], w, f["s"], f["r"]);
  const py::object k = item(shape_of(w), 1);
  const py::object quant_type = quant_type_for(f, act_per_tensor);
  const py::object x = call_method(f["x"], "contiguous");
  auto quantized =
      unpack(call(f.g("fp8_quantize"), x, "fp8_dtype"_a = attr(w, "dtype"), "quant_type"_a = quant_type), 2);
  const py::object fp8_x = call_method(quantized[0], "view", -1, k);
  const py::object x_scale = quantized[1];
  QV_REQUIRE_MSG(eq(item(shape_of(x), -1), item(shape_of(w), -1)),
                 incompatible("x.shape=", shape_of(x), "w.shape=", shape_of(w)));
  require_weight_scale(f["w_s"], shape_of(w), weight_per_tensor);

  const py::object out = truthy(act_per_tensor) && truthy(weight_per_tensor)
                             ? per_tensor_fallback(f, shape, fp8_x, x_scale, f["r"])
                             : unit_scale_fallback(f, shape, fp8_x, x_scale, f["r"]);
  return as_result(out, shape.batch.out_shape, x);
}

namespace {

// One launch of the FP8 GEMM: product, both scales, bias, LoRA term and post-activation.
py::object fused_fp8_act_matmul(Frame& f, const py::object& fp8_x, const py::object& x_scale,
                                const py::object& out_shape, const py::object& w_shape) {
  const py::object x = f["x"], w = f["w"], w_s = f["w_s"];
  const py::object act_per_tensor = f["act_per_tensor"], weight_per_tensor = f["weight_per_tensor"];
  const py::object n = item(w_shape, 0);
  const Batched rows = batched_rows(fp8_x, shape_of(fp8_x));
  const py::object b = bias_values(f["b"], n);
  require_weight_scale_values(w_s, weight_per_tensor, n);
  const py::object m_for_tune = tuning_size(f, rows.m);
  // Every LoRA stride is read from the term as viewed to the result's shape.
  const py::object lora = expanded_lora(f["lora_states"], out_shape);
  const py::object stride_lb = rows.three_d ? stride_or_zero(lora, 0) : py::int_(0);
  const py::object stride_sb = truthy(act_per_tensor) ? py::int_(0) : stride(x_scale, 0);
  const py::object out = empty_of_shape(f, out_shape, x);
  const Strides out_strides(out), x_strides(fp8_x), w_strides(w);
  const py::object stride_yb = rows.three_d ? out_strides[0] : py::int_(0);

  static const auto grid_sig = grid_signature("quant_fp8_act_matmul_and_act.<locals>.<lambda>",
                                              "quorvel.nn.functional.quant_fp8_act_matmul_and_act.lambda", 50);
  const py::object grid = f.make_closure(grid_sig, batched_tiles_grid, {rows.m, n, rows.batches});
  py::object launcher = f.g("_quorvel_quant_fp8_act_and_matmul_and_act_kernel")[grid];
  const Arguments args{fp8_x, x_scale, w, w_s, b, lora, out, m_for_tune, rows.m, n, rows.k,
                       stride_sb, rows.three_d ? x_strides[0] : py::int_(0), x_strides[-2],
                       x_strides[-1], w_strides[-1], w_strides[-2], stride_lb, stride_or_zero(lora, -2),
                       stride_or_zero(lora, -1), stride_yb, out_strides[-2], out_strides[-1]};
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
py::object per_tensor_act_fallback(Frame& f, const py::object& fp8_x, const py::object& x_scale,
                                   const py::object& out_shape) {
  py::object mm_out = per_tensor_scaled_mm(f, fp8_x, f["w"], f["w_s"], f["b"], x_scale, f["x"]);
  const Rows lora = lora_rows(f["lora_states"], out_shape, shape_of(mm_out));
  if (!lora.tensor.is_none()) call_method(mm_out, "add_", lora.tensor);
  return call(f.g("_ActivationType2TorchMethod")[f["post_act_method"]], mm_out);
}

// Any other scales: the raw product, then a row epilogue for both scales, bias,
// LoRA term and post-activation.
py::object unit_scale_act_fallback(Frame& f, const py::object& fp8_x, const py::object& x_scale,
                                   const py::object& out_shape) {
  const py::object x = f["x"], w_s = f["w_s"];
  const py::object weight_per_tensor = f["weight_per_tensor"];
  const py::object mm_out = unit_scaled_mm(f, fp8_x, f["w"], x);
  auto sizes = unpack(shape_of(mm_out), 2);
  const py::object &m = sizes[0], &n = sizes[1];
  const py::object b = bias_values(f["b"], n);
  require_weight_scale_values(w_s, weight_per_tensor, n);
  const RowLaunch launch = row_launch(f, n);
  const py::object out = empty_of_shape(f, py::make_tuple(m, n), x);
  const Rows lora = lora_rows(f["lora_states"], out_shape, py::make_tuple(m, n));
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
  QV_REQUIRE_MSG(eq(item(x_shape, -1), item(w_shape, 1)), incompatible("", x_shape, "", w_shape));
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
                             ? per_tensor_act_fallback(f, fp8_x, x_scale, out_shape)
                             : unit_scale_act_fallback(f, fp8_x, x_scale, out_shape);
  return call_method(out, "view", spread(out_shape));
}

}  // namespace qv::functional
