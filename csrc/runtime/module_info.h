// What every function object of one module shares: the module's dotted name,
// its source path for traceback entries, and its namespace.
#pragma once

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
};

using ModuleInfoPtr = std::shared_ptr<ModuleInfo>;

}  // namespace qv
