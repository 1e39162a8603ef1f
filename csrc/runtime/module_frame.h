// The module frame: multi-phase initialisation of one extension module whose
// body is a C++ function run once per process.
//
//   QV_MODULE(functional, "quorvel.nn.functional", "src/quorvel/nn/functional") {
//     m.import_("math");
//     ...
//   }
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "runtime/classes.h"
#include "runtime/function.h"

namespace qv {
namespace py = pybind11;

// One name of a from-import and the name it is bound under (`name as alias`).
struct ImportedName {
  const char* name;
  const char* alias;
};

// What a module body works with: its namespace, imports and definitions.
class Module {
 public:
  explicit Module(ModuleInfoPtr info) : info_(std::move(info)) {}

  // `import a.b` binds "a".
  void import_(const char* dotted_name);
  // `from <module> import <names>` at the given relative level; each name is
  // an attribute or an already-loaded submodule, else ImportError.
  void from_import(const char* module_name, std::initializer_list<const char*> names, int level = 0);
  // `from <module> import <name> as <alias>, ...`: the same, bound under the aliases.
  void from_import_as(const char* module_name, std::initializer_list<ImportedName> names, int level = 0);

  void bind(const char* name, py::object value);
  py::object g(const char* name) const { return info_->lookup(name); }

  // A function object of this module (not bound to any name).
  py::object def(Signature signature, Body body) const;
  ClassBuilder class_(const char* name, py::tuple bases, py::object metaclass = {}) const;

  const ModuleInfoPtr& info() const { return info_; }

 private:
  void import_names(const char* module_name, const std::vector<ImportedName>& names, int level);

  ModuleInfoPtr info_;
};

// `from <module_name> import <name>` run by a function body (an absolute
// import at each call), with the same ImportError as Module::from_import.
py::object import_from(const char* module_name, const char* name);

using ModuleBody = void (*)(Module&);

struct ModuleFrame {
  ModuleFrame(const char* short_name, const char* dotted_name, const char* file, ModuleBody body,
              int compile_version_hex = PY_VERSION_HEX);
  // The definition returned from PyInit_<name>.
  PyObject* definition();

  const char* short_name;
  const char* dotted_name;
  const char* file;
  ModuleBody body;
  int compile_version_hex;
  PyObject* module = nullptr;  // set while the body runs and once it has run
  PyModuleDef_Slot slots[3];
  PyModuleDef def;
};

}  // namespace qv

#define QV_MODULE_WITH_VERSION(short_name, dotted_name, file, version_hex)                     \
  static void qv_module_body(::qv::Module& m);                                                 \
  static ::qv::ModuleFrame qv_module_frame(#short_name, dotted_name, file, qv_module_body,     \
                                           version_hex);                                       \
  extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##short_name() {         \
    return qv_module_frame.definition();                                                       \
  }                                                                                            \
  static void qv_module_body(::qv::Module& m)

#define QV_MODULE(short_name, dotted_name, file) \
  QV_MODULE_WITH_VERSION(short_name, dotted_name, file, PY_VERSION_HEX)
