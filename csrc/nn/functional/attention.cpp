// Fused attention operators: scaled-dot-product attention as one launch of an
// autotuned flash-attention kernel, in 16-bit precision or with the query and
// key quantized to FP8 (one scale per tensor, one per token, or a plain cast).
//
// The kernels take Z and H from the query, the lengths from the query and key
// and the head size from HEAD_DIM; before the launch the operators refuse
// operands that the kernels would address past their ends.
#include <cmath>
#include <memory>

#include "nn/functional/functional.h"

namespace qv::functional {

namespace {

// The shapes of q, k and v, each read once.
struct Shapes {
  explicit Shapes(const py::object& q, const py::object& k, const py::object& v)
      : q(attr(q, "shape")), k(attr(k, "shape")), v(attr(v, "shape")) {}

  py::object q, k, v;
};

// Equal head sizes, and one that the kernels are built for. Returns the key's.
py::object checked_head_dim(const Shapes& shapes) {
  const py::object head_dim_q = item(shapes.q, -1);
  const py::object head_dim_k = item(shapes.k, -1);
  const py::object head_dim_v = item(shapes.v, -1);
  QV_ASSERT(eq(head_dim_q, head_dim_k) && eq(head_dim_k, head_dim_v));
  QV_ASSERT(eq(head_dim_k, py::int_(16)) || eq(head_dim_k, py::int_(32)) || eq(head_dim_k, py::int_(64)) ||
            eq(head_dim_k, py::int_(128)) || eq(head_dim_k, py::int_(256)));
  return head_dim_k;
}

py::object attention_stage(const py::object& causal) { return py::int_(truthy(causal) ? 3 : 1); }

// The caller's scale, or 1.0 / (q.shape[-1] ** 0.5).
py::object softmax_scale(const py::object& sm_scale, const py::object& q_shape) {
  if (!sm_scale.is_none()) return sm_scale;
  const double head_dim = to_float(item(q_shape, -1)).cast<double>();
  return truediv(py::float_(1.0), py::float_(std::pow(head_dim, 0.5)));
}

struct Lengths {
  py::object n_ctx, seqlen_k, n_ctx_for_tune;
};

Lengths attention_lengths(Frame& f, const Shapes& shapes) {
  py::object n_ctx = item(shapes.q, 2);
  py::object seqlen_k = item(shapes.k, 2);
  py::object n_ctx_for_tune = tuning_size(f, n_ctx);
  return {n_ctx, seqlen_k, n_ctx_for_tune};
}

py::object size_of(const py::object& tensor, Py_ssize_t axis) { return item(attr(tensor, "shape"), axis); }

// grid(args): query blocks of BLOCK_M, one program per (batch, head).
py::object query_blocks_grid(Frame& f) {
  const py::object& q = f.cell(0);
  py::object cdiv = attr(f.g("triton"), "cdiv");
  py::object n_ctx = size_of(q, 2);
  py::object blocks = call(cdiv, n_ctx, f[0][interned("BLOCK_M")]);
  py::object batch = size_of(q, 0);
  return py::make_tuple(blocks, mul(batch, size_of(q, 1)), 1);
}

const auto kAttentionGrid = std::make_shared<const Signature>(
    Signature{"<lambda>", {arg("args")}, "", 301, "triton_fused_attention_fwd.<locals>.<lambda>",
              "quorvel.nn.functional.triton_fused_attention_fwd.lambda"});
const auto kFp8AttentionGrid = std::make_shared<const Signature>(
    Signature{"<lambda>", {arg("args")}, "", 311, "triton_fp8_fused_attention_fwd.<locals>.<lambda>",
              "quorvel.nn.functional.triton_fp8_fused_attention_fwd.lambda"});

py::object accumulation_type(Frame& f, const py::object& operand) {
  py::object dtype = attr(operand, "dtype");
  py::object allow_low_precision = call(f.g("enabled_fuse_attention_fp16_reduction"));
  return call(f.g("acc_type"), dtype, "allow_low_precision"_a = allow_low_precision);
}

// HEAD_DIM, STAGE, then ACC_TYPE from `q` and QK_ACC_TYPE from the query the kernel reads.
Keywords attention_meta(Frame& f, const py::object& head_dim, const py::object& stage, const py::object& q,
                        const py::object& kernel_q) {
  Keywords meta;
  meta["HEAD_DIM"] = head_dim;
  meta["STAGE"] = stage;
  meta["ACC_TYPE"] = accumulation_type(f, q);
  meta["QK_ACC_TYPE"] = accumulation_type(f, kernel_q);
  return meta;
}

void append_sizes(Arguments& args, const py::object& kernel_q_shape, const Lengths& lengths) {
  for (const py::object& size : {item(kernel_q_shape, 0), item(kernel_q_shape, 1), lengths.n_ctx_for_tune,
                                 lengths.n_ctx, lengths.seqlen_k})
    args.append(size);
}

// q of (Z, H, N_CTX, D), k and v of (Z, H, SEQLEN_K, D).
void check_operands(const char* op, const Shapes& shapes) {
  const py::tuple qs = as_tuple(shapes.q), ks = as_tuple(shapes.k), vs = as_tuple(shapes.v);
  const bool fits = qs.size() == 4 && ks.size() == 4 && vs.size() == 4 && eq(ks[0], qs[0]) && eq(ks[1], qs[1]) &&
                    eq(vs[0], ks[0]) && eq(vs[1], ks[1]) && eq(vs[2], ks[2]) && eq(ks[3], qs[3]) && eq(vs[3], qs[3]);
  if (!fits)
    raise(PyExc_ValueError,
          "%s: expected q of shape (Z, H, N_CTX, D) and k, v of shape (Z, H, SEQLEN_K, D), got %S, %S and %S", op,
          qs.ptr(), ks.ptr(), vs.ptr());
}

const char* const kFp8Op = "triton_fp8_fused_attention_fwd";

struct Quantized {
  py::object values, scale;
};

Quantized quantize(Frame& f, const py::object& x, const py::object& quant_type) {
  py::object fp8_quantize = f.g("fp8_quantize");
  py::object fp8_dtype = attr(f.g("torch"), "float8_e4m3fn");
  const auto result = unpack(call(fp8_quantize, x, "fp8_dtype"_a = fp8_dtype, "quant_type"_a = quant_type), 2);
  return {result[0], result[1]};
}

enum class ScaleMode { PerTensor, PerToken, None };

// A quantized operand has the shape of its source, and the scales that its
// kernel reads cover it: one value per tensor, or one per (batch, head,
// position). A plain cast's scale is never read.
void check_quantized(const py::object& source_shape, const Quantized& quantized, ScaleMode mode) {
  const py::object values_shape = attr(quantized.values, "shape");
  if (!eq(values_shape, source_shape))
    raise(PyExc_ValueError, "%s: fp8_quantize must keep the shape %S, got %S", kFp8Op, as_tuple(source_shape).ptr(),
          as_tuple(values_shape).ptr());
  if (mode == ScaleMode::PerTensor && as_size(call_method(quantized.scale, "numel")) < 1)
    raise(PyExc_ValueError, "%s: a per-tensor scale must hold a value, got the shape %S", kFp8Op,
          sizes_of(quantized.scale).ptr());
  if (mode == ScaleMode::PerToken) {
    const py::tuple rows = slice(as_tuple(source_shape), 0, 3), scale_shape = sizes_of(quantized.scale);
    if (!eq(slice(scale_shape, 0, 3), rows))
      raise(PyExc_ValueError, "%s: a per-token scale must have the shape %S, got %S", kFp8Op, rows.ptr(),
            scale_shape.ptr());
  }
}

struct Fp8Kernel {
  const char* name;
  ScaleMode scales;
};

Fp8Kernel choose_fp8_kernel(Frame& f, const py::object& quant_type) {
  if (eq(quant_type, attr(f.g("QuantType"), "PER_TENSOR")))
    return {"_quorvel_per_tensor_fp8_quant_fuse_attn_kernel", ScaleMode::PerTensor};
  if (eq(quant_type, attr(f.g("QuantType"), "PER_TOKEN")))
    return {"_quorvel_per_token_fp8_quant_fuse_attn_kernel", ScaleMode::PerToken};
  if (eq(quant_type, attr(f.g("QuantType"), "CAST"))) return {"_quorvel_fuse_attn_kernel", ScaleMode::None};
  raise(PyExc_ValueError, "quant_type=%R is invaild value!", quant_type.ptr());
}

}  // namespace

py::object triton_fused_attention_fwd(Frame& f) {
  const py::object q = f["q"], k = f["k"], v = f["v"];

  const Shapes shapes(q, k, v);
  const py::object head_dim = checked_head_dim(shapes);
  const py::object o = call_method(f.g("torch"), "empty_like", q);
  const py::object stage = attention_stage(f["causal"]);
  const py::object sm_scale = softmax_scale(f["sm_scale"], shapes.q);
  const Lengths lengths = attention_lengths(f, shapes);
  const py::object grid = f.make_closure(kAttentionGrid, query_blocks_grid, {q});

  py::object launcher = f.g("_quorvel_fuse_attn_kernel")[grid];
  Arguments args;
  for (const py::object& arg : {q, k, v, sm_scale, o}) args.append(arg);
  for (const py::object& tensor : {q, k, v, o}) append_strides(args, tensor, 4);
  append_sizes(args, shapes.q, lengths);
  const Keywords meta = attention_meta(f, head_dim, stage, q, q);

  check_operands("triton_fused_attention_fwd", shapes);
  call(launcher, args, meta);
  return o;
}

py::object triton_fp8_fused_attention_fwd(Frame& f) {
  const py::object q = f["q"], k = f["k"], v = f["v"], quant_type = f["quant_type"];

  const Shapes shapes(q, k, v);
  const py::object head_dim = checked_head_dim(shapes);
  const py::object o = call_method(f.g("torch"), "empty_like", q);
  const py::object stage = attention_stage(f["causal"]);
  const Quantized fp8_q = quantize(f, q, quant_type);
  const Quantized fp8_k = quantize(f, k, quant_type);
  const py::object sm_scale = softmax_scale(f["sm_scale"], shapes.q);
  const Lengths lengths = attention_lengths(f, shapes);
  const py::object grid = f.make_closure(kFp8AttentionGrid, query_blocks_grid, {q});
  const Fp8Kernel kernel = choose_fp8_kernel(f, quant_type);

  py::object launcher = f.g(kernel.name)[grid];
  Arguments args;
  args.append(fp8_q.values);
  args.append(fp8_k.values);
  args.append(v);
  if (kernel.scales != ScaleMode::None) {
    args.append(fp8_q.scale);
    args.append(fp8_k.scale);
  }
  args.append(sm_scale);
  args.append(o);
  for (const py::object& tensor : {fp8_q.values, fp8_k.values, v, o}) append_strides(args, tensor, 4);
  if (kernel.scales == ScaleMode::PerToken) {
    append_strides(args, fp8_q.scale, 3);
    append_strides(args, fp8_k.scale, 3);
  }
  append_sizes(args, attr(fp8_q.values, "shape"), lengths);
  const Keywords meta = attention_meta(f, head_dim, stage, q, fp8_q.values);

  check_operands(kFp8Op, shapes);
  check_quantized(shapes.q, fp8_q, kernel.scales);
  check_quantized(shapes.k, fp8_k, kernel.scales);
  call(launcher, args, meta);
  return o;
}

}  // namespace qv::functional
