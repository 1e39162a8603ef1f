/*
 * raise_object and set_error_from_current_exception move errors between C++ exceptions and the
 * interpreter's error indicator, and assertions_enabled reads sys.flags.optimize once and caches
 * it.
 */
#include "runtime/errors.h"

namespace qv {

void raise_object(PyObject* type, py::handle value) {
  if (value)
    PyErr_SetObject(type, value.ptr());
  else
    PyErr_SetNone(type);
  throw py::error_already_set();
}

bool assertions_enabled() {
  // Read once: the optimisation level is fixed when the interpreter starts.
  static const bool enabled =
      py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
  return enabled;
}

}  // namespace qv

namespace qv {

// Rethrowing the active exception lets the catch clauses pick a conversion by type. This must run
// inside a catch block, because a bare throw with no active exception calls std::terminate.
void set_error_from_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (py::builtin_exception& error) {
    error.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace qv
