// What is attached to a layer: whether calling it would compute exactly what
// its fields say, so that a replacement may read them into a fused kernel.
#include "nn/replacement/replacement.h"

namespace qv::replacement {

namespace {

// The entry `name` of a dictionary, null when it has none.
PyObject* entry(PyObject* dict, const char* name) {
  PyObject* value = PyDict_GetItemWithError(dict, interned(name).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

bool holds_any(PyObject* registry) { return registry && truthy(registry); }

// PyTorch's module hooks that fire on every module call.
bool global_hooks_set(Frame& f) {
  const py::object module = attr(attr(attr(f.g("torch"), "nn"), "modules"), "module");
  return truthy(attr(module, "_global_forward_hooks")) || truthy(attr(module, "_global_forward_pre_hooks"));
}

// A layer of the host application: its class has the cast switch.
bool is_host_layer(const py::object& layer) {
  return _PyType_Lookup(Py_TYPE(layer.ptr()), interned("comfy_cast_weights").ptr()) != nullptr;
}

// A host layer casts or patches its weight at call time when its cast switch
// is on (unless it has nothing to cast) or it holds weight or bias functions;
// other layers have no switch.
bool casts_or_patches(const py::object& layer, CastSwitch cast_switch = CastSwitch::Casts) {
  if (!is_host_layer(layer)) return false;
  return (cast_switch == CastSwitch::Casts && truthy(attr(layer, "comfy_cast_weights"))) ||
         truthy(attr(layer, "weight_function")) || truthy(attr(layer, "bias_function"));
}

// Whether the kernels may read `tensor` as it is: None, or a tensor of
// PyTorch's own (a torch.Tensor, or an nn.Parameter holding one; not a
// subclass such as a quantizer's) that is not offloaded to the meta device.
bool plain_tensor(Frame& f, const py::object& tensor) {
  if (tensor.is_none()) return true;
  const py::handle type = py::type::handle_of(tensor);
  if (!is(type, attr(f.g("torch"), "Tensor")) && !is(type, attr(f.g("nn"), "Parameter"))) return false;
  return !truthy(attr(tensor, "is_meta"));
}

// Whether the tensor `field` of `layer` (when one is named) is plain.
bool plain_field(Frame& f, const py::object& layer, const char* field) {
  return !field || plain_tensor(f, attr(layer, field));
}

// Whether `module` itself adds nothing to its class's forward: no forward
// hooks or pre-hooks of its own and no forward set on the instance
// (offloading sets one).
bool own_forward_plain(const py::object& module) {
  const py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(module.ptr(), nullptr));
  if (!dict) throw py::error_already_set();
  if (entry(dict.ptr(), "forward")) return false;
  return !holds_any(entry(dict.ptr(), "_forward_hooks")) && !holds_any(entry(dict.ptr(), "_forward_pre_hooks"));
}

// The module whose fields a read through `layer` reaches (through each
// wrapper, the module it wraps), or an empty handle when one of them does
// more than its forward when called.
py::object field_owner(Frame& f, py::object layer) {
  if (global_hooks_set(f)) return {};
  const py::object wrapper = f.g("QuorvelModuleWrapper");
  while (true) {
    if (!own_forward_plain(layer)) return {};
    if (!py::isinstance(layer, wrapper)) return layer;
    layer = wrapped_module(layer);
  }
}

py::object fp8_layer_class() { return attr(py::module_::import("quorvel.quantization.ingot"), "Fp8QuantLinear"); }

// The linear layers whose fields the stages know: torch.nn.Linear itself, a
// host Linear, and the FP8 layer of ingot.
bool linear_kind(Frame& f, const py::object& layer) {
  const py::object linear = attr(f.g("nn"), "Linear");
  if (is(py::type::handle_of(layer), linear)) return true;
  if (py::isinstance(layer, linear)) return is_host_layer(layer);
  return py::isinstance(layer, fp8_layer_class());
}

// Whether an FP8 layer's weight is still FP8: a dtype cast of the model turns
// it into a 16-bit tensor that the layer's scales no longer describe.
bool fp8_weight_kept(const py::object& layer, const py::object& weight) {
  if (weight.is_none() || !py::isinstance(layer, fp8_layer_class())) return true;
  return truthy(call(attr(py::module_::import("quorvel.utils.types"), "is_fp8_type"), attr(weight, "dtype")));
}

}  // namespace

py::object wrapped_module(const py::object& wrapper) {
  return attr(wrapper, "_modules")[interned("quorvel_wrapper_model")];
}

bool calls_plain_forward(Frame& f, const py::object& module) {
  return own_forward_plain(module) && !global_hooks_set(f);
}

bool reads_fields(Frame& f, const py::object& layer, const char* field) {
  const py::object owner = field_owner(f, layer);
  return owner && !casts_or_patches(owner) && plain_field(f, owner, field);
}

bool reads_linear_fields(Frame& f, const py::object& layer, CastSwitch cast_switch) {
  const py::object owner = field_owner(f, layer);
  if (!owner || !linear_kind(f, owner) || casts_or_patches(owner, cast_switch)) return false;
  const py::object weight = attr(owner, "weight");
  return plain_tensor(f, weight) && plain_field(f, owner, "bias") && fp8_weight_kept(owner, weight);
}

bool runs_wrapped(Frame& f, const py::object& self, const char* field) {
  return !reads_fields(f, wrapped_module(self), field);
}

py::object call_wrapped(Frame& f, const py::object& self) { return f.pass_on(wrapped_module(self)); }

bool holds_default_processor(const py::object& attention, std::initializer_list<const char*> defaults) {
  const py::handle processor_class = py::type::handle_of(attr(attention, "processor"));
  for (const char* name : defaults)
    if (is(processor_class, import_from("diffusers.models.attention_processor", name))) return true;
  return false;
}

LinearUse linear_use(Frame& f, const py::object& layer, CastSwitch cast_switch) {
  if (!py::isinstance(layer, f.g("LoraLinear")))
    return reads_linear_fields(f, layer, cast_switch) ? LinearUse::Fields : LinearUse::Module;
  // A LoraLinear's own call adds its term to its inner linear's output.
  if (own_forward_plain(layer) && reads_linear_fields(f, attr(wrapped_module(layer), "linear"), cast_switch))
    return LinearUse::FieldsWithLora;
  return LinearUse::Module;
}

}  // namespace qv::replacement
