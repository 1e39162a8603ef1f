// Replacements of the reference layout's Flux layers: the attention function,
// the MLP embedder, the RMS norms, the modulation record and the modulation.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

py::object not_available(Frame& f) {
  raise(PyExc_NotImplementedError, "reference-layout Flux layers are not available yet");
}

Signature tensor_forward(std::vector<Param> params, const char* result, int line) {
  params.insert(params.begin(), arg("self"));
  return {"forward", std::move(params), result, line};
}

}  // namespace

void define_reference_layers(Module& m) {
  m.bind("optimize_attention_for_comfy",
         m.def({"optimize_attention_for_comfy",
                {arg("q").annotated("Tensor"), arg("k").annotated("Tensor"), arg("v").annotated("Tensor"),
                 arg("pe").annotated("Tensor")},
                "Tensor",
                400},
               not_available));

  bind_replacement(m, "MLPEmbedder",
                   {{tensor_forward({arg("x").annotated("Tensor")}, "Tensor", 420), not_available}});
  bind_replacement(m, "RMSNorm4Comfy", {{hidden_states_forward_signature(440), not_available}});
  bind_replacement(m, "RMSNorm4Comfy4D", {{hidden_states_forward_signature(452), not_available}});

  ClassBuilder record = m.class_("ModulationOut", py::tuple());
  py::dict annotations;
  for (const char* field : {"shift", "scale", "gate"}) annotations[field] = "Tensor";
  record.set("__annotations__", annotations);
  m.bind("ModulationOut", m.g("dataclass")(record.create()));

  bind_replacement(m, "Modulation",
                   {{tensor_forward({arg("vec").annotated("Tensor")}, "tuple", 476), not_available}});
}

}  // namespace qv::modules
