// Small interpreter operations that the deliverables share.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// `a, b, c = value`: lists and tuples are taken directly, anything else by
// iteration; a wrong count raises the interpreter's ValueError texts.
std::vector<py::object> unpack(py::handle value, size_t count);

// The interpreter's truth value of `value`.
inline bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// `a is b`
inline bool is(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

// Comparisons with the interpreter's semantics (rich comparison, then truth).
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);
bool lt(py::handle a, py::handle b);
bool gt(py::handle a, py::handle b);
bool le(py::handle a, py::handle b);
bool ge(py::handle a, py::handle b);

// Arithmetic with the interpreter's semantics.
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object floordiv(py::handle a, py::handle b);
py::object truediv(py::handle a, py::handle b);

// `float(value)`
py::object to_float(py::handle value);

// `value[index]` with an integer index (negative counts from the end).
py::object item(py::handle value, Py_ssize_t index);
// `value[start:stop]`; `stop` may be PY_SSIZE_T_MAX for an open slice.
py::object slice(py::handle value, Py_ssize_t start, Py_ssize_t stop);

}  // namespace qv
