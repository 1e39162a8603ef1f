#include "nn/functional/tensor_args.h"

namespace qv::functional {

Py_ssize_t as_size(py::handle value) { return value.cast<Py_ssize_t>(); }

py::object shape_of(const py::object& tensor) { return attr(tensor, "shape"); }

py::tuple sizes_of(const py::object& tensor) {
  auto sizes = py::reinterpret_steal<py::tuple>(PySequence_Tuple(shape_of(tensor).ptr()));
  if (!sizes) throw py::error_already_set();
  return sizes;
}

// The strides are read as one tuple, which PyTorch hands out faster than a
// single stride; a dimension outside it gets PyTorch's own error.
py::object stride(const py::object& tensor, int dim) {
  const py::object strides = call_method(tensor, "stride");
  if (PyTuple_CheckExact(strides.ptr())) {
    const Py_ssize_t rank = PyTuple_GET_SIZE(strides.ptr());
    const Py_ssize_t axis = dim < 0 ? dim + rank : dim;
    if (axis >= 0 && axis < rank) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(strides.ptr(), axis));
  }
  return call_method(tensor, "stride", dim);
}

py::object stride_or_zero(const py::object& tensor, int dim) {
  return tensor.is_none() ? py::object(py::int_(0)) : stride(tensor, dim);
}

void append_strides(Arguments& args, const py::object& tensor, int rank) {
  for (int axis = 0; axis < rank; ++axis) args.append(stride(tensor, axis));
}

py::object tuning_size(Frame& f, const py::object& length) {
  py::object round_up = f.g("round_up");
  if (lt(length, py::int_(256))) return call(round_up, length, 32);
  py::object rounded = call(round_up, length, 256);
  const py::int_ cap(2048);
  return lt(cap, rounded) ? py::object(cap) : rounded;
}

RowLaunch row_launch(Frame& f, const py::object& row_length) {
  py::object triton = f.g("triton");
  const py::object largest_block = attr(attr(triton, "language"), "TRITON_MAX_TENSOR_NUMEL");
  if (lt(largest_block, row_length))
    raise(PyExc_ValueError, "rows of %S elements are longer than the largest block a kernel can hold (%S)",
          row_length.ptr(), largest_block.ptr());
  py::object block_size = call_method(triton, "next_power_of_2", row_length);
  const int num_warps = lt(block_size, py::int_(2048)) ? 4 : lt(block_size, py::int_(4096)) ? 8 : 16;
  return {block_size, py::int_(num_warps)};
}

}  // namespace qv::functional
