// The Flux processors: context tokens in front of the image tokens, rotary
// embedding of all of them in one call, one attention call, then the two
// streams split apart and projected. The two classes differ only in how a
// stream is projected to query, key and value.
#include "nn/lookout/lookout.h"

namespace qv::lookout {

namespace {

using Project = QKV (*)(Frame& f, const py::object& attn, const py::object& states, bool context);

QKV separate_layers(Frame& f, const py::object& attn, const py::object& states, bool context) {
  return context ? project(attn, states, "add_q_proj", "add_k_proj", "add_v_proj")
                 : project(attn, states, "to_q", "to_k", "to_v");
}

// One fused layer per stream, its last axis split in three.
QKV fused_layers(Frame& f, const py::object& attn, const py::object& states, bool context) {
  const py::object qkv = call_method(attn, context ? "to_added_qkv" : "to_qkv", states);
  const py::object split_size = floordiv(item(attr(qkv, "shape"), -1), py::int_(3));
  const py::object split = attr(f.g("torch"), "split");
  const auto parts = unpack(call(split, qkv, split_size, "dim"_a = -1), 3);
  return {parts[0], parts[1], parts[2]};
}

// Rotates query and key with the operator that fits the installed diffusers:
// a rotation-matrix table before 0.31.0, a (cos, sin) pair from 0.31.0 on.
void rotate(Frame& f, QKV& heads, const py::object& image_rotary_emb) {
  const bool rotation_matrices = lt(f.g("diffusers_version"), f.g("diffusers_0310_v"));
  const py::object rotary = f.g(rotation_matrices ? "triton_apply_rope" : "triton_apply_rotary_emb");
  const auto rotated = unpack(call(rotary, heads.query, heads.key, image_rotary_emb), 2);
  heads.query = rotated[0];
  heads.key = rotated[1];
}

py::object flux_attention(Frame& f, Project project_stream) {
  const py::object attn = f["attn"];
  const py::object hidden_states = f["hidden_states"];
  const py::object encoder_hidden_states = f["encoder_hidden_states"];
  const bool with_context = !encoder_hidden_states.is_none();

  // The batch size comes from the context stream when there is one.
  const py::object batch_size = unpack(attr(with_context ? encoder_hidden_states : hidden_states, "shape"), 3)[0];

  QKV sample = project_stream(f, attn, hidden_states, false);
  const py::object head_dim = head_dim_of(attn, sample.key);
  QKV heads = split_and_norm(attn, sample, batch_size, head_dim, "norm_q", "norm_k");

  if (with_context) {
    QKV context = project_stream(f, attn, encoder_hidden_states, true);
    heads = cat_tokens(f, split_and_norm(attn, context, batch_size, head_dim, "norm_added_q", "norm_added_k"), heads);
  }

  const py::object image_rotary_emb = f["image_rotary_emb"];
  if (!image_rotary_emb.is_none()) rotate(f, heads, image_rotary_emb);

  py::object merged = attend_and_merge(f, attn, heads, batch_size, head_dim);
  if (!with_context) return merged;

  // Context tokens lead; everything after them is the image stream.
  const py::object context_tokens = item(attr(encoder_hidden_states, "shape"), 1);
  py::object context_out = token_slice(merged, py::none(), context_tokens);
  py::object image_out = apply_to_out(attn, token_slice(merged, context_tokens, py::none()));
  context_out = call_method(attn, "to_add_out", context_out);
  return py::make_tuple(image_out, context_out);
}

}  // namespace

py::object flux_call(Frame& f) { return flux_attention(f, separate_layers); }

py::object fused_flux_call(Frame& f) { return flux_attention(f, fused_layers); }

}  // namespace qv::lookout
