// The joint processor of SD3 blocks: sample tokens in front of the context
// tokens, no rotary embedding, and the sample stream's output projection
// applied with or without context.
#include "nn/lookout/lookout.h"

namespace qv::lookout {

py::object joint_call(Frame& f) {
  const py::object attn = f["attn"];
  const py::object hidden_states = f["hidden_states"];
  py::object encoder_hidden_states = f["encoder_hidden_states"];
  const bool with_context = !encoder_hidden_states.is_none();

  const py::object batch_size = item(attr(hidden_states, "shape"), 0);
  QKV sample = project(attn, hidden_states, "to_q", "to_k", "to_v");
  const py::object head_dim = head_dim_of(attn, sample.key);
  QKV heads = split_and_norm(attn, sample, batch_size, head_dim, "norm_q", "norm_k");

  if (with_context) {
    QKV context = project(attn, encoder_hidden_states, "add_q_proj", "add_k_proj", "add_v_proj");
    heads = cat_tokens(f, heads, split_and_norm(attn, context, batch_size, head_dim, "norm_added_q", "norm_added_k"));
  }

  py::object sample_out = attend_and_merge(f, attn, heads, batch_size, head_dim);
  if (with_context) {
    // Sample tokens lead; the split point is the sample stream's token count.
    const py::object sample_tokens = item(attr(hidden_states, "shape"), 1);
    encoder_hidden_states = token_slice(sample_out, sample_tokens, py::none());
    sample_out = token_slice(sample_out, py::none(), sample_tokens);
    if (!truthy(attr(attn, "context_pre_only")))
      encoder_hidden_states = call_method(attn, "to_add_out", encoder_hidden_states);
  }
  sample_out = apply_to_out(attn, sample_out);
  if (with_context) return py::make_tuple(sample_out, encoder_hidden_states);
  return sample_out;
}

}  // namespace qv::lookout
