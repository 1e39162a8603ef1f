#include "runtime/module_info.h"

#include "runtime/calls.h"
#include "runtime/errors.h"

namespace qv {

py::object ModuleInfo::lookup(const char* name) const {
  PyObject* key = interned(name).ptr();
  for (PyObject* scope : {globals.ptr(), PyEval_GetBuiltins()}) {
    if (PyObject* value = PyDict_GetItemWithError(scope, key)) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  raise(PyExc_NameError, "name '%s' is not defined", name);
}

}  // namespace qv
