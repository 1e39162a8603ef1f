// Raising interpreter exceptions from C++.
//
// Inside the runtime and the deliverables an interpreter exception travels as
// py::error_already_set; the boundary of each function object (function.cpp)
// and of each module body (module_frame.cpp) turns it back into the
// interpreter's error indicator.
#pragma once

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// Sets the error indicator with PyErr_Format and throws it as a C++ exception.
template <typename... Args>
[[noreturn]] void raise(PyObject* type, const char* format, Args... args) {
  PyErr_Format(type, format, args...);
  throw py::error_already_set();
}

// Raises `type` with `value` as its argument (or with no argument when `value`
// is null), as the interpreter's `raise type(value)` would.
[[noreturn]] void raise_object(PyObject* type, py::handle value);

// Whether `assert` statements run: false when the interpreter runs optimised.
bool assertions_enabled();

}  // namespace qv

// An `assert` statement: the condition (and the message) are evaluated only
// when assertions run, and a false condition raises AssertionError.
#define QV_ASSERT(condition)                                          \
  do {                                                                \
    if (::qv::assertions_enabled() && !(condition))                   \
      ::qv::raise_object(PyExc_AssertionError, pybind11::handle());   \
  } while (0)

#define QV_ASSERT_MSG(condition, message)                             \
  do {                                                                \
    if (::qv::assertions_enabled() && !(condition))                   \
      ::qv::raise_object(PyExc_AssertionError, (message));            \
  } while (0)

// A check that holds under `python -O` too: a false condition raises
// AssertionError (with `message`, when given) whether or not assertions run.
// For checks whose absence would give a wrong result or an out-of-bounds access.
#define QV_REQUIRE(condition)                                         \
  do {                                                                \
    if (!(condition)) ::qv::raise_object(PyExc_AssertionError, pybind11::handle()); \
  } while (0)

#define QV_REQUIRE_MSG(condition, message)                            \
  do {                                                                \
    if (!(condition)) ::qv::raise_object(PyExc_AssertionError, (message)); \
  } while (0)

namespace qv {
// While alive, `error` is the exception being handled, as inside an except
// block: an exception raised meanwhile takes it as its implicit context.
class ExceptBlock {
 public:
  explicit ExceptBlock(const py::error_already_set& error)
      : outer_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
    if (error.trace()) PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
    PyErr_SetHandledException(error.value().ptr());
  }
  ~ExceptBlock() { PyErr_SetHandledException(outer_ ? outer_.ptr() : Py_None); }

  ExceptBlock(const ExceptBlock&) = delete;
  ExceptBlock& operator=(const ExceptBlock&) = delete;

 private:
  py::object outer_;
};

// Inside a catch block: turns the C++ exception being handled into the
// interpreter's error indicator. No C++ exception crosses into the interpreter.
void set_error_from_current_exception();
}  // namespace qv
