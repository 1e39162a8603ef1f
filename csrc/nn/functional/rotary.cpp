// Rotary position embedding operators: rotate a query and a key together, in
// one launch, from a table of 2x2 rotation matrices (triton_apply_rope) or
// from a pair of cosine and sine tables (triton_apply_rotary_emb).
//
// The kernels address each output with the strides of its input view, so
// every output is allocated with its input's exact layout (a query split from
// a fused qkv projection keeps its gaps). Before the launch the operators
// refuse what the kernels could not address within the given tensors.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "nn/functional/functional.h"

namespace qv::functional {

namespace {

constexpr int kBlockSize = 512;
constexpr int kNumWarps = 4;

// A query or key operand with its sizes (x.size()) and strides, each read once.
struct Operand {
  explicit Operand(const py::object& x) : tensor(x), sizes(call_method(x, "size")), strides(call_method(x, "stride")) {}

  py::object tensor, sizes, strides;
};

// An uninitialised tensor with the sizes, strides, dtype and device of `x`.
// What is not a tensor gets PyTorch's own refusal.
py::object empty_with_layout_of(Frame& f, const py::object& x, std::unique_ptr<Operand>& layout) {
  py::object torch = f.g("torch");
  if (!py::isinstance(x, attr(torch, "Tensor"))) return call_method(torch, "empty_like", x);
  layout = std::make_unique<Operand>(x);
  return call_method(torch, "empty_strided", layout->sizes, layout->strides, "dtype"_a = attr(x, "dtype"),
                     "device"_a = attr(x, "device"));
}

// `x` viewed with its last axis split: x.shape[:-1] + tail.
py::object split_last_axis(const Operand& x, std::initializer_list<py::object> tail) {
  return call_method(x.tensor, "view", leading_sizes_and(x.sizes, tail));
}

// A cosine or sine table of (M, 2N) as (1, 1, M, N, 2).
py::object table_view(const py::object& table) {
  py::object view = attr(table, "view");
  const py::tuple two_new_leading_axes = py::make_tuple(py::none(), py::none());
  return call(view, leading_sizes_and(attr(table, "shape"), {py::int_(-1), py::int_(2)}))[two_new_leading_axes];
}

// Whether every index of `x` has an element of its own: sorted by stride, each
// axis steps past everything that the axes below it reach.
bool is_non_overlapping(const Operand& x) {
  const auto sizes = unpack(x.sizes, py::len(x.sizes));
  const auto strides = unpack(x.strides, sizes.size());
  std::vector<std::pair<Py_ssize_t, Py_ssize_t>> axes;  // (stride, size) of axes with two or more indices
  for (size_t axis = 0; axis < sizes.size(); ++axis)
    if (as_size(sizes[axis]) > 1) axes.emplace_back(as_size(strides[axis]), as_size(sizes[axis]));
  std::sort(axes.begin(), axes.end());
  Py_ssize_t reach = 0;
  for (const auto& [stride, size] : axes) {
    if (stride <= reach) return false;
    reach += (size - 1) * stride;
  }
  return true;
}

// Both kernels take the sizes from the query, split its rows with the query's
// head count and write each output through its input's strides.
void check_query_and_key(const char* op, const Operand& xq, const Operand& xk) {
  if (py::len(xq.sizes) != 4 || !eq(xk.sizes, xq.sizes))
    raise(PyExc_ValueError, "%s: xq and xk must be 4-D tensors of one shape, got %S and %S", op,
          sizes_of(xq.tensor).ptr(), sizes_of(xk.tensor).ptr());
  if (!is_non_overlapping(xq) || !is_non_overlapping(xk))
    raise(PyExc_ValueError, "%s: xq and xk must not overlap themselves in memory, got strides %S and %S", op,
          xq.strides.ptr(), xk.strides.ptr());
}

// Rotation table of (1 or B, 1 or H, M, N, 2, 2): an axis of size 1 is shared.
void check_rotation_table(const py::tuple& shape, Py_ssize_t b, Py_ssize_t h, Py_ssize_t m, Py_ssize_t n) {
  auto size_is = [&](size_t axis, Py_ssize_t expected) { return as_size(shape[axis]) == expected; };
  const bool fits = shape.size() == 6 && (size_is(0, 1) || size_is(0, b)) && (size_is(1, 1) || size_is(1, h)) &&
                    size_is(2, m) && size_is(3, n) && size_is(4, 2) && size_is(5, 2);
  if (!fits)
    raise(PyExc_ValueError,
          "triton_apply_rope: freqs_cis must have the shape (1 or %zd, 1 or %zd, %zd, %zd, 2, 2), got %S", b, h, m, n,
          shape.ptr());
}

// Cosine and sine tables of (M, 2N), as the shapes of their views of (1, 1, M, N, 2) show.
void check_cos_sin_tables(const py::object& cos_shape, const py::object& sin_shape, const py::object& cos_table,
                          const py::object& sin_table, Py_ssize_t m, Py_ssize_t n) {
  const py::tuple expected = py::make_tuple(1, 1, m, n, 2);
  if (!eq(cos_shape, expected) || !eq(sin_shape, expected))
    raise(PyExc_ValueError, "triton_apply_rotary_emb: the cosine and sine tables must have the shape (%zd, %zd), "
          "got %S and %S", m, 2 * n, sizes_of(cos_table).ptr(), sizes_of(sin_table).ptr());
}

// shape[2] · shape[3] of a table: the (position, pair) plane that it covers.
py::object positions_in_table(const py::object& table_shape) {
  return mul(item(table_shape, 2), item(table_shape, 3));
}

// grid(META): one program per BLOCK_SIZE of the M·N (position, pair) indices.
py::object positions_grid(Frame& f) {
  const py::object& m = f.cell(0);
  const py::object& n = f.cell(1);
  return py::make_tuple(call_method(f.g("triton"), "cdiv", mul(m, n), f[0][interned("BLOCK_SIZE")]));
}

const auto kRopeGrid = std::make_shared<const Signature>(
    Signature{"<lambda>", {arg("META")}, "", 201, "triton_apply_rope.<locals>.<lambda>",
              "quorvel.nn.functional.triton_apply_rope.lambda"});
const auto kRotaryEmbGrid = std::make_shared<const Signature>(
    Signature{"<lambda>", {arg("META")}, "", 211, "triton_apply_rotary_emb.<locals>.<lambda>",
              "quorvel.nn.functional.triton_apply_rotary_emb.lambda"});

Keywords launch_settings() {
  Keywords meta;
  meta["BLOCK_SIZE"] = py::int_(kBlockSize);
  meta["num_warps"] = py::int_(kNumWarps);
  return meta;
}

// The query's and key's sizes and strides, read once when the outputs are
// allocated.
struct QueryAndKey {
  std::unique_ptr<Operand> xq, xk;
  py::object xq_out, xk_out;
};

QueryAndKey allocate_outputs(Frame& f, const py::object& xq, const py::object& xk) {
  QueryAndKey operands;
  operands.xq_out = empty_with_layout_of(f, xq, operands.xq);
  operands.xk_out = empty_with_layout_of(f, xk, operands.xk);
  // Something that PyTorch allocated for although it is no tensor is read as one.
  if (!operands.xq) operands.xq = std::make_unique<Operand>(xq);
  if (!operands.xk) operands.xk = std::make_unique<Operand>(xk);
  return operands;
}

}  // namespace

py::object triton_apply_rope(Frame& f) {
  const py::object freqs_cis = f["freqs_cis"];

  const QueryAndKey operands = allocate_outputs(f, f["xq"], f["xk"]);
  const Operand &xq = *operands.xq, &xk = *operands.xk;

  const py::object xq_ref = split_last_axis(xq, {py::int_(-1), py::int_(1), py::int_(2)});
  const py::object xk_ref = split_last_axis(xk, {py::int_(-1), py::int_(1), py::int_(2)});
  const auto sizes = unpack(slice(attr(xq_ref, "shape"), 0, 4), 4);
  const py::object &b = sizes[0], &c = sizes[1], &m = sizes[2], &n = sizes[3];

  QV_ASSERT(eq(mul(m, n), positions_in_table(attr(freqs_cis, "shape"))));

  const py::object grid = f.make_closure(kRopeGrid, positions_grid, {m, n});
  py::object launcher = f.g("_quorvel_apply_rope_kernel")[grid];
  Arguments args;
  for (const py::object& arg : {xq_ref, xk_ref, freqs_cis, operands.xq_out, operands.xk_out, mul(b, c), m, n})
    args.append(arg);
  append_strides(args, xq_ref, 6);
  append_strides(args, xk_ref, 6);
  append_strides(args, freqs_cis, 6);
  const Keywords meta = launch_settings();

  check_query_and_key("triton_apply_rope", xq, xk);
  check_rotation_table(sizes_of(freqs_cis), as_size(b), as_size(c), as_size(m), as_size(n));
  call(launcher, args, meta);
  return py::make_tuple(operands.xq_out, operands.xk_out);
}

py::object triton_apply_rotary_emb(Frame& f) {
  const QueryAndKey operands = allocate_outputs(f, f["xq"], f["xk"]);
  const Operand &xq = *operands.xq, &xk = *operands.xk;

  const py::object xq_ref = split_last_axis(xq, {py::int_(-1), py::int_(2)});
  const py::object xk_ref = split_last_axis(xk, {py::int_(-1), py::int_(2)});
  const auto sizes = unpack(slice(attr(xq_ref, "shape"), 0, 4), 4);
  const py::object &b = sizes[0], &c = sizes[1], &m = sizes[2], &n = sizes[3];

  const auto tables = unpack(f["freqs_cis"], 2);
  const py::object cos_view = table_view(tables[0]), sin_view = table_view(tables[1]);
  const py::object cos_shape = attr(cos_view, "shape"), sin_shape = attr(sin_view, "shape");

  QV_ASSERT(eq(mul(m, n), positions_in_table(cos_shape)));
  QV_ASSERT(eq(mul(m, n), positions_in_table(sin_shape)));

  const py::object grid = f.make_closure(kRotaryEmbGrid, positions_grid, {m, n});
  py::object launcher = f.g("_quorvel_apply_rotary_emb")[grid];
  Arguments args;
  for (const py::object& arg :
       {xq_ref, xk_ref, cos_view, sin_view, operands.xq_out, operands.xk_out, mul(b, c), m, n})
    args.append(arg);
  for (const py::object& view : {xq_ref, xk_ref, cos_view, sin_view}) append_strides(args, view, 5);
  const Keywords meta = launch_settings();

  check_query_and_key("triton_apply_rotary_emb", xq, xk);
  check_cos_sin_tables(cos_shape, sin_shape, tables[0], tables[1], as_size(m), as_size(n));
  call(launcher, args, meta);
  return py::make_tuple(operands.xq_out, operands.xk_out);
}

}  // namespace qv::functional
