// A module that exercises every feature of the shared runtime, for its tests.
#include "runtime/runtime.h"

namespace {
using namespace qv;

// Returns the six parameter values by position, in the order declared in the signature bound in
// the module body: a, b, args, c, d, kwargs.
py::object signature_probe(Frame& f) { return py::make_tuple(f[0], f[1], f[2], f[3], f[4], f[5]); }

// Built once and shared by every closure make_adder returns. The qualified name places the lambda
// inside make_adder's locals, as the interpreter names it.
const auto kAdderLambda = std::make_shared<const Signature>(
    Signature{"<lambda>", {arg("y")}, "", 21, "make_adder.<locals>.<lambda>", "probe.make_adder.lambda1"});

py::object make_adder(Frame& f) {
  // Captures x as the closure's first cell, and the lambda adds that cell to its own parameter y,
  // so make_adder(2)(5) gives 7.
  return f.make_closure(kAdderLambda, [](Frame& inner) { return add(inner.cell(0), inner[0]); }, {f["x"]});
}

py::object unpack_probe(Frame& f) {
  py::list items;
  // Exposes unpack's error texts directly: unpack_probe([1, 2, 3], 2) takes the exact-list path
  // and raises "too many values to unpack (expected 2)".
  for (py::object& item : unpack(f["value"], f["count"].cast<size_t>())) items.append(item);
  return py::tuple(items);
}

py::object assert_probe(Frame& f) {
  // A None message selects the assertion form without a message, so both spellings are exercised.
  if (f["message"].is_none())
    QV_ASSERT(truthy(f["condition"]));
  else
    QV_ASSERT_MSG(truthy(f["condition"]), f["message"]);
  return py::none();
}

py::object from_import_probe(Frame& f) {
  // Wraps the calling function's module, so the imported name lands in that namespace.
  Module namespace_(f.module());
  const auto module = f["module"].cast<std::string>();
  const auto name = f["name"].cast<std::string>();
  namespace_.from_import(module.c_str(), {name.c_str()}, f["level"].cast<int>());
  return f.g(name.c_str());
}

py::object from_import_as_probe(Frame& f) {
  Module namespace_(f.module());
  const auto module = f["module"].cast<std::string>();
  const auto name = f["name"].cast<std::string>();
  const auto alias = f["alias"].cast<std::string>();
  namespace_.from_import_as(module.c_str(), {{name.c_str(), alias.c_str()}});
  return f.g(alias.c_str());
}

// The call helpers, each with positional and keyword arguments.
py::object calls_probe(Frame& f) {
  const py::object callable = f["callable"], target = f["target"];
  Keywords keywords;
  keywords["x"] = py::int_(1);
  keywords["y"] = py::int_(2);
  keywords["x"] = py::int_(3);  // a name given again keeps its place
  py::list results;  // in this order
  results.append(call(callable, 1, "b"_a = 2, "c"_a = 3));
  // Reuses the Keywords built above, so this call receives x=3 and y=2 after the positional 1.
  results.append(call(callable, Arguments{py::int_(1)}, keywords));
  results.append(call(callable, Arguments{py::int_(1), py::int_(2)}));
  results.append(call_method(target, "method", 5, "key"_a = "value"));
  results.append(attr(target, "attribute"));
  return py::tuple(results);
}

void define_classes(Module& m) {
  ClassBuilder base = m.class_("Base", py::make_tuple());
  base.method({"__init__", {arg("self"), arg("value")}, "", 40}, [](Frame& f) {
    f["self"].attr("value") = f["value"];
    return py::none();
  });
  base.method({"describe", {arg("self")}, "", 44}, [](Frame& f) { return py::str("Base"); });
  m.bind("Base", base.create());

  ClassBuilder child = m.class_("Child", py::make_tuple(m.g("Base")));
  child.method({"__init__", {arg("self"), arg("value"), arg("extra")}, "", 50}, [](Frame& f) {
    // Forwards value to Base.__init__, which stores it on self, before storing extra.
    f.super_().attr("__init__")(f["value"]);
    f["self"].attr("extra") = f["extra"];
    return py::none();
  });
  // Child(...).describe() therefore returns "Base/Child".
  child.method({"describe", {arg("self")}, "", 55}, [](Frame& f) {
    return add(f.super_().attr("describe")(), py::str("/Child"));
  });
  // Child.make(7) builds Child(7, 0), with 0 as extra.
  child.classmethod({"make", {arg("cls"), arg("value")}, "", 58},
                    [](Frame& f) { return f["cls"](f["value"], py::int_(0)); });
  m.bind("Child", child.create());

  // Depends on abc having been imported by the module body, which happens before define_classes
  // runs.
  ClassBuilder abstract = m.class_("Abstract", py::make_tuple(m.g("abc").attr("ABC")));
  m.bind("Abstract", abstract.create());

  ClassBuilder point = m.class_("Point", py::make_tuple());
  py::dict annotations;
  annotations["x"] = "int";
  annotations["y"] = "int";
  point.set("__annotations__", annotations);
  // The string annotations give dataclass two fields, x and y, from which it generates __init__
  // and its other methods before the class is bound.
  m.bind("Point", m.g("dataclass")(point.create()));
}

}  // namespace

