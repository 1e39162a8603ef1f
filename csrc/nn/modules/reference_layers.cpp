// Replacements of the reference layout's Flux layers: the attention function,
// the MLP embedder, the RMS norms, the modulation record and the modulation.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

using replacement::sub_layer;

// The host's RMS norms carry their weight as `scale`; their epsilon is fixed here.
constexpr double kRmsNormEps = 1e-6;

Signature tensor_forward(std::vector<Param> params, const char* result, int line) {
  params.insert(params.begin(), arg("self"));
  return {"forward", std::move(params), result, line};
}

// Rotates q and k, attends, and merges the heads: (B, H, L, Dh) to (B, L, H · Dh).
py::object optimize_attention_for_comfy(Frame& f) {
  const auto rotated = unpack(call(f.g("triton_apply_rope"), f["q"], f["k"], f["pe"]), 2);
  const py::object &q = rotated[0], &k = rotated[1];
  const py::object shape = attr(q, "shape");
  const py::object heads = item(shape, 1);
  const auto sizes = unpack(shape, 4);
  const py::object &batch = sizes[0], &dim_head = sizes[3];
  const py::object out = call(f.g("opt_scaled_dot_product_attention"), q, k, f["v"]);
  const py::object transposed = call_method(out, "transpose", 1, 2);
  return call_method(transposed, "reshape", batch, -1, mul(heads, dim_head));
}

py::object mlp_embedder_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  const py::object x = replacement::post_activated_linear(f, sub_layer(self, "in_layer"), f["x"],
                                                          attr(f.g("ActivationType"), "SILU"));
  return call_method(self, "out_layer", x);
}

py::object rms_norm_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, "scale")) return replacement::call_wrapped(f, self);
  const py::object op = f.g("skip_layer_norm");
  const Arguments args{f["hidden_states"], attr(attr(self, "scale"), "shape"), attr(self, "scale"), py::none(),
                       py::float_(kRmsNormEps)};
  return call(op, args, {"rms_norm"_a = true});
}

py::object rms_norm_4d_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, "scale")) return replacement::call_wrapped(f, self);
  const py::object op = f.g("triton_rms_norm_4d");
  return call(op, Arguments{f["hidden_states"], attr(attr(self, "scale"), "shape"), attr(self, "scale"), py::none(),
                            py::float_(kRmsNormEps)});
}

// SiLU of the conditioning, the linear, then one (B, 1, D) chunk per
// modulation tensor: shift, scale and gate of the first record, and of the
// second when the modulation is double.
py::object modulation_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  const py::object silu = attr(attr(attr(f.g("torch"), "nn"), "functional"), "silu");
  const py::object out = replacement::pre_activated_linear(f, sub_layer(self, "lin"), f["vec"],
                                                           attr(f.g("ActivationType"), "SILU"), silu);
  const py::object chunks =
      call_method(replacement::per_batch_row(out), "chunk", attr(self, "multiplier"), "dim"_a = -1);
  const py::object record = f.g("ModulationOut");
  const py::object first = record(*slice(chunks, 0, 3));
  const py::object second =
      truthy(attr(self, "is_double")) ? record(*slice(chunks, 3, PY_SSIZE_T_MAX)) : py::object(py::none());
  return py::make_tuple(first, second);
}

}  // namespace

void define_reference_layers(Module& m) {
  m.bind("optimize_attention_for_comfy",
         m.def({"optimize_attention_for_comfy",
                {arg("q").annotated("Tensor"), arg("k").annotated("Tensor"), arg("v").annotated("Tensor"),
                 arg("pe").annotated("Tensor")},
                "Tensor",
                400},
               optimize_attention_for_comfy));

  bind_replacement(m, "MLPEmbedder",
                   {{tensor_forward({arg("x").annotated("Tensor")}, "Tensor", 420), mlp_embedder_forward}});
  bind_replacement(m, "RMSNorm4Comfy", {{hidden_states_forward_signature(440), rms_norm_forward}});
  bind_replacement(m, "RMSNorm4Comfy4D", {{hidden_states_forward_signature(452), rms_norm_4d_forward}});

  ClassBuilder record = m.class_("ModulationOut", py::tuple());
  py::dict annotations;
  for (const char* field : {"shift", "scale", "gate"}) annotations[field] = "Tensor";
  record.set("__annotations__", annotations);
  m.bind("ModulationOut", m.g("dataclass")(record.create()));

  bind_replacement(m, "Modulation",
                   {{tensor_forward({arg("vec").annotated("Tensor")}, "tuple", 476), modulation_forward}});
}

}  // namespace qv::modules
