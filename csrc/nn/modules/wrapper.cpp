// QuorvelModuleWrapper, the base of every replacement module: it keeps the
// library module as its one child and falls back to it for what it does not
// hold itself. LoraLinear puts the inner linear layer of a LoRA-carrying layer
// first in that fall-back.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

const char* const kChild = "quorvel_wrapper_model";

// `result` (a new reference) when the attempt that made it succeeded; else an
// Exception it raised (never a BaseException such as KeyboardInterrupt) is
// discarded and `fallback` runs as in an except block, so what the fall-back
// raises carries the discarded exception as context. No C++ exception is
// thrown on the way: attribute reads take the fall-back on every call.
template <typename Fallback>
py::object or_fallback(PyObject* result, Fallback fallback) {
  if (result) return py::reinterpret_steal<py::object>(result);
  py::error_already_set error;  // takes the interpreter's error indicator
  if (!error.matches(PyExc_Exception)) throw error;
  ExceptBlock handling(error);
  return fallback();
}

// A step written with thrown errors as an attempt for or_fallback: its result
// as a new reference, or null with the interpreter's error indicator set.
template <typename Step>
PyObject* attempt(Step step) {
  try {
    return step().release().ptr();
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  }
}

// `name in entries`
bool holds(const py::object& entries, const py::object& name) {
  const int found = PySequence_Contains(entries.ptr(), name.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// The wrapped module: the child entry itself, a KeyError when it is gone.
py::object wrapped_module(const py::object& self) { return attr(self, "_modules")[interned(kChild)]; }

py::object init(Frame& f) {
  call_method(f.super_(), "__init__");
  if (PyObject_SetAttr(f["self"].ptr(), interned(kChild).ptr(), f["org_model"].ptr()) != 0)
    throw py::error_already_set();
  return py::none();
}

py::object forward(Frame& f) { return call_unpacked(attr(f["self"], kChild), f["args"], f["kwargs"]); }

// The registry that holds `name` on the wrapper itself, or an empty handle.
py::object own_registry(const py::object& self, const py::object& name) {
  for (const char* registry : {"_modules", "_parameters", "_buffers"}) {
    py::object entries = attr(self, registry);
    if (holds(entries, name)) return entries;
  }
  return {};
}

// The object's generic lookup of class attributes and instance dictionary.
PyObject* generic_getattribute() {
  static PyObject* const slot =
      PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, interned("__getattribute__").ptr());
  return slot;
}

// Whether `super(cls, self).__getattribute__` is the generic lookup: the first
// class after `cls` in the order of self's class that defines one has it from
// object. (Any other case is left to super() itself.)
bool generic_lookup_after(PyObject* cls, PyObject* self) {
  PyObject* order = Py_TYPE(self)->tp_mro;
  const Py_ssize_t count = order ? PyTuple_GET_SIZE(order) : 0;
  Py_ssize_t i = 0;
  while (i < count && PyTuple_GET_ITEM(order, i) != cls) ++i;
  PyObject* key = interned("__getattribute__").ptr();
  for (++i; i < count; ++i) {
    PyObject* namespace_ = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(order, i))->tp_dict;
    if (PyObject* found = PyDict_GetItemWithError(namespace_, key)) return found == generic_getattribute();
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return false;
}

// `super().__getattribute__(name)` as an attempt; the generic lookup is called
// directly, without a super object or a bound method.
PyObject* super_getattribute(Frame& f, const py::object& self, const py::object& name) {
  if (generic_lookup_after(f.defining_class().ptr(), self.ptr()))
    return PyObject_GenericGetAttr(self.ptr(), name.ptr());
  return attempt([&] { return call_method(f.super_(), "__getattribute__", name); });
}

py::object getattr_(Frame& f) {
  const py::object self = f["self"], name = f["attr_name"];
  return or_fallback(super_getattribute(f, self, name), [&]() -> py::object {
    if (py::object registry = own_registry(self, name)) return registry[name];
    return py::getattr(wrapped_module(self), name);
  });
}

py::object delattr_(Frame& f) {
  const py::object self = f["self"], name = f["attr_name"];
  return or_fallback(attempt([&] { return call_method(f.super_(), "__delattr__", name); }), [&] {
    if (py::object registry = own_registry(self, name))
      call_method(registry, "__delitem__", name);
    else
      py::delattr(wrapped_module(self), name);
    return py::none();
  });
}

py::object repr(Frame& f) {
  const py::object self = f["self"];
  const py::str extra_repr = call_method(attr(self, kChild), "__repr__");
  py::list extra_lines;
  if (py::len(extra_repr) != 0) extra_lines = call_method(extra_repr, "split", "\n");
  py::object main_str =
      add(py::str("QuorvelWrapper."), add(call_method(attr(self, kChild), "_get_name"), py::str("(")));
  if (py::len(extra_lines) == 1)
    main_str = add(main_str, extra_lines[0]);
  else if (py::len(extra_lines) > 1)
    main_str =
        add(main_str, add(add(py::str("\n  "), call_method(py::str("\n  "), "join", extra_lines)), py::str("\n")));
  return add(main_str, py::str(")"));
}

// The inner linear layer of the wrapped LoRA-carrying layer.
py::object inner_linear(const py::object& self) { return attr(wrapped_module(self), "linear"); }

py::object lora_delattr(Frame& f) {
  const py::object self = f["self"], name = f["attr_name"];
  or_fallback(attempt([&] {
                py::delattr(inner_linear(self), name);
                return py::none();
              }),
              [&] { return call_method(f.g("QuorvelModuleWrapper"), "__delattr__", self, name); });
  return py::none();
}

// `self._modules["quorvel_wrapper_model"].linear.<name>` as an attempt: a
// LoRA term's method is read this way on every call, and misses.
PyObject* inner_linear_attribute(const py::object& self, const py::object& name) {
  const auto result = [](PyObject* value) { return py::reinterpret_steal<py::object>(value); };
  const py::object registry = result(PyObject_GetAttr(self.ptr(), interned("_modules").ptr()));
  if (!registry) return nullptr;
  const py::object wrapped = result(PyObject_GetItem(registry.ptr(), interned(kChild).ptr()));
  if (!wrapped) return nullptr;
  const py::object linear = result(PyObject_GetAttr(wrapped.ptr(), interned("linear").ptr()));
  if (!linear) return nullptr;
  return PyObject_GetAttr(linear.ptr(), name.ptr());
}

py::object lora_getattr(Frame& f) {
  const py::object self = f["self"], name = f["attr_name"];
  return or_fallback(inner_linear_attribute(self, name),
                     [&] { return call_method(f.g("QuorvelModuleWrapper"), "__getattr__", self, name); });
}

py::object lora_forward(Frame& f) {
  const py::object self = f["self"], input = f["input"];
  const py::tuple args = f["args"];
  py::tuple linear_args(1 + args.size());
  linear_args[0] = input;
  for (size_t i = 0; i < args.size(); ++i) linear_args[i + 1] = args[i];
  py::object out = call_unpacked(attr(self, "linear"), linear_args, f["kwargs"]);
  const py::object lora_states = call_method(self, "cal_lora_states", input);
  if (lora_states.is_none()) return out;
  PyObject* sum = PyNumber_InPlaceAdd(out.ptr(), lora_states.ptr());  // out += lora_states
  if (!sum) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sum);
}

Signature attr_signature(const char* name, int line) { return {name, {arg("self"), arg("attr_name")}, "", line}; }

}  // namespace

void define_module_wrapper(Module& m) {
  ClassBuilder cls = m.class_("QuorvelModuleWrapper", py::make_tuple(m.g("nn").attr("Module")));
  cls.method(init_signature(8), init);
  cls.method({"forward", {arg("self"), varargs("args"), varkwargs("kwargs")}, "", 12}, forward);
  cls.method(attr_signature("__getattr__", 15), getattr_);
  cls.method(attr_signature("__delattr__", 32), delattr_);
  cls.method({"__repr__", {arg("self")}, "", 49}, repr);
  m.bind("QuorvelModuleWrapper", cls.create());
}

void define_lora_linear(Module& m) {
  bind_replacement(m, "LoraLinear",
                   {{attr_signature("__delattr__", 1032), lora_delattr},
                    {attr_signature("__getattr__", 1038), lora_getattr},
                    {{"forward",
                      {arg("self"), arg("input").annotated("torch.Tensor"), varargs("args"), varkwargs("kwargs")},
                      "torch.Tensor",
                      1044},
                     lora_forward}});
}

}  // namespace qv::modules
