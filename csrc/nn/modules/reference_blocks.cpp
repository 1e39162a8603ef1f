// Replacements of the reference layout's Flux blocks and last layer.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

py::object not_available(Frame& f) {
  raise(PyExc_NotImplementedError, "reference-layout Flux blocks are not available yet");
}

}  // namespace

void define_reference_blocks(Module& m) {
  auto tensor = [](const char* name) { return arg(name).annotated("Tensor"); };
  bind_replacement(
      m, "SingleStreamBlock",
      {{init_signature(520), not_available},
       {{"forward", {arg("self"), tensor("x"), tensor("vec"), tensor("pe")}, "Tensor", 560}, not_available}});
  bind_replacement(
      m, "DoubleStreamBlock",
      {{{"forward", {arg("self"), tensor("img"), tensor("txt"), tensor("vec"), tensor("pe")}, "", 640},
        not_available}});
  bind_replacement(m, "LastLayer",
                   {{{"forward", {arg("self"), tensor("x"), tensor("vec")}, "Tensor", 760}, not_available}});
}

}  // namespace qv::modules
