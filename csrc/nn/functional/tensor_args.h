// What the operators of every family compute the same way: sizes and strides
// as kernels receive them, the tuning size, and the row-kernel launch rule.
#pragma once

#include "runtime/runtime.h"

namespace qv::functional {

Py_ssize_t as_size(py::handle value);

// tensor.shape, a torch.Size (it prints as torch.Size([2, 8])).
py::object shape_of(const py::object& tensor);
// The sizes as a plain tuple (it prints as (2, 8)), of a tensor or of a shape already read.
py::tuple sizes_of(const py::object& tensor);
py::tuple as_tuple(const py::object& shape);

// Sizes as the arguments of `reshape`, `view` or `torch.empty`: a non-empty
// tuple (a torch.Size) is spread into separate integers, which PyTorch parses
// faster than one sequence argument; anything else stays one argument.
Arguments spread(const py::object& sizes);

// The arguments of a view that replaces the last axis of `sizes` by `tail`:
// sizes[:-1] + tail, spread as above without making the new sizes first.
Arguments leading_sizes_and(const py::object& sizes, std::initializer_list<py::object> tail);

// A tensor's strides, read once as one tuple (PyTorch hands out the whole
// tuple faster than a single stride).
class Strides {
 public:
  explicit Strides(const py::object& tensor);
  // An absent optional tensor (None) is passed with stride 0 on every axis.
  static Strides optional(const py::object& tensor);

  // Axis `dim`, negative from the end; an axis the tensor lacks gets PyTorch's own error.
  py::object operator[](int dim) const;
  Py_ssize_t size_at(int dim) const { return as_size((*this)[dim]); }
  const py::object& all() const { return strides_; }

 private:
  Strides() = default;

  py::object tensor_, strides_;
};

py::object stride(const py::object& tensor, int dim);
// An absent optional tensor is passed with stride 0.
py::object stride_or_zero(const py::object& tensor, int dim);
void append_strides(Arguments& args, const py::object& tensor, int rank);

// The length an autotuned kernel tunes for in place of the true one: a
// multiple of 32 below 256, else of 256, at most 2048.
py::object tuning_size(Frame& f, const py::object& length);

// Row kernels: the block covers the row; warps grow with the block. A row
// longer than Triton's largest block is refused before any launch.
struct RowLaunch {
  py::object block_size, num_warps;
};
RowLaunch row_launch(Frame& f, const py::object& row_length);

// An operand of one row of N values per batch entry (a modulation, a gate, a
// multiplier): N values in any shape serve every entry (batch 1); beside a
// batched stream, (B, N) and (B, 1, N) hold one row per entry. Anything else
// is refused with ValueError. `rows` is the (batches, N) view (a copy only
// where the strides allow none), or None for an absent operand.
struct BatchRows {
  py::object rows;
  Py_ssize_t batches = 1;
};
BatchRows batch_rows(const char* op, const char* name, const py::object& operand, bool batched_stream,
                     const py::object& n);

// The batch of a result, broadcast from its operands' as PyTorch broadcasts:
// each operand's batch is 1 (shared by every entry) or the result's. Operands
// that do not broadcast raise RuntimeError naming both shapes (each operand is
// given by its shape; an absent one by None).
class BatchBroadcast {
 public:
  BatchBroadcast(const char* op, const char* name, const py::object& shape, Py_ssize_t batches);
  void take(const char* name, const py::object& shape, Py_ssize_t batches);
  Py_ssize_t batches() const { return batches_; }
  // Whether an operand of `batches` entries is shared by a larger result.
  bool expands(Py_ssize_t batches) const { return batches != batches_; }
  // The batch stride a kernel steps an operand of `batches` entries by: 0 where it is shared.
  py::object step(Py_ssize_t batches, const py::object& stride) const {
    return expands(batches) ? py::int_(0) : stride;
  }

 private:
  const char* op_;
  const char* name_;
  py::object shape_;
  Py_ssize_t batches_;
};

// An uninitialised tensor of `shape` with the device and dtype of `like`; the kernels write all of it.
py::object empty_of_shape(Frame& f, const py::object& shape, const py::object& like);

// `tensor` as rows of `n` values: a view where its strides allow, else a contiguous copy.
py::object as_rows(const py::object& tensor, const py::object& n);

}  // namespace qv::functional
