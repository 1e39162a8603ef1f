// Module body of quorvel.compilers.hookup. Importing it registers the
// replacement classes: it reads the installed diffusers version, builds
// `torch2quorvel_class_map` (library class -> replacement class) with the
// entries that version admits, and hands that very dictionary to the
// transform manager as its last step, so a failed import registers nothing.
#include "runtime/runtime.h"

namespace qv::hookup {
namespace {

// A map entry by the module-level names of its key and its value.
struct Entry {
  const char* key;
  const char* value;
};

// `torch2quorvel_class_map.update({key: value, ...})`, reading the names as
// they are bound now; a key already present keeps its place.
void merge(const Module& m, std::initializer_list<Entry> entries) {
  py::object update = attr(m.g("torch2quorvel_class_map"), "update");
  py::dict added;
  for (const Entry& entry : entries) added[m.g(entry.key)] = m.g(entry.value);
  call(update, added);
}

// `diffusers_version >= <bound version>`
bool diffusers_at_least(const Module& m, const char* bound_version) {
  return ge(m.g("diffusers_version"), m.g(bound_version));
}

void bind_versions(Module& m) {
  py::object parse = attr(m.g("version"), "parse");
  m.bind("diffusers_version", call(parse, call_method(attr(m.g("importlib"), "metadata"), "version", "diffusers")));
  m.bind("diffusers_0310_v", call(parse, "0.31.0"));
  m.bind("diffusers_0300_v", call(parse, "0.30.0"));
}

// The Flux family and the layers it shares with other models (diffusers 0.30.0 on).
void add_flux_entries(Module& m) {
  m.from_import_as("diffusers.models.activations", {{"GELU", "SrcGELU"}});
  m.from_import_as("diffusers.models.embeddings", {{"Timesteps", "SrcTimesteps"}});
  m.from_import_as("diffusers.models.normalization", {{"AdaLayerNormZero", "SrcAdaLayerNormZero"},
                                                      {"AdaLayerNormZeroSingle", "SrcAdaLayerNormZeroSingle"},
                                                      {"RMSNorm", "SrcRMSNorm"}});
  m.from_import_as("diffusers.models.transformers.transformer_flux",
                   {{"FluxSingleTransformerBlock", "SrcFluxSingleTransformerBlock"},
                    {"FluxTransformerBlock", "SrcFluxTransformerBlock"}});
  m.from_import_as("torch.nn", {{"LayerNorm", "SrcLayerNorm"}});
  m.from_import("nn.modules",
                {"AdaLayerNormZero", "AdaLayerNormZeroSingle", "FluxSingleTransformerBlock", "FluxTransformerBlock",
                 "GELU", "LayerNorm", "RMSNorm4D", "Timesteps"},
                2);
  merge(m, {{"SrcGELU", "GELU"},
            {"SrcLayerNorm", "LayerNorm"},
            {"SrcRMSNorm", "RMSNorm4D"},
            {"SrcTimesteps", "Timesteps"},
            {"SrcAdaLayerNormZero", "AdaLayerNormZero"},
            {"SrcAdaLayerNormZeroSingle", "AdaLayerNormZeroSingle"},
            {"SrcFluxSingleTransformerBlock", "FluxSingleTransformerBlock"},
            {"SrcFluxTransformerBlock", "FluxTransformerBlock"}});
}

// SD3 and SD3.5 (diffusers 0.31.0 on). Timesteps is merged again, in its place.
void add_sd3_entries(Module& m) {
  m.from_import_as("diffusers.models.attention", {{"JointTransformerBlock", "SrcJointTransformerBlock"}});
  m.from_import_as("diffusers.models.embeddings", {{"PixArtAlphaTextProjection", "SrcPixArtAlphaTextProjection"},
                                                   {"TimestepEmbedding", "SrcTimestepEmbedding"}});
  m.from_import_as("diffusers.models.normalization",
                   {{"AdaLayerNormContinuous", "SrcAdaLayerNormContinuous"},
                    {"SD35AdaLayerNormZeroX", "SrcSD35AdaLayerNormZeroX"}});
  m.from_import("nn.joinery",
                {"AdaLayerNormContinuous", "JointTransformerBlock", "PixArtAlphaTextProjection",
                 "SD35AdaLayerNormZeroX", "TimestepEmbedding"},
                2);
  merge(m, {{"SrcTimesteps", "Timesteps"},
            {"SrcTimestepEmbedding", "TimestepEmbedding"},
            {"SrcPixArtAlphaTextProjection", "PixArtAlphaTextProjection"},
            {"SrcSD35AdaLayerNormZeroX", "SD35AdaLayerNormZeroX"},
            {"SrcAdaLayerNormContinuous", "AdaLayerNormContinuous"},
            {"SrcJointTransformerBlock", "JointTransformerBlock"}});
}

}  // namespace
}  // namespace qv::hookup

QV_MODULE(hookup, "quorvel.compilers.hookup", "src/quorvel/compilers/hookup") {
  using namespace qv;
  using namespace qv::hookup;

  m.import_("importlib.metadata");
  m.import_("diffusers");
  m.import_("torch");
  m.from_import("packaging", {"version"});
  bind_versions(m);
  m.bind("torch2quorvel_class_map", py::dict());

  m.from_import_as("quorvel.quantization.ingot", {{"Fp8QuantLinear", "SrcFp8QuantLinear"}});
  m.from_import("nn.modules", {"Fp8QuantLinear"}, 2);
  m.from_import("custom_transform", {"transform_mgr"}, 1);
  merge(m, {{"SrcFp8QuantLinear", "Fp8QuantLinear"}});

  if (diffusers_at_least(m, "diffusers_0300_v")) add_flux_entries(m);
  if (diffusers_at_least(m, "diffusers_0310_v")) add_sd3_entries(m);

  py::object update_class_proxies = attr(m.g("transform_mgr"), "update_class_proxies");
  call(update_class_proxies, m.g("torch2quorvel_class_map"));
}
