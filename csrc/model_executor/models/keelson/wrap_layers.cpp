// QvlModelBaseWrapper._wrap_layers: replaces the chosen children of every
// module of a model by the layer wrappers that the registry gives.
#include "model_executor/models/keelson/keelson.h"

namespace qv::keelson {

namespace {

// A child is chosen by its attribute name or by the first listed class it is
// an instance of; the class scan runs in either case.
bool is_chosen(py::handle subname, py::handle submodule, py::handle classes_to_wrap, py::handle names_to_wrap) {
  bool need_wrap = contains(names_to_wrap, subname);
  for (py::handle cls : classes_to_wrap) {
    if (py::isinstance(submodule, cls)) {
      need_wrap = true;
      break;
    }
  }
  return need_wrap;
}

// The keyword arguments listed for a child's attribute name, or none.
py::object additional_args_for(const py::dict& addition_args, py::handle subname) {
  if (addition_args.contains(subname)) return addition_args[subname];
  return py::dict();
}

// `**value` of a call: a dict is copied, anything else but None goes through dict().
py::dict keyword_arguments(py::handle value) {
  if (value.is_none()) raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
  if (PyDict_CheckExact(value.ptr())) return call_method(value, "copy");
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(value);
}

void log_wrapping(Frame& f, const py::object& name, const py::object& subname, py::handle model,
                  py::handle wrapper) {
  py::object info = attr(f.g("logger"), "info");
  py::object rank = attr(call(f.g("get_world_group")), "rank");
  call(info, format_text({interned("[RANK "), rank, interned("] Wrapping "), name, interned("."), subname,
                          interned(" in model class "), attr(py::type::of(model), "__name__"), interned(" with "),
                          attr(wrapper, "__name__")}));
}

// The first attention of a Latte temporal block is built in its temporal
// form, without the child's additional arguments.
py::object construct_wrapper(py::handle wrapper, py::handle submodule, py::handle name, py::handle subname,
                             py::handle additional_args) {
  if (contains(name, interned("temporal_transformer_blocks")) && eq(subname, interned("attn1")))
    return call(wrapper, submodule, "latte_temporal_attention"_a = true);
  // Called directly: pybind11's ** would turn keys that are not strings into strings.
  return call_unpacked(wrapper, py::make_tuple(submodule), keyword_arguments(additional_args));
}

}  // namespace

py::object wrap_layers(Frame& f) {
  py::object self = f["self"];
  py::object model = f["model"];
  const py::object& classes_to_wrap = f["submodule_classes_to_wrap"];
  const py::object& names_to_wrap = f["submodule_name_to_wrap"];
  const auto addition_args = py::reinterpret_borrow<py::dict>(f["submodule_addition_args"]);

  py::list wrapped_layers;
  bool wrap_self_module = false;
  if (model.is_none()) {
    model = attr(self, "module");
    wrap_self_module = true;
  }
  // The walk reaches each module's children as they are after that module
  // has been examined, wrappers installed by this call included.
  for (py::handle named_module : call_method(model, "named_modules")) {
    const auto module_pair = unpack(named_module, 2);
    const py::object& name = module_pair[0];
    const py::object& module = module_pair[1];
    // A layer wrapper's own layer is never wrapped again.
    if (py::isinstance(module, f.g("QvlLayerBaseWrapper"))) continue;
    for (py::handle named_child : call_method(module, "named_children")) {
      const auto child_pair = unpack(named_child, 2);
      const py::object& subname = child_pair[0];
      const py::object& submodule = child_pair[1];
      if (!is_chosen(subname, submodule, classes_to_wrap, names_to_wrap)) continue;
      py::object wrapper = call_method(f.g("QvlLayerWrappersRegister"), "get_wrapper", submodule);
      py::object additional_args = additional_args_for(addition_args, subname);
      log_wrapping(f, name, subname, model, wrapper);
      py::setattr(module, subname, construct_wrapper(wrapper, submodule, name, subname, additional_args));
      wrapped_layers.append(py::getattr(module, subname));
    }
  }
  self.attr("wrapped_layers") = wrapped_layers;
  if (!wrap_self_module) return model;
  self.attr("module") = model;
  return py::none();
}

}  // namespace qv::keelson
