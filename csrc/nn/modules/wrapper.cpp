// QuorvelModuleWrapper, the base of every replacement module: it keeps the
// library module as its one child and falls back to it for what it does not
// hold itself. LoraLinear puts the inner linear layer of a LoRA-carrying layer
// first in that fall-back.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

const char* const kChild = "quorvel_wrapper_model";

// Runs `attempt`; an Exception it raises (never a BaseException such as
// KeyboardInterrupt) is discarded and `fallback` runs as in an except block,
// so what the fall-back raises carries the discarded exception as context.
template <typename Attempt, typename Fallback>
py::object with_fallback(Attempt attempt, Fallback fallback) {
  try {
    return attempt();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    ExceptBlock handling(error);
    return fallback();
  }
}

// The wrapped module: the child entry itself, a KeyError when it is gone.
py::object wrapped_module(const py::object& self) { return self.attr("_modules")[py::str(kChild)]; }

py::object init(Frame& f) {
  f.super_().attr("__init__")();
  py::setattr(f["self"], kChild, f["org_model"]);
  return py::none();
}

py::object forward(Frame& f) {
  const py::tuple args = f["args"];
  const py::dict kwargs = f["kwargs"];
  return f["self"].attr(kChild)(*args, **kwargs);
}

// The registry that holds `name` on the wrapper itself, or an empty handle.
py::object own_registry(const py::object& self, const py::object& name) {
  for (const char* registry : {"_modules", "_parameters", "_buffers"}) {
    py::object entries = self.attr(registry);
    if (entries.contains(name)) return entries;
  }
  return {};
}

py::object getattr_(Frame& f) {
  const py::object self = f["self"], name = f["attr_name"];
  return with_fallback([&] { return f.super_().attr("__getattribute__")(name); },
                       [&]() -> py::object {
                         if (py::object registry = own_registry(self, name)) return registry[name];
                         return py::getattr(wrapped_module(self), name);
                       });
}

py::object delattr_(Frame& f) {
  const py::object self = f["self"], name = f["attr_name"];
  with_fallback([&] { return f.super_().attr("__delattr__")(name); },
                [&] {
                  if (py::object registry = own_registry(self, name))
                    registry.attr("__delitem__")(name);
                  else
                    py::delattr(wrapped_module(self), name);
                  return py::none();
                });
  return py::none();
}

py::object repr(Frame& f) {
  const py::object self = f["self"];
  const py::str extra_repr = self.attr(kChild).attr("__repr__")();
  py::list extra_lines;
  if (py::len(extra_repr) != 0) extra_lines = extra_repr.attr("split")("\n");
  py::object main_str = add(py::str("QuorvelWrapper."), add(self.attr(kChild).attr("_get_name")(), py::str("(")));
  if (py::len(extra_lines) == 1)
    main_str = add(main_str, extra_lines[0]);
  else if (py::len(extra_lines) > 1)
    main_str = add(main_str, add(add(py::str("\n  "), py::str("\n  ").attr("join")(extra_lines)), py::str("\n")));
  return add(main_str, py::str(")"));
}

// The inner linear layer of the wrapped LoRA-carrying layer.
py::object inner_linear(const py::object& self) { return wrapped_module(self).attr("linear"); }

py::object lora_delattr(Frame& f) {
  const py::object self = f["self"], name = f["attr_name"];
  with_fallback(
      [&] {
        py::delattr(inner_linear(self), name);
        return py::none();
      },
      [&] { return f.g("QuorvelModuleWrapper").attr("__delattr__")(self, name); });
  return py::none();
}

py::object lora_getattr(Frame& f) {
  const py::object self = f["self"], name = f["attr_name"];
  return with_fallback([&] { return py::getattr(inner_linear(self), name); },
                       [&] { return f.g("QuorvelModuleWrapper").attr("__getattr__")(self, name); });
}

py::object lora_forward(Frame& f) {
  const py::object self = f["self"], input = f["input"];
  const py::tuple args = f["args"];
  const py::dict kwargs = f["kwargs"];
  py::object out = self.attr("linear")(input, *args, **kwargs);
  const py::object lora_states = self.attr("cal_lora_states")(input);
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