QV_MODULE(probe, "probe", "tests/runtime_modules/probe") {
  using namespace qv;
  // Counts body executions for the whole process, so a second run of the module body shows up as a
  // larger body_runs.
  static int body_runs = 0;
  m.import_("os.path");
  m.import_("abc");
  m.from_import("dataclasses", {"dataclass"});
  m.bind("body_runs", py::int_(++body_runs));

  // Covers every parameter kind: a required annotated positional, a defaulted one, *args, a
  // required and a defaulted keyword-only, and **kwargs.
  m.bind("signature_probe",
         m.def({"signature_probe",
                {arg("a").annotated("int"), arg("b", py::int_(2)), varargs("args"), kwonly("c"),
                 kwonly("d", py::int_(4)).annotated("int"), varkwargs("kwargs")},
                "tuple", 10},
               signature_probe));
  m.bind("make_adder", m.def({"make_adder", {arg("x")}, "", 20}, make_adder));
  // Both parameters are keyword-only and each is given a type object through typed; name defaults
  // to None.
  m.bind("typed_probe",
         m.def({"typed_probe",
                {kwonly("count").typed(reinterpret_cast<PyObject*>(&PyLong_Type)).annotated("int"),
                 kwonly("name", py::none()).typed(reinterpret_cast<PyObject*>(&PyUnicode_Type), true)},
                "", 25},
               [](Frame& f) { return py::make_tuple(f[0], f[1]); }));
  m.bind("unpack_probe", m.def({"unpack_probe", {arg("value"), arg("count")}, "", 30}, unpack_probe));
  m.bind("assert_probe",
         m.def({"assert_probe", {arg("condition"), arg("message", py::none())}, "", 32}, assert_probe));
  m.bind("lookup_probe",
         m.def({"lookup_probe", {arg("name")}, "", 34},
               [](Frame& f) { return f.g(f["name"].cast<std::string>().c_str()); }));
  // More parameters than a call holds on the C stack.
  std::vector<Param> wide_params;
  // Parameters a0 to a19 each default to their own index, so wide_probe() returns (0, 1, ..., 19).
  for (int i = 0; i < 20; ++i) wide_params.push_back(arg(("a" + std::to_string(i)).c_str(), py::int_(i)));
  m.bind("wide_probe", m.def({"wide_probe", wide_params, "", 35}, [](Frame& f) {
           py::list values;
           for (int i = 0; i < 20; ++i) values.append(f[i]);
           return py::tuple(values);
         }));
  m.bind("from_import_probe",
         m.def({"from_import_probe", {arg("module"), arg("name"), arg("level", py::int_(0))}, "", 36},
               from_import_probe));
  m.bind("calls_probe", m.def({"calls_probe", {arg("callable"), arg("target")}, "", 37}, calls_probe));
  m.bind("from_import_as_probe",
         m.def({"from_import_as_probe", {arg("module"), arg("name"), arg("alias")}, "", 39}, from_import_as_probe));
  // target(<the call's arguments as received, less the first>)
  m.bind("pass_on_probe",
         m.def({"pass_on_probe", {arg("target"), arg("x", py::none()), kwonly("y", py::none()), varkwargs("kwargs")},
                "", 41},
               [](Frame& f) { return f.pass_on(f["target"]); }));
  // f(f): calling it with itself recurses through function objects alone.
  m.bind("self_apply_probe", m.def({"self_apply_probe", {arg("f")}, "", 38}, [](Frame& f) { return f[0](f[0]); }));
  // Runs last, after the imports of abc and dataclass that the class definitions need.
  define_classes(m);
}
