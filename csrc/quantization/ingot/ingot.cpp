// Module body of quorvel.quantization.ingot: imports, the custom-operator
// namespace, then QuantModuleBase, Fp8QuantLinear and Int8QuantLinear in the
// order the module creates them.
#include "quantization/ingot/ingot.h"

namespace qv::ingot {

// QuantModuleBase adds nothing to nn.Module's construction. It only gives both quantized layers a
// common base class.
py::object quant_module_base_init(Frame& f) {
  call_method(f.super_(), "__init__");
  return py::none();
}

namespace {

// The builtin type object is viewed as a handle without taking a new reference, which is enough
// because builtin types live for the whole process.
py::handle exact(PyTypeObject& type) { return reinterpret_cast<PyObject*>(&type); }

// Both sizes are keyword-only parameters annotated int.
Param size_param(const char* name) { return kwonly(name).annotated("int").typed(exact(PyLong_Type)); }
Param flag(const char* name, bool default_value) {
  return kwonly(name, py::bool_(default_value)).annotated("bool");
}
Param device_param() { return kwonly("device", py::none()).annotated("Optional[Union[str, torch.device]]"); }
Param dtype_param() { return kwonly("dtype", py::none()).annotated("Optional[torch.dtype]"); }
Param module_param() { return arg("module").annotated("nn.Module"); }
// The name parameter defaults to None, and new_layer_like then falls back to the module's class
// name.
Param name_param() { return kwonly("name", py::none()).annotated("Optional[str]").typed(exact(PyUnicode_Type), true); }
// Read from the module's `torch` each time a method that takes it is created.
Param fp8_dtype_param(Module& m) {
  // float8_e4m3fn is the default for __init__, from_linear and from_meta alike.
  return kwonly("fp8_dtype", m.g("torch").attr("float8_e4m3fn")).annotated("torch.dtype");
}

Signature forward_signature(int line) {
  return {"forward", {arg("self"), arg("x").annotated("torch.Tensor")}, "torch.Tensor", line};
}

void add_quant_module_base(Module& m) {
  ClassBuilder cls = m.class_("QuantModuleBase", py::make_tuple(m.g("nn").attr("Module")));
  cls.method({"__init__", {arg("self")}, "", 12}, quant_module_base_init);
  // QuantModuleBase must be bound before either layer class is built, because both read it through
  // m.g as their base.
  m.bind("QuantModuleBase", cls.create());
}

void add_fp8_quant_linear(Module& m) {
  ClassBuilder cls = m.class_("Fp8QuantLinear", py::make_tuple(m.g("QuantModuleBase")));
  // Every parameter after self is keyword-only. bias defaults to False, and act_per_tensor and
  // weight_per_tensor default to True.
  cls.method({"__init__",
              {arg("self"), size_param("in_features"), size_param("out_features"), flag("bias", false),
               fp8_dtype_param(m), flag("act_per_tensor", true), flag("weight_per_tensor", true),
               device_param(), dtype_param()},
              "", 18},
             fp8_init);
  cls.method(forward_signature(50), fp8_forward);
  // The lambda builds a fresh Param list for each class method, so fp8_dtype_param reads
  // torch.float8_e4m3fn once per method created.
  auto class_method_params = [&] {
    return std::vector<Param>{arg("cls"), module_param(), name_param(), fp8_dtype_param(m),
                              flag("act_per_tensor", true), flag("weight_per_tensor", true)};
  };
  cls.classmethod({"from_linear", class_method_params(), "", 80}, fp8_from_linear);
  cls.classmethod({"from_meta", class_method_params(), "", 110}, fp8_from_meta);
  m.bind("Fp8QuantLinear", cls.create());
}

void add_int8_quant_linear(Module& m) {
  ClassBuilder cls = m.class_("Int8QuantLinear", py::make_tuple(m.g("QuantModuleBase")));
  // This constructor follows the FP8 one but takes symm_quant_act instead of fp8_dtype. The flag
  // decides whether the layer also gets a w_acc buffer.
  cls.method({"__init__",
              {arg("self"), size_param("in_features"), size_param("out_features"), flag("bias", false),
               flag("symm_quant_act", true), flag("act_per_tensor", true), flag("weight_per_tensor", true),
               device_param(), dtype_param()},
              "", 140},
             int8_init);
  cls.method(forward_signature(170), int8_forward);
  // The int8 parameters need no module lookup, so this lambda captures nothing.
  auto class_method_params = [] {
    return std::vector<Param>{arg("cls"), module_param(), name_param(), flag("symm_quant_act", true),
                              flag("act_per_tensor", true), flag("weight_per_tensor", true)};
  };
  // from_linear and from_meta take the same parameters and differ only in whether the weight is
  // filled.
  cls.classmethod({"from_linear", class_method_params(), "", 200}, int8_from_linear);
  cls.classmethod({"from_meta", class_method_params(), "", 230}, int8_from_meta);
  m.bind("Int8QuantLinear", cls.create());
}

}  // namespace

}  // namespace qv::ingot

QV_MODULE(ingot, "quorvel.quantization.ingot", "src/quorvel/quantization/ingot") {
  using namespace qv;
  using namespace qv::ingot;

  // All imports run before any class is created, because the class builders read torch and nn, and
  // the layer methods read checks and the utils functions from this namespace.
  m.from_import("typing", {"Optional", "Union"});
  m.import_("torch");
  m.from_import("torch", {"nn"});
  m.import_("quorvel");
  m.from_import("quorvel.utils", {"checks"});
  m.from_import("utils", {"fp8_quantize", "int8_quantize", "int8_quantize_symm", "scaled_fp8_mm", "scaled_int8_mm"},
                1);
  // This binds torch.ops.quorvel_cuda under a plain name, and fp8_forward takes _scaled_mm from
  // it. The binding happens after quorvel is imported.
  m.bind("quorvel_cuda", m.g("torch").attr("ops").attr("quorvel_cuda"));

  // The classes are created in dependency order: the base first, then the two layers that subclass
  // it.
  add_quant_module_base(m);
  add_fp8_quant_linear(m);
  add_int8_quant_linear(m);

  // An empty __test__ dict is the last binding of the module body.
  m.bind("__test__", py::dict());
}
