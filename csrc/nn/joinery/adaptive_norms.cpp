// AdaLayerNormContinuous and SD35AdaLayerNormZeroX: a conditioning vector
// projected into per-batch rows that modulate a layer-normalized input.
#include "nn/joinery/joinery.h"
#include "nn/replacement/replacement.h"

namespace qv::joinery {

using replacement::per_batch_row;

// Scale and shift each pass through per_batch_row before replacement::modulated combines them, so
// `normalized` must already be normalized; nothing here runs a norm.
py::object modulated_by_rows(const py::object& normalized, const py::object& scale, const py::object& shift) {
  return replacement::modulated(normalized, per_batch_row(scale), per_batch_row(shift));
}

namespace {

py::object continuous_forward(Frame& f) {
  const py::object self = f["self"];
  const py::object x = f["x"];
  // When the wrapped module is to run, its own forward gives the result and none of the steps
  // below run.
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  // A conditioning kept in another precision is brought to the input's
  // before the projection, as the library module does.
  const py::object conditioning = call_method(f["conditioning_embedding"], "to", attr(x, "dtype"));
  // The SiLU sits in the first slot of the activation pair, the one ahead of the linear layer
  // (embeddings.cpp puts an activation that follows the layer in the second slot), so this is
  // linear(silu(conditioning)) in one call.
  const py::object emb = replacement::act_linear(f, conditioning, replacement::sub_layer(self, "linear"), conditioning,
                                                 {attr(f.g("ActivationType"), "SILU"), {}});
  // The projection splits in two along dim 1, the scale first and the shift second: an emb of (B,
  // 2D) gives two (B, D) rows.
  const auto halves = unpack(call_method(f.g("torch"), "chunk", emb, 2, "dim"_a = 1), 2);
  return replacement::modulated_norm(f, replacement::sub_layer(self, "norm"), x, per_batch_row(halves[0]),
                                     per_batch_row(halves[1]));
}

py::object zero_x_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  py::object hidden_states = f["hidden_states"];
  const py::object linear = attr(self, "linear");
  const py::object emb = call(linear, call_method(self, "silu", f["emb"]));
  // Nine equal parts along dim 1, in the order named below: shift, scale and gate of the first
  // attention, then of the MLP, then of the second attention; an emb of (B, 9D) gives nine (B, D).
  const auto rows = unpack(call_method(emb, "chunk", 9, "dim"_a = 1), 9);
  const py::object &shift_msa = rows[0], &scale_msa = rows[1], &gate_msa = rows[2];
  const py::object &shift_mlp = rows[3], &scale_mlp = rows[4], &gate_mlp = rows[5];
  const py::object &shift_msa2 = rows[6], &scale_msa2 = rows[7], &gate_msa2 = rows[8];

  // The layer norm runs once; the second modulation starts from its plain output.
  const replacement::LayerRef norm = replacement::sub_layer(self, "norm");
  py::object norm_hidden_states;
  // Only a layer norm gets the fused launch, which returns the modulated output and the plain
  // normalized output together; any other norm runs as its module and is then modulated with
  // tensor operations.
  if (replacement::is_layer_norm(f, norm())) {
    const auto both = unpack(replacement::fused_modulated_norm_and_norm(
                                 f, norm, hidden_states, per_batch_row(scale_msa), per_batch_row(shift_msa)),
                             2);
    hidden_states = both[0];
    norm_hidden_states = both[1];
  } else {
    norm_hidden_states = call(norm(), hidden_states);
    hidden_states = modulated_by_rows(norm_hidden_states, scale_msa, shift_msa);
  }
  // The second attention's input is built from the plain normalized stream, not from the first
  // modulation's result.
  const py::object norm_hidden_states2 = modulated_by_rows(norm_hidden_states, scale_msa2, shift_msa2);
  // The first and sixth entries are modulated streams; gate_msa2 comes last, after the second
  // stream.
  return py::make_tuple(hidden_states, gate_msa, shift_mlp, scale_mlp, gate_mlp, norm_hidden_states2, gate_msa2);
}

}  // namespace

void define_ada_layer_norm_continuous(Module& m) {
  ClassBuilder cls = wrapper_class(m, "AdaLayerNormContinuous");
  cls.method({"forward",
              {arg("self"), arg("x").annotated("torch.Tensor"),
               arg("conditioning_embedding").annotated("torch.Tensor")},
              "torch.Tensor", 100},
             continuous_forward);
  m.bind("AdaLayerNormContinuous", cls.create());
}

void define_sd35_ada_layer_norm_zero_x(Module& m) {
  ClassBuilder cls = wrapper_class(m, "SD35AdaLayerNormZeroX");
  // `emb` defaults to None in the signature.
  cls.method({"forward",
              {arg("self"), arg("hidden_states").annotated("torch.Tensor"),
               arg("emb", py::none()).annotated("Optional[torch.Tensor]")},
              "Tuple[torch.Tensor, ...]", 130},
             zero_x_forward);
  m.bind("SD35AdaLayerNormZeroX", cls.create());
}

}  // namespace qv::joinery
