// The reference layout's dismantled block: its stages before and after the
// joint attention, and the modulation they share.
#include "nn/joinery/reference_layers.h"

namespace qv::joinery {

using namespace pybind11::literals;

namespace {

Signature pre_attention_signature(const char* name, int line) {
  return {name, {arg("self"), arg("x").annotated("torch.Tensor"), arg("c").annotated("torch.Tensor")},
          "torch.Tensor", line};
}

// The shift rows of a modulation, zeros when it has none.
py::object shift_or_zeros(Frame& f, const py::object& shift, const py::object& scale) {
  return shift.is_none() ? call_method(f.g("torch"), "zeros_like", scale) : shift;
}

py::object modulate(Frame& f) {
  const py::object scale = f["scale"];
  return modulated_by_rows(f["x"], scale, shift_or_zeros(f, f["shift"], scale));
}

// A stage's modulation parts: adaLN_modulation(c) split into `count` parts.
std::vector<py::object> modulation(const py::object& self, const py::object& c, int count) {
  return unpack(call_method(call_method(self, "adaLN_modulation", c), "chunk", count, "dim"_a = 1), count);
}

// norm(x) · (1 + scale) + shift, a None shift counting as zeros: one fused
// launch for a layer norm, else the norm module and the unfused formula.
py::object modulated_norm(Frame& f, const char* norm, const py::object& x, const py::object& shift,
                          const py::object& scale) {
  return replacement::modulated_norm(f, replacement::sub_layer(f["self"], norm), x, replacement::per_batch_row(scale),
                                     replacement::per_batch_row(shift_or_zeros(f, shift, scale)));
}

py::object pre_attention(Frame& f) {
  const py::object self = f["self"], x = f["x"], c = f["c"];
  const py::object none = py::none();
  if (truthy(attr(self, "pre_only"))) {
    py::object shift_msa = none, scale_msa;
    if (truthy(attr(self, "scale_mod_only"))) {
      scale_msa = call_method(self, "adaLN_modulation", c);
    } else {
      auto parts = modulation(self, c, 2);
      shift_msa = parts[0];
      scale_msa = parts[1];
    }
    const py::object hidden_states = modulated_norm(f, "norm1", x, shift_msa, scale_msa);
    return py::make_tuple(call_method(attr(self, "attn"), "pre_attention", hidden_states), none);
  }
  py::object shift_msa = none, scale_msa, gate_msa, shift_mlp = none, scale_mlp, gate_mlp;
  if (truthy(attr(self, "scale_mod_only"))) {
    auto parts = modulation(self, c, 4);
    scale_msa = parts[0], gate_msa = parts[1], scale_mlp = parts[2], gate_mlp = parts[3];
  } else {
    auto parts = modulation(self, c, 6);
    shift_msa = parts[0], scale_msa = parts[1], gate_msa = parts[2];
    shift_mlp = parts[3], scale_mlp = parts[4], gate_mlp = parts[5];
  }
  const py::object hidden_states = modulated_norm(f, "norm1", x, shift_msa, scale_msa);
  const py::object qkv = call_method(attr(self, "attn"), "pre_attention", hidden_states);
  return py::make_tuple(qkv, py::make_tuple(x, gate_msa, shift_mlp, scale_mlp, gate_mlp));
}

// Both attentions get the bare normalized stream modulated with their own
// shift and scale; a layer norm hands it over from the fused launch of the first.
py::object pre_attention_x(Frame& f) {
  const py::object self = f["self"], x = f["x"];
  QV_ASSERT(truthy(attr(self, "x_block_self_attn")));
  auto parts = modulation(self, f["c"], 9);
  const py::object &shift_msa = parts[0], &scale_msa = parts[1], &gate_msa = parts[2];
  const py::object &shift_mlp = parts[3], &scale_mlp = parts[4], &gate_mlp = parts[5];
  const py::object &shift_msa2 = parts[6], &scale_msa2 = parts[7], &gate_msa2 = parts[8];

  const replacement::LayerRef norm1 = replacement::sub_layer(self, "norm1");
  const py::object scale = replacement::per_batch_row(scale_msa), shift = replacement::per_batch_row(shift_msa);
  py::object x_mod, x_norm;
  if (replacement::is_layer_norm(f, norm1())) {
    auto both = unpack(replacement::fused_modulated_norm_and_norm(f, norm1, x, scale, shift), 2);
    x_mod = both[0];
    x_norm = both[1];
  } else {
    x_norm = call(norm1(), x);
    x_mod = call(f.g("modulate"), x_norm, shift_msa, scale_msa);
  }
  const py::object qkv = call_method(attr(self, "attn"), "pre_attention", x_mod);
  const py::object attn2 = attr(self, "attn2");
  const py::object qkv2 = call_method(attn2, "pre_attention", call(f.g("modulate"), x_norm, shift_msa2, scale_msa2));
  return py::make_tuple(qkv, qkv2, py::make_tuple(x, gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2));
}

// x + gate · out, the gate row of each batch entry broadcast over its tokens.
py::object gated_residual(Frame& f, const py::object& out, const py::object& gate, const py::object& x) {
  return call(f.g("fuse_scale_residual"), out, call_method(gate, "unsqueeze", 1), x);
}

// Whether `layer` fed with `input` is a linear stage read field by field whose
// weight is FP8 by the fp8 rule; any other layer runs as its module.
bool fused_fp8_stage(Frame& f, const py::object& layer, const py::object& input) {
  return replacement::linear_use(f, layer) != replacement::LinearUse::Module &&
         replacement::takes_fp8_path(f, input, attr(layer, "weight"));
}

py::object post_attention(Frame& f) {
  const py::object self = f["self"], attn = f["attn"];
  py::object x = f["x"];
  QV_ASSERT(!truthy(attr(self, "pre_only")));

  // A 16-bit projection runs as its module, so whatever the module adds is kept.
  // An FP8 projection is folded into the residual's launch.
  const py::object proj = attr(attr(self, "attn"), "proj");
  if (fused_fp8_stage(f, proj, attn))
    x = replacement::gated_linear(f, replacement::fixed_layer(proj), attn,
                                  call_method(f["gate_msa"], "unsqueeze", 1), x);
  else
    x = gated_residual(f, proj(attn), f["gate_msa"], x);

  const py::object hidden_states = modulated_norm(f, "norm2", x, f["shift_mlp"], f["scale_mlp"]);
  // Only the Mlp replacement has a second layer to fold into the residual; other
  // feed-forwards (a SwiGLU one has no fc2) and one with hooks run as modules.
  const py::object mlp = attr(self, "mlp");
  if (py::isinstance(mlp, f.g("Mlp")) && replacement::calls_plain_forward(f, mlp) &&
      fused_fp8_stage(f, attr(mlp, "fc2"), hidden_states))
    return replacement::gated_linear(f, replacement::sub_layer(mlp, "fc2"), mlp_hidden(f, mlp, hidden_states),
                                     call_method(f["gate_mlp"], "unsqueeze", 1), x);
  return gated_residual(f, mlp(hidden_states), f["gate_mlp"], x);
}

py::object post_attention_x(Frame& f) {
  const py::object self = f["self"];
  QV_ASSERT(!truthy(attr(self, "pre_only")));
  const py::object attn1 = call_method(attr(self, "attn"), "post_attention", f["attn"]);
  const py::object attn2 = call_method(attr(self, "attn2"), "post_attention", f["attn2"]);
  py::object x = gated_residual(f, attn1, f["gate_msa"], f["x"]);
  x = gated_residual(f, attn2, f["gate_msa2"], x);
  const py::object hidden_states = modulated_norm(f, "norm2", x, f["shift_mlp"], f["scale_mlp"]);
  return gated_residual(f, call_method(self, "mlp", hidden_states), f["gate_mlp"], x);
}

}  // namespace

void define_modulate(Module& m) {
  m.bind("modulate", m.def({"modulate", {arg("x"), arg("shift"), arg("scale")}, "", 250}, modulate));
}

void define_dismantled_block(Module& m) {
  ClassBuilder cls = wrapper_class(m, "DismantledBlock");
  cls.method(pre_attention_signature("pre_attention", 450), pre_attention);
  cls.method({"post_attention",
              {arg("self"), arg("attn"), arg("x"), arg("gate_msa"), arg("shift_mlp"), arg("scale_mlp"),
               arg("gate_mlp")},
              "", 480},
             post_attention);
  cls.method(pre_attention_signature("pre_attention_x", 520), pre_attention_x);
  cls.method({"post_attention_x",
              {arg("self"), arg("attn"), arg("attn2"), arg("x"), arg("gate_msa"), arg("shift_mlp"),
               arg("scale_mlp"), arg("gate_mlp"), arg("gate_msa2")},
              "", 560},
             post_attention_x);
  m.bind("DismantledBlock", cls.create());
}

}  // namespace qv::joinery
