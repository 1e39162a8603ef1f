/*
 * Runs the import and definition helpers that a module body uses against the module's globals
 * dict, and drives multi-phase initialisation for the one extension module in this library.
 * Constructing the ModuleFrame records it in `the_frame` and fills the create and exec slots that
 * `definition()` hands to the interpreter. `create_module` returns the already-initialised module
 * on a repeated import, or else makes a fresh module named after the spec. `exec_module` then
 * checks the Python version, stores the module and runs the body through a `Module` built on the
 * module's dict. If the body fails, it adds a traceback entry and forgets the module, so a later
 * import runs the body again.
 */
#include "runtime/module_frame.h"

#include "runtime/errors.h"
#include "runtime/traceback.h"

namespace qv {

// ---------------------------------------------------------------------------
// Module body helpers

void Module::import_(const char* dotted_name) {
  // With no fromlist, the call returns the top-level package, so `a.b` yields `a`; the globals
  // give relative context only.
  PyObject* top = PyImport_ImportModuleLevel(dotted_name, info_->globals.ptr(), nullptr, nullptr, 0);
  if (!top) throw py::error_already_set();
  std::string name = dotted_name;
  // For a name without a dot, find returns npos and substr keeps the whole name.
  bind(name.substr(0, name.find('.')).c_str(), py::reinterpret_steal<py::object>(top));
}

namespace {

// `name` of an imported module: its attribute, or a submodule that is loaded
// but not (yet) an attribute of its package, else ImportError.
py::object imported_name(const py::object& module, const char* name) {
  // Only an AttributeError falls back to sys.modules; any other getattr error is raised unchanged
  // at the throw below.
  PyObject* value = PyObject_GetAttrString(module.ptr(), name);
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    auto full_name = py::str("{}.{}").format(module.attr("__name__"), name);
    // Looks up "pkg.name" in sys.modules; if it is absent, PyImport_GetModule returns null with no
    // error set, which becomes the ImportError.
    value = PyImport_GetModule(full_name.ptr());
    if (!value && !PyErr_Occurred()) raise(PyExc_ImportError, "cannot import name %S", py::str(name).ptr());
  }
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object import_for_names(const char* module_name, const py::list& names, PyObject* globals, int level) {
  // A non-empty fromlist makes the call return the named module itself rather than its top-level
  // package, and lets the import machinery load listed submodules.
  PyObject* imported =
      PyImport_ImportModuleLevelObject(py::str(module_name).ptr(), globals, nullptr, names.ptr(), level);
  if (!imported) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(imported);
}

}  // namespace

void Module::from_import(const char* module_name, std::initializer_list<const char*> names, int level) {
  std::vector<ImportedName> unaliased;
  for (const char* name : names) unaliased.push_back({name, name});
  import_names(module_name, unaliased, level);
}

void Module::from_import_as(const char* module_name, std::initializer_list<ImportedName> names, int level) {
  import_names(module_name, names, level);
}

void Module::import_names(const char* module_name, const std::vector<ImportedName>& names, int level) {
  py::list fromlist;
  for (const ImportedName& name : names) fromlist.append(py::str(name.name));
  const py::object module = import_for_names(module_name, fromlist, info_->globals.ptr(), level);
  // Binding happens only after the single import call, so a name that fails to resolve leaves
  // earlier names of the same statement already bound.
  for (const ImportedName& name : names) bind(name.alias, imported_name(module, name.name));
}

py::object import_from(const char* module_name, const char* name) {
  py::list fromlist;
  fromlist.append(py::str(name));
  // With null globals and level 0, the import is always absolute, whatever module the calling
  // function belongs to.
  return imported_name(import_for_names(module_name, fromlist, nullptr, 0), name);
}

void Module::bind(const char* name, py::object value) {
  // PyDict_SetItemString does not steal `value`'s reference and replaces any existing binding.
  if (PyDict_SetItemString(info_->globals.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object Module::def(Signature signature, Body body) const {
  return make_function(std::make_shared<const Signature>(std::move(signature)), std::move(body), info_);
}

ClassBuilder Module::class_(const char* name, py::tuple bases, py::object metaclass) const {
  return ClassBuilder(info_, name, std::move(bases), std::move(metaclass));
}

// ---------------------------------------------------------------------------
// Initialisation slots

namespace {

// Each extension module links its own copy of the runtime and defines exactly
// one frame, so the frame can be found without trusting the module object
// (exec may be handed any module).
ModuleFrame* the_frame = nullptr;

// The module's state lives in this shared library, so it serves one
// interpreter only.
bool check_single_interpreter() {
  // A value of -1 means no interpreter has been recorded yet; the first call records one, and a -1
  // ID from a failed lookup makes it return false.
  static int64_t main_interpreter = -1;
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (main_interpreter == -1) {
    main_interpreter = current;
    return current != -1;
  }
  if (main_interpreter != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per "
                    "process.");
    return false;
  }
  return true;
}

PyObject* create_module(PyObject* spec, PyModuleDef* def) {
  ModuleFrame* frame = the_frame;
  if (!check_single_interpreter()) return nullptr;
  // The body runs once per process: a repeated import gets the same module.
  if (frame->module) return Py_NewRef(frame->module);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

bool check_binary_version(const ModuleFrame& frame) {
  // PY_VERSION_HEX keeps the major version in bits 24–31 and the minor in bits 16–23, so
  // 0x030B00F0 gives 3.11.
  const int compiled_major = (frame.compile_version_hex >> 24) & 0xFF;
  const int compiled_minor = (frame.compile_version_hex >> 16) & 0xFF;
  const int runtime_major = (Py_Version >> 24) & 0xFF;
  const int runtime_minor = (Py_Version >> 16) & 0xFF;
  if (compiled_major == runtime_major && compiled_minor == runtime_minor) return true;
  // A mismatch only warns, and it fails the load only when a warning filter turns the warning into
  // an exception.
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          compiled_major, compiled_minor, frame.dotted_name, "does not match", runtime_major,
                          runtime_minor) == 0;
}

int exec_module(PyObject* module) {
  ModuleFrame* frame = the_frame;
  if (frame->module) {
    // The same module object arrives again when create_module returned the stored module for a
    // repeated import.
    if (frame->module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.", frame->short_name);
    return -1;
  }
  if (!check_binary_version(*frame)) return -1;
  // Set before the body runs, so an import of this module from inside its own body gets this
  // module from create_module instead of running the body again.
  frame->module = Py_NewRef(module);
  auto info = std::make_shared<ModuleInfo>();
  info->name = frame->dotted_name;
  info->file = frame->file;
  info->globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module));
  try {
    // Module-level lookups fall back to builtins, so the namespace needs `__builtins__`.
    if (!info->globals.contains("__builtins__")) info->globals["__builtins__"] = py::handle(PyEval_GetBuiltins());
    Module body_module(info);
    frame->body(body_module);
    return 0;
  } catch (...) {
    set_error_from_current_exception();
  }
  // A failed body leaves the module uninitialised: the next import runs it again.
  const std::string entry = std::string("init ") + frame->dotted_name;
  add_traceback(entry.c_str(), frame->file, 1, info->globals);
  // Releases the reference taken before the body ran, and resets the frame so that exec can run
  // again.
  Py_CLEAR(frame->module);
  return -1;
}

}  // namespace

ModuleFrame::ModuleFrame(const char* short_name, const char* dotted_name, const char* file, ModuleBody body,
                         int compile_version_hex)
    : short_name(short_name), dotted_name(dotted_name), file(file), body(body),
      compile_version_hex(compile_version_hex) {
  slots[0] = {Py_mod_create, reinterpret_cast<void*>(create_module)};
  slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec_module)};
  // The zero slot ends the slot list; m_size 0 below means the module has no per-module state.
  slots[2] = {0, nullptr};
  def = {PyModuleDef_HEAD_INIT, short_name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
  // The static frame built by QV_MODULE records itself here; exec and create read it instead of
  // the module object.
  the_frame = this;
}

PyObject* ModuleFrame::definition() { return PyModuleDef_Init(&def); }

}  // namespace qv
