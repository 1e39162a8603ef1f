// The modulated norm of the adaptive layer norms and blocks, and the float16
// guards of the blocks' outputs.
#include "nn/replacement/replacement.h"

namespace qv::replacement {

namespace {

// A modulation computed for one conditioning entry serves every batch entry
// of the stream, as broadcasting does in the unfused formula: it is expanded
// (a view, no copy) to the stream's batch.
py::object to_stream_batch(const py::object& modulation, const py::object& x) {
  if (x.attr("dim")().cast<int>() != 3) return modulation;
  const py::object batches = item(x.attr("shape"), 0);
  if (!eq(item(modulation.attr("shape"), 0), py::int_(1)) || eq(batches, py::int_(1))) return modulation;
  py::list sizes;
  sizes.append(batches);
  for (py::handle size : slice(modulation.attr("shape"), 1, PY_SSIZE_T_MAX)) sizes.append(size);
  return modulation.attr("expand")(*sizes);
}

py::object fused_call(Frame& f, const LayerRef& norm, const py::object& x, const py::object& scale,
                      const py::object& shift, const py::dict& kwargs) {
  return f.g("fuse_layer_norm_broadcast_add_mul_residual")(
      x, norm().attr("normalized_shape"), norm().attr("weight"), norm().attr("bias"), norm().attr("eps"), 1,
      to_stream_batch(scale, x), to_stream_batch(shift, x), **kwargs);
}

}  // namespace

bool is_layer_norm(Frame& f, const py::object& norm) {
  return py::isinstance(norm, py::make_tuple(f.g("LayerNorm"), f.g("nn").attr("LayerNorm")));
}

py::object modulated(const py::object& normalized, const py::object& scale, const py::object& shift) {
  return add(mul(normalized, add(py::int_(1), scale)), shift);
}

py::object per_batch_row(const py::object& tensor) {
  return tensor[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())];
}

py::object fused_modulated_norm(Frame& f, const LayerRef& norm, const py::object& x, const py::object& scale,
                                const py::object& shift) {
  return fused_call(f, norm, x, scale, shift, py::dict());
}

py::object fused_modulated_norm_and_norm(Frame& f, const LayerRef& norm, const py::object& x,
                                         const py::object& scale, const py::object& shift) {
  return fused_call(f, norm, x, scale, shift, py::dict("return_norm"_a = true));
}

py::object modulated_norm(Frame& f, const LayerRef& norm, const py::object& x, const py::object& scale,
                          const py::object& shift) {
  if (is_layer_norm(f, norm())) return fused_modulated_norm(f, norm, x, scale, shift);
  return modulated(norm()(x), scale, shift);
}

py::object clip_float16(Frame& f, const py::object& x) {
  if (!eq(x.attr("dtype"), f.g("torch").attr("float16"))) return x;
  return x.attr("clip")(-65504, 65504);
}

py::object repair_float16(Frame& f, const py::object& x) {
  const py::object torch = f.g("torch");
  if (!eq(x.attr("dtype"), torch.attr("float16"))) return x;
  return torch.attr("nan_to_num")(x, "nan"_a = 0.0, "posinf"_a = 65504, "neginf"_a = -65504);
}

}  // namespace qv::replacement
