/*
 * Helpers that turn a Python operator's tensor arguments into what its kernel launch takes: sizes
 * as integers or positional argument lists, per-axis strides, a block size with a warp count, and
 * a batch size that operands agree on. Strides reads a tensor's stride tuple once and hands out
 * entries from it, with 0 for an absent operand. Operands go through batch_rows first, which
 * reduces each to rows of N values with a batch count. BatchBroadcast::take then folds those
 * counts into the one batch the result takes. Every refusal is raised as a Python exception.
 */
#include "nn/functional/tensor_args.h"

namespace qv::functional {

using namespace pybind11::literals;

Py_ssize_t as_size(py::handle value) {
  const Py_ssize_t size = PyLong_AsSsize_t(value.ptr());
  // -1 is also a valid size, so only a pending error marks a failure; the retry through pybind11
  // raises pybind11's own conversion error.
  if (size == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return value.cast<Py_ssize_t>();  // pybind11's conversion and its error
  }
  return size;
}

py::object shape_of(const py::object& tensor) { return attr(tensor, "shape"); }

py::tuple as_tuple(const py::object& shape) {
  auto sizes = py::reinterpret_steal<py::tuple>(PySequence_Tuple(shape.ptr()));
  if (!sizes) throw py::error_already_set();
  return sizes;
}

py::tuple sizes_of(const py::object& tensor) { return as_tuple(shape_of(tensor)); }

Arguments spread(const py::object& sizes) {
  // A non-empty tuple, such as (2, 3), becomes the separate arguments 2 and 3. Anything else,
  // including the empty tuple of a zero-dimensional shape, stays one argument.
  if (!PyTuple_Check(sizes.ptr()) || PyTuple_GET_SIZE(sizes.ptr()) == 0) return Arguments{sizes};
  Arguments args;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sizes.ptr()); ++i)
    args.append(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(sizes.ptr(), i)));
  return args;
}

Arguments leading_sizes_and(const py::object& sizes, std::initializer_list<py::object> tail) {
  Arguments args;
  if (!PyTuple_Check(sizes.ptr())) {  // one argument, made as sizes[:-1] + tail would be
    py::tuple tail_sizes(tail.size());
    size_t i = 0;
    for (const py::object& size : tail) tail_sizes[i++] = size;
    args.append(add(slice(sizes, 0, -1), tail_sizes));
    return args;
  }
  // For sizes (B, H, M, D) and tail (-1, 2), this gives B, H, M, -1, 2.
  for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(sizes.ptr()); ++i)
    args.append(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(sizes.ptr(), i)));
  for (const py::object& size : tail) args.append(size);
  return args;
}

Strides::Strides(const py::object& tensor) : tensor_(tensor), strides_(call_method(tensor, "stride")) {}

Strides Strides::optional(const py::object& tensor) { return tensor.is_none() ? Strides() : Strides(tensor); }

py::object Strides::operator[](int dim) const {
  // An absent operand gives stride 0, so the kernel never steps through it.
  if (!strides_) return py::int_(0);
  if (PyTuple_CheckExact(strides_.ptr())) {
    const Py_ssize_t rank = PyTuple_GET_SIZE(strides_.ptr());
    // A negative dim counts from the end, as in PyTorch. An index out of range falls through to
    // tensor.stride(dim), which raises PyTorch's own error.
    const Py_ssize_t axis = dim < 0 ? dim + rank : dim;
    if (axis >= 0 && axis < rank) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(strides_.ptr(), axis));
  }
  return call_method(tensor_, "stride", dim);
}

py::object stride(const py::object& tensor, int dim) { return Strides(tensor)[dim]; }

py::object stride_or_zero(const py::object& tensor, int dim) { return Strides::optional(tensor)[dim]; }

void append_strides(Arguments& args, const py::object& tensor, int rank) {
  const Strides strides(tensor);
  for (int axis = 0; axis < rank; ++axis) args.append(strides[axis]);
}

py::object tuning_size(Frame& f, const py::object& length) {
  py::object round_up = f.g("round_up");
  if (lt(length, py::int_(256))) return call(round_up, length, 32);
  py::object rounded = call(round_up, length, 256);
  const py::int_ cap(2048);
  // The result never exceeds 2048, however long the row.
  return lt(cap, rounded) ? py::object(cap) : rounded;
}

RowLaunch row_launch(Frame& f, const py::object& row_length) {
  py::object triton = f.g("triton");
  const py::object largest_block = attr(attr(triton, "language"), "TRITON_MAX_TENSOR_NUMEL");
  if (lt(largest_block, row_length))
    raise(PyExc_ValueError, "rows of %S elements are longer than the largest block a kernel can hold (%S)",
          row_length.ptr(), largest_block.ptr());
  py::object block_size = call_method(triton, "next_power_of_2", row_length);
  // For example, a row of 3000 gives a block of 4096, and so 16 warps; a row of 1500 gives 2048,
  // and so 8 warps.
  const int num_warps = lt(block_size, py::int_(2048)) ? 4 : lt(block_size, py::int_(4096)) ? 8 : 16;
  return {block_size, py::int_(num_warps)};
}

BatchRows batch_rows(const char* op, const char* name, const py::object& operand, bool batched_stream,
                     const py::object& n) {
  if (operand.is_none()) return {py::none()};
  // Any shape holding exactly N values is one row shared by every batch entry; it is checked
  // before the (B, N) and (B, 1, N) shapes.
  if (eq(call_method(operand, "numel"), n)) return {call_method(operand, "reshape", 1, n)};
  const py::tuple sizes = sizes_of(operand);
  const Py_ssize_t rank = PyTuple_GET_SIZE(sizes.ptr());
  const bool one_row_each = (rank == 2 && eq(sizes[1], n)) || (rank == 3 && eq(sizes[1], py::int_(1)) && eq(sizes[2], n));
  if (!batched_stream || !one_row_each)
    raise(PyExc_ValueError, "%s: %s must hold %S values or one row of them per batch entry ((B, %S) or (B, 1, %S)), "
          "got shape %S", op, name, n.ptr(), n.ptr(), n.ptr(), sizes.ptr());
  return {call_method(operand, "reshape", sizes[0], n), as_size(sizes[0])};
}

BatchBroadcast::BatchBroadcast(const char* op, const char* name, const py::object& shape, Py_ssize_t batches)
    : op_(op), name_(name), shape_(shape), batches_(batches) {}

void BatchBroadcast::take(const char* name, const py::object& shape, Py_ssize_t batches) {
  // A batch of 1 broadcasts, so only two different counts, both above 1, conflict. The first count
  // above 1 is adopted, and its name and shape are kept for later error messages. For example,
  // input batch 1 and scale batch 4 give 4; a residual of batch 3 is then refused, naming the
  // scale.
  if (batches == batches_ || batches == 1) return;
  if (batches_ != 1)
    raise(PyExc_RuntimeError, "%s: %s of shape %S and %s of shape %S do not broadcast: batch %zd against %zd", op_,
          name_, as_tuple(shape_).ptr(), name, as_tuple(shape).ptr(), batches_, batches);
  name_ = name;
  shape_ = shape;
  batches_ = batches;
}

py::object empty_of_shape(Frame& f, const py::object& shape, const py::object& like) {
  return call_method(f.g("torch"), "empty", spread(shape),
                     {"device"_a = attr(like, "device"), "dtype"_a = attr(like, "dtype")});
}

py::object as_rows(const py::object& tensor, const py::object& n) { return call_method(tensor, "reshape", -1, n); }

}  // namespace qv::functional
