// Fused normalization operators: layer and RMS norm with a residual, the 4-D
// RMS norm, layer norm with per-batch modulation, and scale with residual.
// Each launches one row kernel: the whole row in a block, one program per row
// (the 4-D norm: per few rows).
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "nn/functional/functional.h"

namespace qv::functional {

namespace {

using namespace pybind11::literals;

// `eps` and `shift` as the kernels take them: a float, or an object with a float or
// index conversion. Unlike float(), a string is refused with TypeError.
py::object as_double(const py::object& value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return py::float_(number);
}

py::object empty_like_shape(Frame& f, const py::object& like) {
  return empty_of_shape(f, call_method(like, "size"), like);
}

// `shape` with its first size replaced by `first`.
py::object leading_and(const py::object& first, const py::object& shape) {
  return add(py::make_tuple(first), as_tuple(slice(shape, 1, PY_SSIZE_T_MAX)));
}

// Whether `n` is the product of the last few sizes of `shape` (of all of them
// for a zero-dimensional shape): rows of n values never straddle them.
bool spans_trailing_sizes(const py::tuple& shape, const py::object& n) {
  if (shape.empty()) return eq(n, py::int_(1));
  py::object product = py::int_(1);
  for (Py_ssize_t axis = PyTuple_GET_SIZE(shape.ptr()) - 1; axis >= 0; --axis) {
    product = mul(product, shape[axis]);
    if (eq(product, n)) return true;
  }
  return false;
}

// The row length of a norm: for a list, tuple or torch.Size (which must equal the
// trailing sizes of `input`) the product of its sizes, else the value itself,
// which must be the product of the input's last sizes.
py::object normalized_dim(Frame& f, const py::object& input, const py::object& normalized_shape) {
  py::object torch = f.g("torch");
  const bool is_sequence = PyList_Check(normalized_shape.ptr()) || PyTuple_Check(normalized_shape.ptr()) ||
                           py::isinstance(normalized_shape, attr(torch, "Size"));
  if (!is_sequence) {
    const py::tuple input_sizes = sizes_of(input);
    if (!spans_trailing_sizes(input_sizes, normalized_shape))
      raise(PyExc_ValueError, "normalized_shape %S is not the size of the last axes of input, of shape %S",
            normalized_shape.ptr(), input_sizes.ptr());
    return normalized_shape;
  }
  const auto rank = static_cast<Py_ssize_t>(py::len(normalized_shape));
  QV_REQUIRE(eq(call_method(torch, "Size", normalized_shape), slice(attr(input, "shape"), -rank, PY_SSIZE_T_MAX)));
  return call_method(f.g("math"), "prod", normalized_shape);
}

// Elements from a tensor's first element to its last: the memory a kernel may use through it.
Py_ssize_t memory_span(const py::object& tensor, const Strides& strides) {
  const auto sizes = unpack(attr(tensor, "shape"), py::len(strides.all()));
  Py_ssize_t span = 1;
  for (size_t dim = 0; dim < sizes.size(); ++dim) {
    const Py_ssize_t size = as_size(sizes[dim]);
    if (size == 0) return 0;  // no elements
    span += (size - 1) * strides.size_at(static_cast<int>(dim));
  }
  return span;
}

// Elements from the first to the last that a kernel addresses, given per axis how
// many indices it visits and the stride it steps by.
Py_ssize_t reach(std::initializer_list<std::pair<Py_ssize_t, Py_ssize_t>> extents_and_strides) {
  Py_ssize_t last = 0;
  for (const auto& [extent, step] : extents_and_strides) {
    if (extent == 0) return 0;
    last += (extent - 1) * step;
  }
  return last + 1;
}

// Refuses an operand too small for the rows, so the kernel never reads or writes past it.
void require_elements(const py::object& tensor, const Strides& strides, const char* name, Py_ssize_t needed) {
  if (tensor.is_none()) return;
  const Py_ssize_t held = memory_span(tensor, strides);
  if (held < needed)
    raise(PyExc_ValueError, "%s is too small: the rows need %zd elements, it holds %zd", name, needed, held);
}

// Refuses an operand with more elements than the rows take: the surplus would
// be left unread, or unwritten.
void refuse_surplus(const py::object& tensor, const char* name, Py_ssize_t needed) {
  if (tensor.is_none()) return;
  const Py_ssize_t held = as_size(call_method(tensor, "numel"));
  if (held > needed)
    raise(PyExc_ValueError, "%s is too large: the rows need %zd elements, it holds %zd", name, needed, held);
}

// `weight` or `bias` as the kernels read it: exactly N values at unit stride.
// PyTorch's norms take N values in any layout (a weight sliced out of a packed
// tensor), so a strided one is copied.
py::object row_vector(const py::object& tensor, const char* name, Py_ssize_t n) {
  if (tensor.is_none()) return tensor;
  refuse_surplus(tensor, name, n);
  const py::object values = call_method(tensor, "contiguous");
  require_elements(values, Strides(values), name, n);
  return values;
}

struct Affine {
  py::object weight, bias;
};

// The operator's `weight` and `bias` as the kernels read them.
Affine affine_vectors(Frame& f, Py_ssize_t n) {
  return {row_vector(f["weight"], "weight", n), row_vector(f["bias"], "bias", n)};
}

// `tensor` addressed as rows x columns through its own two strides.
void require_rows(const py::object& rows_view, const Strides& strides, const char* name, Py_ssize_t rows,
                  Py_ssize_t n) {
  require_elements(rows_view, strides, name, reach({{rows, strides.size_at(0)}, {n, strides.size_at(1)}}));
}

}  // namespace

py::object skip_layer_norm(Frame& f) {
  const py::object eps = as_double(f["eps"]);
  const py::object input = f["input"];
  const py::object residual = f["residual"], out = f["out"];
  const py::object return_residual = f["return_residual"];
  py::object torch = f.g("torch");

  const py::object n_dim = normalized_dim(f, input, f["normalized_shape"]);
  const py::object input_shape = attr(input, "shape");
  const py::object x = call_method(input, "reshape", -1, n_dim);
  const py::object y = out.is_none() ? call_method(torch, "empty_like", x) : call_method(out, "view", -1, n_dim);
  const auto sizes = unpack(attr(x, "shape"), 2);
  const py::object &m = sizes[0], &n = sizes[1];
  const RowLaunch launch = row_launch(f, n);

  const bool has_residual = !residual.is_none();
  py::object old_residual = py::none(), new_residual = py::none();
  if (has_residual) {
    QV_REQUIRE_MSG(eq(attr(residual, "shape"), input_shape), py::str("residual shape must match input shape"));
    old_residual = as_rows(residual, n_dim);
    if (truthy(return_residual)) new_residual = call_method(torch, "empty_like", old_residual);
  }

  const Strides y_strides(y), x_strides(x);
  const Strides old_strides = Strides::optional(old_residual), new_strides = Strides::optional(new_residual);
  const Affine affine = affine_vectors(f, as_size(n));
  refuse_surplus(out, "out", as_size(m) * as_size(n));
  require_rows(y, y_strides, "out", as_size(m), as_size(n));
  if (has_residual) require_rows(old_residual, old_strides, "residual", as_size(m), as_size(n));

  py::object kernel = f.g(truthy(f["rms_norm"]) ? "_quorvel_triton_rms_norm_fwd" : "_quorvel_triton_layer_norm_fwd");
  call(kernel[py::make_tuple(m)], y, x, affine.weight, affine.bias, old_residual, new_residual, y_strides[0],
       y_strides[1], x_strides[0], x_strides[1], old_strides[0], old_strides[1], new_strides[0], new_strides[1], n,
       eps, "HAS_WEIGHT"_a = !affine.weight.is_none(), "HAS_BIAS"_a = !affine.bias.is_none(),
       "HAS_RESIDUAL"_a = has_residual, "RETURN_RESIDUAL"_a = return_residual, "BLOCK_SIZE"_a = launch.block_size,
       "num_warps"_a = launch.num_warps);

  py::object result = call_method(y, "reshape", spread(input_shape));
  if (!truthy(return_residual)) return result;
  return py::make_tuple(result, has_residual ? call_method(new_residual, "reshape", spread(input_shape)) : input);
}

// The rows of x, numbered (z, h, m), go to programs ROWS_PER_PROGRAM at a time
// along the grid's first axis, the one without a small limit. Short rows share
// a program, so that each holds a tile of about this many elements.
constexpr Py_ssize_t kRmsNorm4dTileElements = 1024;

py::object triton_rms_norm_4d(Frame& f) {
  const py::object eps = as_double(f["eps"]);
  const py::object x = f["x"];
  const py::object out = f["out"];

  const py::object n_dim = normalized_dim(f, x, f["normalized_shape"]);
  const py::object x_shape = attr(x, "shape");
  QV_REQUIRE(eq(n_dim, item(x_shape, -1)));
  const py::object y = out.is_none() ? empty_like_shape(f, x) : out;
  const auto sizes = unpack(x_shape, 4);
  const py::object &z = sizes[0], &h = sizes[1], &m = sizes[2], &n = sizes[3];
  const RowLaunch launch = row_launch(f, n);

  const Affine affine = affine_vectors(f, as_size(n));
  if (!eq(attr(y, "shape"), x_shape))
    raise(PyExc_ValueError, "out must have the shape of x, %S, not %S", sizes_of(x).ptr(), sizes_of(y).ptr());
  if (as_size(call_method(x, "numel")) == 0) return y;  // nothing to normalize: an empty row gives an empty result

  const Py_ssize_t rows_per_program = std::max<Py_ssize_t>(1, kRmsNorm4dTileElements / as_size(launch.block_size));
  const py::object rows = mul(mul(z, h), m);
  const py::object programs = call_method(f.g("triton"), "cdiv", rows, rows_per_program);
  const Strides y_strides(y), x_strides(x);
  call(f.g("_quorvel_triton_rms_norm_4d_kernel")[py::make_tuple(programs)],
       y, x, affine.weight, affine.bias, z, h, m, n, y_strides[0], y_strides[1], y_strides[2], y_strides[3],
       x_strides[0], x_strides[1], x_strides[2], x_strides[3], eps, "HAS_WEIGHT"_a = !affine.weight.is_none(),
       "HAS_BIAS"_a = !affine.bias.is_none(), "BLOCK_SIZE"_a = launch.block_size,
       "ROWS_PER_PROGRAM"_a = rows_per_program, "num_warps"_a = launch.num_warps);
  return y;
}

// y = layer_norm(x) · (shift + scale) + residual, per batch. A scale or residual
// left at None is left out of the formula. Both hold one row of N values per
// batch entry (or one for all); the result takes the batch they broadcast to,
// a stream of one entry serving every entry of the modulation.
py::object fuse_layer_norm_broadcast_add_mul_residual(Frame& f) {
  static const char* const op = "fuse_layer_norm_broadcast_add_mul_residual";
  const py::object eps = as_double(f["eps"]);
  const py::object shift = as_double(f["shift"]);
  const py::object input = f["input"];
  const py::object out = f["out"];
  const py::object return_norm = f["return_norm"];
  const py::object residual = f["residual"];

  const py::object ndim = attr(input, "ndim");
  const bool batched = eq(ndim, py::int_(3));
  QV_REQUIRE_MSG(eq(ndim, py::int_(2)) || batched,
                 py::str("Only support fuse 2d or 3d layer norm mul residual for now!"));
  const py::object input_shape = attr(input, "shape");
  const py::object b = batched ? item(input_shape, 0) : py::int_(1);
  const py::object n_dim = normalized_dim(f, input, f["normalized_shape"]);
  const py::object x = call_method(input, "reshape", b, -1, n_dim);
  const py::object x_shape = attr(x, "shape");
  const auto sizes = unpack(x_shape, 3);
  const py::object &m = sizes[1], &n = sizes[2];
  const RowLaunch launch = row_launch(f, n);

  if (!residual.is_none())
    QV_REQUIRE_MSG(eq(item(attr(residual, "shape"), -1), item(x_shape, -1)),
                   py::str("residual shape must match input shape"));
  const BatchRows scale = batch_rows(op, "scale", f["scale"], batched, n);
  const BatchRows shifts = batch_rows(op, "residual", residual, batched, n);
  BatchBroadcast batch(op, "input", input_shape, as_size(b));
  if (scale.batches != 1) batch.take("scale", shape_of(f["scale"]), scale.batches);
  if (shifts.batches != 1) batch.take("residual", shape_of(residual), shifts.batches);
  const py::int_ batches(batch.batches());
  const py::object result_shape = batch.expands(as_size(b)) ? leading_and(batches, input_shape) : input_shape;

  const py::object y = out.is_none() ? empty_of_shape(f, py::make_tuple(batches, m, n), x)
                                     : call_method(out, "view", batches, -1, n_dim);
  const py::object norm_out = truthy(return_norm) ? empty_of_shape(f, py::make_tuple(batches, m, n), x) : py::none();

  const Strides y_strides(y), x_strides(x);
  const Strides norm_strides = Strides::optional(norm_out), scale_strides = Strides::optional(scale.rows),
                residual_strides = Strides::optional(shifts.rows);
  const Affine affine = affine_vectors(f, as_size(n));
  refuse_surplus(out, "out", batch.batches() * as_size(m) * as_size(n));
  require_elements(y, y_strides, "out",
                   reach({{batch.batches(), y_strides.size_at(0)}, {as_size(m), y_strides.size_at(1)},
                          {as_size(n), y_strides.size_at(2)}}));

  call(f.g("_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel")[py::make_tuple(m, batches)],
       y, norm_out, x, affine.weight, affine.bias, scale.rows, shifts.rows, shift, y_strides[0], y_strides[1],
       y_strides[2], norm_strides[0], norm_strides[1], norm_strides[2], batch.step(as_size(b), x_strides[0]),
       x_strides[1], x_strides[2], batch.step(scale.batches, scale_strides[0]), scale_strides[1],
       batch.step(shifts.batches, residual_strides[0]), residual_strides[1], n, eps,
       "HAS_WEIGHT"_a = !affine.weight.is_none(), "HAS_BIAS"_a = !affine.bias.is_none(),
       "RETURN_NORM"_a = return_norm, "BLOCK_SIZE"_a = launch.block_size, "num_warps"_a = launch.num_warps);

  py::object result = call_method(y, "view", spread(result_shape));
  if (!truthy(return_norm)) return result;
  return py::make_tuple(result, call_method(norm_out, "view", spread(result_shape)));
}

// out = x · scale + residual, with one scale vector per batch entry (or one
// for all). The batch strides are read from the views the kernel addresses,
// whatever shape the caller gave; the result takes the batch its operands
// broadcast to.
py::object fuse_scale_residual(Frame& f) {
  static const char* const op = "fuse_scale_residual";
  const py::object x = f["x"], scale = f["scale"], residual = f["residual"];

  const py::object rank = call_method(x, "dim");
  const bool batched = eq(rank, py::int_(3));
  if (!batched && !eq(rank, py::int_(2))) raise(PyExc_NotImplementedError, "Only support 2-D or 3-D tensor for now!");
  const py::object x_shape = attr(x, "shape");
  const auto sizes = unpack(x_shape, batched ? 3 : 2);
  const py::object b = batched ? sizes[0] : py::int_(1);
  const py::object &m = sizes[sizes.size() - 2], &n = sizes[sizes.size() - 1];

  const BatchRows s = batch_rows(op, "scale", scale, batched, n);
  // A 3-D residual carries its own batch; any other is the rows of x's.
  const bool own_batch = batched && call_method(residual, "dim").cast<int>() == 3;
  const py::object residual_batches = own_batch ? item(attr(residual, "shape"), 0) : b;
  const py::object r = call_method(residual, "reshape", residual_batches, m, n);
  BatchBroadcast batch(op, "x", x_shape, as_size(b));
  batch.take("scale", shape_of(scale), s.batches);
  batch.take("residual", shape_of(residual), as_size(residual_batches));
  const py::int_ batches(batch.batches());
  const py::object out = empty_of_shape(f, batched ? leading_and(batches, x_shape) : x_shape, x);

  const Strides s_strides(s.rows), x_strides(x), r_strides(r), out_strides(out);
  auto batch_stride = [&](Py_ssize_t operand_batches, const Strides& strides) {
    return batched ? batch.step(operand_batches, strides[0]) : py::int_(0);
  };
  const RowLaunch launch = row_launch(f, n);

  call(f.g("_quorvel_fuse_mul_bias_scale_residual_2d_or_3d")[py::make_tuple(m, batches)],
       x, py::none(), py::none(), py::none(), s.rows, r, out, n, 0, batch_stride(s.batches, s_strides),
       s_strides[-1], batch_stride(as_size(b), x_strides), x_strides[-2], x_strides[-1],
       batch_stride(as_size(residual_batches), r_strides), r_strides[-2], r_strides[-1],
       batch_stride(batch.batches(), out_strides), out_strides[-2], out_strides[-1], "HAS_BIAS"_a = false,
       "ACT_PER_TENSOR"_a = false, "WEIGHT_PER_TENSOR"_a = false, "BLOCK_SIZE"_a = launch.block_size,
       "num_warps"_a = launch.num_warps, "ACTIVATION_METHOD"_a = attr(f.g("ActivationType"), "IDENTITY"));
  return out;
}

}  // namespace qv::functional
