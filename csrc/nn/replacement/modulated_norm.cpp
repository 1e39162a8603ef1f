// The modulated norm of the adaptive layer norms and blocks, and the float16
// guards of the blocks' outputs.
#include "nn/replacement/replacement.h"

namespace qv::replacement {

namespace {

// The norm's fields are read in the order of the call's arguments, each on a
// fresh read of the norm.
py::object fused_call(Frame& f, const LayerRef& norm, const py::object& x, const py::object& scale,
                      const py::object& shift, const Keywords& keywords) {
  // The operator is looked up by name in the calling module's namespace on every call. It is given
  // x, the norm's shape, weight, bias and eps, the literal 1, then scale and shift, in that order.
  const py::object op = f.g("fuse_layer_norm_broadcast_add_mul_residual");
  const Arguments args{x,
                       attr(norm(), "normalized_shape"),
                       attr(norm(), "weight"),
                       attr(norm(), "bias"),
                       attr(norm(), "eps"),
                       py::int_(1),
                       scale,
                       shift};
  // `keywords` is passed through to the operator unchanged. fused_modulated_norm passes none,
  // while fused_modulated_norm_and_norm passes return_norm=True to get the pair from one launch.
  return call(op, args, keywords);
}

}  // namespace

// Because isinstance is given a tuple, subclasses of either the namespace's LayerNorm or
// nn.LayerNorm also match. Both names are looked up again on each call.
bool is_layer_norm(Frame& f, const py::object& norm) {
  return py::isinstance(norm, py::make_tuple(f.g("LayerNorm"), attr(f.g("nn"), "LayerNorm")));
}

// For example, normalized 2, scale 0.5 and shift 1 give 2 · (1 + 0.5) + 1 = 4. A (B, 1, D) scale
// broadcasts over a (B, N, D) normalized tensor.
py::object modulated(const py::object& normalized, const py::object& scale, const py::object& shift) {
  return add(mul(normalized, add(py::int_(1), scale)), shift);
}

py::object gated_residual(const py::object& stream, const py::object& gate, const py::object& update) {
  // unsqueeze(1) turns a (B, D) gate into (B, 1, D), so one gate row multiplies every token of
  // that batch entry's update.
  return add(stream, mul(call_method(gate, "unsqueeze", 1), update));
}

py::object per_batch_row(const py::object& tensor) {
  // `(slice(None), None)`, made once: the index is immutable.
  static PyObject* const index =
      py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none()).release().ptr();
  // The tuple is released and never freed, so every call indexes with the same object. For
  // example, a (B, D) tensor becomes (B, 1, D).
  return tensor[py::handle(index)];
}

py::object fused_modulated_norm(Frame& f, const LayerRef& norm, const py::object& x, const py::object& scale,
                                const py::object& shift) {
  // A LayerNorm whose weight may not be read into the kernel is called as a module. Its output is
  // then combined with the unfused formula.
  if (!reads_fields(f, norm(), "weight")) return modulated(call(norm(), x), scale, shift);
  return fused_call(f, norm, x, scale, shift, {});
}

py::object fused_modulated_norm_and_norm(Frame& f, const LayerRef& norm, const py::object& x,
                                         const py::object& scale, const py::object& shift) {
  if (!reads_fields(f, norm(), "weight")) {
    const py::object normalized = call(norm(), x);
    // The norm is called once, and its output serves both as the second element and as the input
    // of the modulation. This matches the fused form's (modulated, normalized) pair.
    return py::make_tuple(modulated(normalized, scale, shift), normalized);
  }
  return fused_call(f, norm, x, scale, shift, {"return_norm"_a = true});
}

py::object modulated_norm(Frame& f, const LayerRef& norm, const py::object& x, const py::object& scale,
                          const py::object& shift) {
  // Only a LayerNorm type reaches the fused route, and that route can still fall back to calling
  // the norm.
  if (is_layer_norm(f, norm())) return fused_modulated_norm(f, norm, x, scale, shift);
  return modulated(call(norm(), x), scale, shift);
}

py::object clip_float16(Frame& f, const py::object& x) {
  // Tensors of any dtype other than float16 are returned as they are.
  if (!eq(attr(x, "dtype"), attr(f.g("torch"), "float16"))) return x;
  // ±65504 is the largest finite float16. Larger magnitudes, infinities included, are clamped to
  // it, while NaN is left unchanged.
  return call_method(x, "clip", -65504, 65504);
}

py::object repair_float16(Frame& f, const py::object& x) {
  const py::object torch = f.g("torch");
  if (!eq(attr(x, "dtype"), attr(torch, "float16"))) return x;
  // Unlike clip_float16, this leaves finite values untouched. Only NaN becomes 0 and infinities
  // become ±65504.
  return call(attr(torch, "nan_to_num"), x, "nan"_a = 0.0, "posinf"_a = 65504, "neginf"_a = -65504);
}

}  // namespace qv::replacement
