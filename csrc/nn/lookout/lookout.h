// The attention entry and the attention processors of quorvel.nn.lookout.
// frame.cpp creates the function and the classes; the entry and each family
// of processors live in their own file, the steps they share in
// processor_steps.cpp.
#pragma once

#include <string>

#include "runtime/runtime.h"

namespace qv::lookout {

// The attention entry (attention_entry.cpp)
py::object opt_scaled_dot_product_attention(Frame& f);

// Flux processors (flux_processors.cpp)
py::object flux_call(Frame& f);        // FluxAttnProcessor2_0.__call__
py::object fused_flux_call(Frame& f);  // FusedFluxAttnProcessor2_0.__call__

// Joint processor (joint_processor.cpp)
py::object joint_call(Frame& f);  // JointAttnProcessor2_0.__call__

// Steps the processors share (processor_steps.cpp)

// The constructor body of a processor: refuses a PyTorch without
// F.scaled_dot_product_attention, with `message`.
Body require_sdpa(std::string message);

// Query, key and value of one stream: projected (B, tokens, H*D), or with
// the heads split out (B, H, tokens, D).
struct QKV {
  py::object query, key, value;
};

// Projects `states` with three layers of `attn`, named in query-key-value order.
QKV project(const py::object& attn, const py::object& states, const char* q_name, const char* k_name,
            const char* v_name);

// Splits the heads of three projections and applies the module's per-head
// norms `norm_q_name` / `norm_k_name` where set.
QKV split_and_norm(const py::object& attn, const QKV& projected, const py::object& batch_size,
                   const py::object& head_dim, const char* norm_q_name, const char* norm_k_name);

// `key.shape[-1] // attn.heads`
py::object head_dim_of(const py::object& attn, const py::object& key);

// `torch.cat([first, second], dim=2)` for query, key and value.
QKV cat_tokens(Frame& f, const QKV& first, const QKV& second);

// Attention over the heads through the module's attention entry, merged back
// to (B, T, H*D) in the query's dtype.
py::object attend_and_merge(Frame& f, const py::object& attn, const QKV& heads, const py::object& batch_size,
                            const py::object& head_dim);

// `x[:, start:stop]` (None for an open end).
py::object token_slice(const py::object& x, py::handle start, py::handle stop);

// `attn.to_out[0]` then `attn.to_out[1]`, `to_out` read anew for each.
py::object apply_to_out(const py::object& attn, py::object hidden_states);

}  // namespace qv::lookout
