// QvlModelBaseWrapper.reset_activation_cache and _register_cache: act on the
// layer wrappers that the last _wrap_layers call recorded.
#include "model_executor/models/keelson/keelson.h"

namespace qv::keelson {

namespace {

// Whether `layer.activation_cache` can be read; a read that fails with any
// ordinary exception counts as absence. The failure is cleared where it is
// raised, without becoming a C++ exception.
bool has_activation_cache(py::handle layer) {
  const auto value =
      py::reinterpret_steal<py::object>(PyObject_GetAttr(layer.ptr(), interned("activation_cache").ptr()));
  if (value) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

bool is_attention_wrapper(Frame& f, py::handle layer) {
  return py::isinstance(layer, f.g("QvlAttentionWrapper")) || py::isinstance(layer, f.g("QvlMochiAttentionWrapper"));
}

}  // namespace

py::object reset_activation_cache(Frame& f) {
  py::object wrapped_layers = attr(f["self"], "wrapped_layers");
  for (py::handle layer : wrapped_layers) {
    if (has_activation_cache(layer)) {
      py::setattr(layer, interned("activation_cache"), py::none());
      continue;
    }
    py::object info = attr(f.g("logger"), "info");
    call(info, format_text({interned("layer "), py::type::of(layer),
                            interned(" has no attribute activation_cache, do not need to reset")}));
  }
  return py::none();
}

py::object register_cache(Frame& f) {
  py::object wrapped_layers = attr(f["self"], "wrapped_layers");
  for (py::handle layer : wrapped_layers) {
    if (!is_attention_wrapper(f, layer)) continue;
    py::object cache_manager = call(f.g("get_cache_manager"));
    call_method(cache_manager, "register_cache_entry", layer, "layer_type"_a = interned("attn"),
                "cache_type"_a = interned("naive_cache"));
  }
  return py::none();
}

}  // namespace qv::keelson
