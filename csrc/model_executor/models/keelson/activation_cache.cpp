// QvlModelBaseWrapper.reset_activation_cache and _register_cache: act on the
// layer wrappers that the last _wrap_layers call recorded.
#include "model_executor/models/keelson/keelson.h"

namespace qv::keelson {

namespace {

// Whether `layer.activation_cache` can be read; a read that fails with any
// ordinary exception counts as absence.
bool has_activation_cache(py::handle layer) {
  try {
    py::getattr(layer, "activation_cache");
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;
  }
}

bool is_attention_wrapper(Frame& f, py::handle layer) {
  return py::isinstance(layer, f.g("QvlAttentionWrapper")) || py::isinstance(layer, f.g("QvlMochiAttentionWrapper"));
}

}  // namespace

py::object reset_activation_cache(Frame& f) {
  py::object wrapped_layers = f["self"].attr("wrapped_layers");
  for (py::handle layer : wrapped_layers) {
    if (has_activation_cache(layer)) {
      py::setattr(layer, "activation_cache", py::none());
      continue;
    }
    py::object info = f.g("logger").attr("info");
    info(format_text({py::str("layer "), py::type::of(layer),
                      py::str(" has no attribute activation_cache, do not need to reset")}));
  }
  return py::none();
}

py::object register_cache(Frame& f) {
  py::object wrapped_layers = f["self"].attr("wrapped_layers");
  for (py::handle layer : wrapped_layers) {
    if (!is_attention_wrapper(f, layer)) continue;
    py::object cache_manager = f.g("get_cache_manager")();
    cache_manager.attr("register_cache_entry")(layer, "layer_type"_a = "attn", "cache_type"_a = "naive_cache");
  }
  return py::none();
}

}  // namespace qv::keelson
