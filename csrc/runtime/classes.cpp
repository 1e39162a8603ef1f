/*
 * The constructor picks the metaclass and fills the namespace that the metaclass's __prepare__
 * returns (or a plain dict) with __module__ and __qualname__. method, classmethod and set then add
 * members to that namespace in call order, and create calls the metaclass with it. Every function
 * made here holds the same class cell, which stays empty until create stores the new class, so
 * super() inside those methods works only after create.
 */
#include "runtime/classes.h"

#include "runtime/errors.h"

namespace qv {

namespace {

// The most derived metaclass among `explicit_metaclass` (type when not given)
// and the bases' types, as a class statement picks it. An explicit metaclass
// that is not a type is used as it is.
py::object calculate_metaclass(const py::tuple& bases, py::object explicit_metaclass) {
  // A non-type metaclass, such as a plain function, skips the check against the bases.
  if (explicit_metaclass && !PyType_Check(explicit_metaclass.ptr())) return explicit_metaclass;
  auto winner = explicit_metaclass
                    ? std::move(explicit_metaclass)
                    : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // For each base, the current winner is kept when it already derives from that base's type, and
  // replaced when the base's type derives from it. For example, bases whose types are type and
  // ABCMeta give ABCMeta. Two unrelated metaclasses raise TypeError.
  for (py::handle base : bases) {
    auto candidate = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(winner.ptr()),
                         reinterpret_cast<PyTypeObject*>(candidate.ptr())))
      continue;
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(candidate.ptr()),
                         reinterpret_cast<PyTypeObject*>(winner.ptr()))) {
      winner = candidate;
      continue;
    }
    raise(PyExc_TypeError,
          "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
          "metaclasses of all its bases");
  }
  return winner;
}

}  // namespace

ClassBuilder::ClassBuilder(ModuleInfoPtr module, std::string name, py::tuple bases, py::object metaclass)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)),
      cell_(std::make_shared<py::object>()) {
  // The winner must be known before __prepare__ is looked up, because __prepare__ is taken from
  // the winning metaclass, not from the explicit one.
  metaclass_ = calculate_metaclass(bases_, std::move(metaclass));
  if (py::hasattr(metaclass_, "__prepare__"))
    namespace_ = metaclass_.attr("__prepare__")(name_, bases_);
  else
    namespace_ = py::dict();
  set("__module__", py::str(module_->name));
  set("__qualname__", py::str(name_));
}

// For a class "Linear" and a method "forward", qualname becomes "Linear.forward".
Signature ClassBuilder::qualify(Signature signature) const {
  signature.qualname = name_ + "." + signature.name;
  return signature;
}

py::object ClassBuilder::method(Signature signature, Body body) {
  const std::string name = signature.name;
  auto function = make_function(std::make_shared<const Signature>(qualify(std::move(signature))),
                                std::move(body), module_, {}, cell_);
  set(name.c_str(), function);
  return function;
}

// The namespace receives the classmethod wrapper, but the caller gets back the bare function
// object.
py::object ClassBuilder::classmethod(Signature signature, Body body) {
  const std::string name = signature.name;
  auto function = make_function(std::make_shared<const Signature>(qualify(std::move(signature))),
                                std::move(body), module_, {}, cell_);
  set(name.c_str(), module_->lookup("classmethod")(function));
  return function;
}

void ClassBuilder::set(const char* name, py::object value) {
  // PyObject_SetItem is used instead of a dict call so that a mapping returned by __prepare__ sees
  // each assignment through its own __setitem__.
  if (PyObject_SetItem(namespace_.ptr(), py::str(name).ptr(), value.ptr()) < 0)
    throw py::error_already_set();
}

// Filling the shared cell is what later lets super() resolve inside methods built through this
// builder.
py::object ClassBuilder::create() {
  py::object cls = metaclass_(py::str(name_), bases_, namespace_);
  *cell_ = cls;
  return cls;
}

}  // namespace qv
