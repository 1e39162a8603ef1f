// Classes built the way a class statement builds them: the metaclass (the
// most derived of an explicit one and the bases' own), its __prepare__
// namespace, __module__ and __qualname__, then the members in the order
// given, then metaclass(name, bases, namespace).
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "runtime/function.h"

namespace qv {
namespace py = pybind11;

class ClassBuilder {
 public:
  // `metaclass`, when given, is the class statement's `metaclass=` keyword.
  ClassBuilder(ModuleInfoPtr module, std::string name, py::tuple bases, py::object metaclass = {});

  // An instance method; its qualified name is "<Class>.<method>".
  py::object method(Signature signature, Body body);
  // A method wrapped in classmethod().
  py::object classmethod(Signature signature, Body body);
  // Any other class attribute (including "__annotations__").
  void set(const char* name, py::object value);

  // Creates the class; super() in its methods refers to it from now on.
  py::object create();

 private:
  Signature qualify(Signature signature) const;

  ModuleInfoPtr module_;
  std::string name_;
  py::tuple bases_;
  py::object metaclass_;
  py::object namespace_;
  ClassCell cell_;
};

}  // namespace qv
