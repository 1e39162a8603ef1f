// FluxTransformerBlock and FluxSingleTransformerBlock: the diffusers Flux
// blocks over the fused operators, with the Flux attention processor installed
// on their attention module.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

using replacement::gated_residual;
using replacement::sub_layer;

// The fused Flux processor goes where the block's attention holds diffusers' own.
py::object block_init(Frame& f) {
  // The base initializer runs first with the host model; the processor check below then reads
  // `attn` through self.
  call_method(f.super_(), "__init__", f["org_model"]);
  const py::object self = f["self"];
  // Only an attention whose processor is one of the two named defaults is changed; any other
  // processor set by the host is left in place.
  if (!replacement::holds_default_processor(attr(self, "attn"), {"FluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0"}))
    return py::none();
  // fused_projections picks which of the two processor classes is built. The class is looked up in
  // the module globals and called with no arguments.
  const bool fused = truthy(attr(attr(self, "attn"), "fused_projections"));
  const py::object set_processor = attr(attr(self, "attn"), "set_processor");
  call(set_processor, call(f.g(fused ? "FusedFluxAttnProcessor2_0" : "FluxAttnProcessor2_0")));
  return py::none();
}

py::object double_forward(Frame& f) {
  const py::object self = f["self"], temb = f["temb"];
  if (replacement::runs_wrapped(f, self, nullptr))
    return replacement::call_wrapped(f, self);
  py::object hidden_states = f["hidden_states"], encoder_hidden_states = f["encoder_hidden_states"];

  // Each norm returns five values in the order AdaLayerNormZero's forward gives them: the normed
  // stream, the attention gate, then the MLP shift, scale and gate.
  const auto image = unpack(call_method(self, "norm1", hidden_states, "emb"_a = temb), 5);
  const py::object &norm_hidden_states = image[0], &gate_msa = image[1], &shift_mlp = image[2],
                   &scale_mlp = image[3], &gate_mlp = image[4];
  const auto context = unpack(call_method(self, "norm1_context", encoder_hidden_states, "emb"_a = temb), 5);
  const py::object &norm_encoder_hidden_states = context[0], &c_gate_msa = context[1], &c_shift_mlp = context[2],
                   &c_scale_mlp = context[3], &c_gate_mlp = context[4];

  // Attention reads both normed streams together and returns two outputs, image first and text
  // second. Any joint_attention_kwargs are added as extra keywords.
  const auto attention = unpack(
      replacement::call_with_extra_keywords(sub_layer(self, "attn"),
                                            {"hidden_states"_a = norm_hidden_states,
                                             "encoder_hidden_states"_a = norm_encoder_hidden_states,
                                             "image_rotary_emb"_a = f["image_rotary_emb"]},
                                            f["joint_attention_kwargs"]),
      2);
  const py::object &attn_output = attention[0], &context_attn_output = attention[1];

  // Image stream: the gated attention residual comes first, then norm2 modulated with the MLP
  // shift and scale, then the feed-forward output added under the MLP gate. Each step reads the
  // hidden_states updated by the step before it.
  hidden_states = gated_residual(hidden_states, gate_msa, attn_output);
  py::object ff_input = modulate_with(f, self, "norm2", hidden_states, scale_mlp, shift_mlp);
  hidden_states = gated_residual(hidden_states, gate_mlp, call_method(self, "ff", ff_input));

  // The text stream repeats the same three steps with the context gates, norm2_context and
  // ff_context.
  encoder_hidden_states = gated_residual(encoder_hidden_states, c_gate_msa, context_attn_output);
  ff_input = modulate_with(f, self, "norm2_context", encoder_hidden_states, c_scale_mlp, c_shift_mlp);
  encoder_hidden_states = gated_residual(encoder_hidden_states, c_gate_mlp, call_method(self, "ff_context", ff_input));

  // Only the text stream passes through clip_float16. The tuple puts text before image, the
  // reverse of the attention output order.
  encoder_hidden_states = replacement::clip_float16(f, encoder_hidden_states);
  return py::make_tuple(encoder_hidden_states, hidden_states);
}

// act_mlp(proj_mlp(x)), the activation fused unless `act_mlp` carries hooks.
py::object mlp_projection(Frame& f, const py::object& self, const py::object& residual, const py::object& x) {
  const py::object act_mlp = attr(self, "act_mlp");
  // When act_mlp runs its plain forward, the GELU-tanh activation is fused into the proj_mlp
  // kernel. Otherwise the projection runs without activation and act_mlp is called on its result.
  if (!replacement::calls_plain_forward(f, act_mlp))
    return call(act_mlp, replacement::act_linear(f, residual, sub_layer(self, "proj_mlp"), x));
  return replacement::act_linear(f, residual, sub_layer(self, "proj_mlp"), x,
                                 {{}, attr(f.g("ActivationType"), "GELU_TANH")});
}

py::object single_forward(Frame& f) {
  const py::object self = f["self"];
  const py::object residual = f["hidden_states"];
  if (replacement::runs_wrapped(f, self, nullptr))
    return replacement::call_wrapped(f, self);
  // The single-stream norm returns two values: the normed states and one gate, shared by attention
  // and MLP.
  const auto normed = unpack(call_method(self, "norm", residual, "emb"_a = f["temb"]), 2);
  const py::object &norm_hidden_states = normed[0], &gate = normed[1];
  // The MLP branch and attention both read the same normed states; the unnormed block input goes
  // to act_linear as its residual.
  const py::object mlp_hidden_states = mlp_projection(f, self, residual, norm_hidden_states);

  const py::object attn_output = replacement::call_with_extra_keywords(
      sub_layer(self, "attn"), {"hidden_states"_a = norm_hidden_states, "image_rotary_emb"_a = f["image_rotary_emb"]},
      f["joint_attention_kwargs"]);

  // The attention and MLP outputs are joined on dim 2, the feature axis of (B, L, D), so proj_out
  // sees the sum of their widths.
  py::list streams(2);
  streams[0] = attn_output;
  streams[1] = mlp_hidden_states;
  py::object hidden_states = call(attr(f.g("torch"), "cat"), streams, "dim"_a = 2);
  // gated_linear projects the joined features, scales them by gate and adds the block input back
  // as the residual.
  hidden_states = replacement::gated_linear(f, sub_layer(self, "proj_out"), hidden_states, gate, residual);
  return replacement::clip_float16(f, hidden_states);
}

}  // namespace

void define_flux_blocks(Module& m) {
  const py::object none = py::none();
  auto float_tensor = [](const char* name) { return arg(name).annotated("torch.FloatTensor"); };
  // Both blocks share block_init. Each forward takes optional rotary embeddings and attention
  // kwargs that default to None.
  bind_replacement(m, "FluxSingleTransformerBlock",
                   {{init_signature(230), block_init},
                    {{"forward",
                      {arg("self"), float_tensor("hidden_states"), float_tensor("temb"),
                       arg("image_rotary_emb", none), arg("joint_attention_kwargs", none)},
                      "",
                      238},
                     single_forward}});
  bind_replacement(m, "FluxTransformerBlock",
                   {{init_signature(290), block_init},
                    {{"forward",
                      {arg("self"), float_tensor("hidden_states"), float_tensor("encoder_hidden_states"),
                       float_tensor("temb"), arg("image_rotary_emb", none), arg("joint_attention_kwargs", none)},
                      "",
                      298},
                     double_forward}});
}

}  // namespace qv::modules
