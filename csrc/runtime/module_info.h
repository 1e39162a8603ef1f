// What every function object of one module shares: the module's dotted name,
// its source path for traceback entries, and its namespace.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

struct ModuleInfo {
  std::string name;  // "quorvel.nn.functional"
  std::string file;  // "src/quorvel/nn/functional"
  py::dict globals;  // the module's namespace

  // Late binding: the module namespace first, then the builtins, at each use.
  // Raises NameError like the interpreter.
  py::object lookup(const char* name) const;

 private:
  // Where a name was last found, valid while neither dictionary has changed
  // since: every change of a dictionary gives it a new version tag, unique in
  // the process, so a rebound global is seen at its next use.
  struct FoundName {
    PyObject* key = nullptr;       // interned
    PyObject* builtins = nullptr;  // the builtins dictionary in effect
    uint64_t globals_version = 0, builtins_version = 0;
    PyObject* value = nullptr;     // held by the dictionary it was found in
  };
  mutable std::array<FoundName, 256> found_{};
};

using ModuleInfoPtr = std::shared_ptr<ModuleInfo>;

}  // namespace qv
