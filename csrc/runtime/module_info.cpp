/*
 * Resolves a module-level name the way the interpreter does, globals first and then builtins, and
 * caches each hit in a 256-slot table indexed by the interned key's address. A slot is reused only
 * while both dictionaries still carry the version tags recorded with it.
 */
#include "runtime/module_info.h"

#include <cstdint>

#include "runtime/calls.h"
#include "runtime/errors.h"

namespace qv {

namespace {

uint64_t version_of(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

}  // namespace

py::object ModuleInfo::lookup(const char* name) const {
  PyObject* key = interned(name).ptr();
  PyObject* builtins = PyEval_GetBuiltins();
  // Keeps the top 8 bits of the scrambled address, giving 0 to 255. Two names that share a slot
  // simply overwrite each other.
  FoundName& found = found_[(reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull >> 56) % found_.size()];
  if (found.key == key && found.builtins == builtins && found.globals_version == version_of(globals.ptr()) &&
      found.builtins_version == version_of(builtins))
    return py::reinterpret_borrow<py::object>(found.value);
  for (PyObject* scope : {globals.ptr(), builtins}) {
    if (PyObject* value = PyDict_GetItemWithError(scope, key)) {
      found = {key, builtins, version_of(globals.ptr()), version_of(builtins), value};
      return py::reinterpret_borrow<py::object>(value);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  raise(PyExc_NameError, "name '%s' is not defined", name);
}

}  // namespace qv
