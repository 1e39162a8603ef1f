// JointTransformerBlock: the joint block's steps over the wrapped block's
// sub-layers, which run replaced where the class map replaced them, with the
// joint attention processor installed on its attention.
#include "nn/joinery/joinery.h"
#include "nn/replacement/replacement.h"

namespace qv::joinery {

namespace {

using replacement::gated_residual;

// The joint processor goes where the block's attention holds diffusers' own.
py::object joint_block_init(Frame& f) {
  call_method(f.super_(), "__init__", f["org_model"]);
  const py::object attn = attr(f["self"], "attn");
  if (!replacement::holds_default_processor(attn, {"JointAttnProcessor2_0", "FusedJointAttnProcessor2_0"}))
    return py::none();
  // `self.attn.set_processor(JointAttnProcessor2_0())`: the method is read before the processor is made.
  const py::object set_processor = attr(attn, "set_processor");
  call(set_processor, call(f.g("JointAttnProcessor2_0")));
  return py::none();
}

// The block's feed-forward `ff_name` on `x`, in chunks when the block has a chunk size.
py::object feed_forward(const py::object& self, const char* ff_name, const py::object& x,
                        const py::object& chunked_feed_forward) {
  if (attr(self, "_chunk_size").is_none()) return call_method(self, ff_name, x);
  const py::object ff = attr(self, ff_name);
  const py::object chunk_dim = attr(self, "_chunk_dim");
  return call(chunked_feed_forward, ff, x, chunk_dim, attr(self, "_chunk_size"));
}

py::object joint_block_forward(Frame& f) {
  const py::object chunked_feed_forward = import_from("diffusers.models.attention", "_chunked_feed_forward");
  const py::object self = f["self"];
  const py::object temb = f["temb"];
  if (replacement::runs_wrapped(f, self, nullptr))
    return replacement::call_wrapped(f, self);
  py::object hidden_states = f["hidden_states"], encoder_hidden_states = f["encoder_hidden_states"];

  const bool dual_attention = truthy(attr(self, "use_dual_attention"));
  const auto norm1 = unpack(call_method(self, "norm1", hidden_states, "emb"_a = temb), dual_attention ? 7 : 5);
  const py::object &norm_hidden_states = norm1[0], &gate_msa = norm1[1], &shift_mlp = norm1[2];
  const py::object &scale_mlp = norm1[3], &gate_mlp = norm1[4];

  const bool context_pre_only = truthy(attr(self, "context_pre_only"));
  std::vector<py::object> norm1_context;
  if (context_pre_only)
    norm1_context.push_back(call_method(self, "norm1_context", encoder_hidden_states, temb));
  else
    norm1_context = unpack(call_method(self, "norm1_context", encoder_hidden_states, "emb"_a = temb), 5);

  const auto attention = unpack(
      call_method(self, "attn", "hidden_states"_a = norm_hidden_states, "encoder_hidden_states"_a = norm1_context[0]),
      2);
  hidden_states = gated_residual(hidden_states, gate_msa, attention[0]);
  // The flags are read again where the steps test them; at() keeps a flag
  // that changed in between from reading past the results unpacked.
  if (truthy(attr(self, "use_dual_attention"))) {
    const py::object &norm_hidden_states2 = norm1.at(5), &gate_msa2 = norm1.at(6);
    const py::object attn_output2 = call_method(self, "attn2", "hidden_states"_a = norm_hidden_states2);
    hidden_states = gated_residual(hidden_states, gate_msa2, attn_output2);
  }
  const py::object ff_input = modulated_by_rows(call_method(self, "norm2", hidden_states), scale_mlp, shift_mlp);
  hidden_states = gated_residual(hidden_states, gate_mlp, feed_forward(self, "ff", ff_input, chunked_feed_forward));

  if (truthy(attr(self, "context_pre_only"))) return py::make_tuple(py::none(), hidden_states);
  const py::object &c_gate_msa = norm1_context.at(1), &c_shift_mlp = norm1_context.at(2);
  const py::object &c_scale_mlp = norm1_context.at(3), &c_gate_mlp = norm1_context.at(4);
  encoder_hidden_states = gated_residual(encoder_hidden_states, c_gate_msa, attention[1]);
  const py::object context_ff_input =
      modulated_by_rows(call_method(self, "norm2_context", encoder_hidden_states), c_scale_mlp, c_shift_mlp);
  encoder_hidden_states = gated_residual(encoder_hidden_states, c_gate_mlp,
                                         feed_forward(self, "ff_context", context_ff_input, chunked_feed_forward));
  return py::make_tuple(encoder_hidden_states, hidden_states);
}

}  // namespace

void define_joint_transformer_block(Module& m) {
  ClassBuilder cls = wrapper_class(m, "JointTransformerBlock");
  cls.method(constructor_signature(170), joint_block_init);
  cls.method({"forward",
              {arg("self"), arg("hidden_states").annotated("torch.FloatTensor"),
               arg("encoder_hidden_states").annotated("torch.FloatTensor"), arg("temb").annotated("torch.FloatTensor")},
              "", 175},
             joint_block_forward);
  m.bind("JointTransformerBlock", cls.create());
}

}  // namespace qv::joinery
