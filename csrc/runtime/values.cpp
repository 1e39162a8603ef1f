/*
 * Wraps raw C API calls in the interpreter's semantics. Each call returns either a new reference,
 * which steal_or_throw adopts, or null with the error indicator set, which becomes a thrown
 * py::error_already_set. unpack mirrors sequence assignment, including the interpreter's
 * ValueError texts.
 */
#include "runtime/values.h"

#include "runtime/errors.h"

namespace qv {

namespace {

py::object steal_or_throw(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

bool compare(py::handle a, py::handle b, int op) {
  return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

[[noreturn]] void raise_too_many(size_t expected) {
  raise(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(expected));
}

[[noreturn]] void raise_need_more(size_t found) {
  // %.1s prints at most one character of its string, so found 1 gives "need more than 1 value to
  // unpack" and 0 gives "values".
  raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", static_cast<Py_ssize_t>(found),
        found == 1 ? "" : "s");
}

}  // namespace

std::vector<py::object> unpack(py::handle value, size_t count) {
  std::vector<py::object> items;
  items.reserve(count);
  // A tuple whose type iterates as a tuple does (torch.Size) is read in place too.
  const bool iterates_as_tuple = PyTuple_Check(value.ptr()) && Py_TYPE(value.ptr())->tp_iter == PyTuple_Type.tp_iter;
  // Only exact lists and tuple-like types take this path. Their size is known up front, so items
  // are borrowed without iterating.
  if (iterates_as_tuple || PyList_CheckExact(value.ptr())) {
    const auto size = static_cast<size_t>(PySequence_Fast_GET_SIZE(value.ptr()));
    if (size > count) raise_too_many(count);
    if (size < count) raise_need_more(size);
    for (size_t i = 0; i < count; ++i)
      items.push_back(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(value.ptr(), i)));
    return items;
  }
  auto iterator = steal_or_throw(PyObject_GetIter(value.ptr()));
  // Reads up to count + 1 items, because the extra one proves the iterable is too long. For
  // example, count 2 over a 3-item generator raises at the third item without draining the rest.
  while (items.size() <= count) {
    PyObject* next = PyIter_Next(iterator.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    if (items.size() == count) {
      // The extra item is an owned reference and raise does not return, so it is released first.
      Py_DECREF(next);
      raise_too_many(count);
    }
    items.push_back(py::reinterpret_steal<py::object>(next));
  }
  if (items.size() < count) raise_need_more(items.size());
  return items;
}

bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
bool ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

py::object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object floordiv(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
py::object truediv(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

py::object to_float(py::handle value) { return steal_or_throw(PyNumber_Float(value.ptr())); }

py::object item(py::handle value, Py_ssize_t index) {
  // The index reaches __getitem__ as an int object, so a negative index is left for the container
  // to interpret.
  return steal_or_throw(PyObject_GetItem(value.ptr(), py::int_(index).ptr()));
}

py::object slice(py::handle value, Py_ssize_t start, Py_ssize_t stop) {
  return steal_or_throw(PySequence_GetSlice(value.ptr(), start, stop));
}

}  // namespace qv
