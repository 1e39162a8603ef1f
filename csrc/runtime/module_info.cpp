#include "runtime/module_info.h"

#include "runtime/errors.h"

namespace qv {

py::object ModuleInfo::lookup(const char* name) const {
  if (PyObject* value = PyDict_GetItemString(globals.ptr(), name))
    return py::reinterpret_borrow<py::object>(value);
  if (PyObject* value = PyDict_GetItemString(PyEval_GetBuiltins(), name))
    return py::reinterpret_borrow<py::object>(value);
  raise(PyExc_NameError, "name '%s' is not defined", name);
}

}  // namespace qv
