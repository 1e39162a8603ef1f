// AdaLayerNormZero and AdaLayerNormZeroSingle: modulation parameters from the
// conditioning embedding, the first shift and scale applied through the
// modulated norm, the rest returned to the block.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

// silu, linear, then chunk into `parts` along dimension 1.
std::vector<py::object> modulation_parts(const py::object& self, const py::object& emb, int parts) {
  const py::object linear = attr(self, "linear");
  const py::object silu = attr(self, "silu");
  const py::object projected = call(linear, call(silu, emb));
  return unpack(call_method(projected, "chunk", parts, "dim"_a = 1), parts);
}

py::object ada_zero_forward(Frame& f) {
  const py::object self = f["self"];
  // When runs_wrapped reports that the layer must run as it is, the wrapped module is called with
  // the frame's arguments and none of the modulation below happens.
  if (replacement::runs_wrapped(f, self, nullptr))
    return replacement::call_wrapped(f, self);
  py::object emb = f["emb"];
  // With an `emb` sub-layer, the embedding is built from timestep and class labels and replaces
  // any `emb` argument; without one, the passed `emb` is used as given.
  if (!attr(self, "emb").is_none())
    emb = call_method(self, "emb", f["timestep"], f["class_labels"], "hidden_dtype"_a = f["hidden_dtype"]);
  // The six chunks come in order: shift, scale and gate for attention, then shift, scale and gate
  // for the MLP.
  const auto parts = modulation_parts(self, emb, 6);
  const py::object &shift_msa = parts[0], &scale_msa = parts[1], &gate_msa = parts[2];
  const py::object &shift_mlp = parts[3], &scale_mlp = parts[4], &gate_mlp = parts[5];
  // Only the attention shift and scale are applied here. The attention gate and the three MLP
  // values go back to the block, which uses them after attention and in its second norm.
  const py::object x = modulate_with(f, self, "norm", f["x"], scale_msa, shift_msa);
  return py::make_tuple(x, gate_msa, shift_mlp, scale_mlp, gate_mlp);
}

py::object ada_zero_single_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  // Three chunks here: the single-stream block has one modulated norm and one gate.
  const auto parts = modulation_parts(self, f["emb"], 3);
  const py::object &shift_msa = parts[0], &scale_msa = parts[1], &gate_msa = parts[2];
  const py::object x = modulate_with(f, self, "norm", f["x"], scale_msa, shift_msa);
  return py::make_tuple(x, gate_msa);
}

const char* const kFiveTensors =
    "Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]";

}  // namespace

py::object modulate_with(Frame& f, const py::object& self, const char* norm, const py::object& x,
                         const py::object& scale, const py::object& shift) {
  // per_batch_row presents each (B, D) scale and shift per batch entry, so one row modulates every
  // token of that entry. The norm sub-layer is looked up on self by name.
  return replacement::modulated_norm(f, replacement::sub_layer(self, norm), x, replacement::per_batch_row(scale),
                                     replacement::per_batch_row(shift));
}

void define_adaptive_norms(Module& m) {
  const py::object none = py::none();
  // Both classes take an optional `emb`. AdaLayerNormZero also takes timestep, class labels and
  // dtype for its own embedding sub-layer.
  bind_replacement(m, "AdaLayerNormZero",
                   {{{"forward",
                      {arg("self"), arg("x").annotated("torch.Tensor"),
                       arg("timestep", none).annotated("Optional[torch.Tensor]"),
                       arg("class_labels", none).annotated("Optional[torch.LongTensor]"),
                       arg("hidden_dtype", none).annotated("Optional[torch.dtype]"),
                       arg("emb", none).annotated("Optional[torch.Tensor]")},
                      kFiveTensors,
                      140},
                     ada_zero_forward}});
  bind_replacement(m, "AdaLayerNormZeroSingle",
                   {{{"forward",
                      {arg("self"), arg("x").annotated("torch.Tensor"),
                       arg("emb", none).annotated("Optional[torch.Tensor]")},
                      kFiveTensors,
                      180},
                     ada_zero_single_forward}});
}

}  // namespace qv::modules
