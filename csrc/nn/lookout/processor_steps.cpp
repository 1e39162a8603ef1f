// The steps that the Flux and joint processors share: the constructor's
// PyTorch test, head split and per-head norms, the token concatenation, the
// attention with the head merge, token slices and the output projection.
#include "nn/lookout/lookout.h"

namespace qv::lookout {

namespace {

// `x.view(batch_size, -1, attn.heads, head_dim).transpose(1, 2)`
py::object split_heads(const py::object& attn, const py::object& x, const py::object& batch_size,
                       const py::object& head_dim) {
  // The -1 lets view infer the token count. For example, x of shape (2, 4096, 3072) with 24 heads
  // and head_dim 128 becomes (2, 4096, 24, 128), then (2, 24, 4096, 128). view fails on a layout
  // that cannot be viewed without a copy.
  const py::object view = attr(x, "view");
  return call_method(call(view, batch_size, -1, attr(attn, "heads"), head_dim), "transpose", 1, 2);
}

// `norm(x)` when the module's norm `name` is set, else `x` unchanged.
py::object normed(const py::object& attn, const char* name, py::object x) {
  // `attr` raises if the module has no such member. Only a member set to None means no norm.
  const py::object norm = attr(attn, name);
  return norm.is_none() ? x : call(norm, x);
}

}  // namespace

Body require_sdpa(std::string message) {
  // The message is held by value in the closure, so it lives as long as the constructor body.
  return [message](Frame& f) -> py::object {
    // hasattr that counts any failure of the lookup as absence.
    if (!PyObject_HasAttr(f.g("F").ptr(), interned("scaled_dot_product_attention").ptr()))
      raise_object(PyExc_ImportError, py::str(message));
    return py::none();
  };
}

QKV project(const py::object& attn, const py::object& states, const char* q_name, const char* k_name,
            const char* v_name) {
  QKV projected;
  projected.query = call_method(attn, q_name, states);
  projected.key = call_method(attn, k_name, states);
  projected.value = call_method(attn, v_name, states);
  return projected;
}

QKV split_and_norm(const py::object& attn, const QKV& projected, const py::object& batch_size,
                   const py::object& head_dim, const char* norm_q_name, const char* norm_k_name) {
  QKV heads;
  heads.query = split_heads(attn, projected.query, batch_size, head_dim);
  heads.key = split_heads(attn, projected.key, batch_size, head_dim);
  heads.value = split_heads(attn, projected.value, batch_size, head_dim);
  // The norms run after the split, so they act over head_dim per head. The value is never normed.
  heads.query = normed(attn, norm_q_name, heads.query);
  heads.key = normed(attn, norm_k_name, heads.key);
  return heads;
}

py::object head_dim_of(const py::object& attn, const py::object& key) {
  // From the key's width, 3072 // 24 gives 128.
  return floordiv(item(attr(key, "shape"), -1), attr(attn, "heads"));
}

QKV cat_tokens(Frame& f, const QKV& first, const QKV& second) {
  const py::object torch_cat = attr(f.g("torch"), "cat");
  auto cat_pair = [&](const py::object& a, const py::object& b) {
    py::list pair(2);
    pair[0] = a;
    pair[1] = b;
    // dim 2 is the token axis of (B, H, T, D), and `first` leads. Flux passes the context first;
    // the joint processor passes the sample first.
    return call(torch_cat, pair, "dim"_a = 2);
  };
  QKV joined;
  joined.query = cat_pair(first.query, second.query);
  joined.key = cat_pair(first.key, second.key);
  joined.value = cat_pair(first.value, second.value);
  return joined;
}

py::object attend_and_merge(Frame& f, const py::object& attn, const QKV& heads, const py::object& batch_size,
                            const py::object& head_dim) {
  const py::object attention = f.g("opt_scaled_dot_product_attention");
  // With dropout 0 and no causal mask, the entry can pick a fused kernel. `attention_mask` is
  // never passed on.
  const py::object out =
      call(attention, heads.query, heads.key, heads.value, "dropout_p"_a = 0.0, "is_causal"_a = false);
  const py::object transposed = call_method(out, "transpose", 1, 2);
  // Moving heads back next to D lets the reshape merge them: 24 · 128 = 3072. reshape is needed
  // because the transposed tensor is not contiguous.
  const py::object merged = call_method(transposed, "reshape", batch_size, -1, mul(attr(attn, "heads"), head_dim));
  return call_method(merged, "to", attr(heads.query, "dtype"));
}

py::object token_slice(const py::object& x, py::handle start, py::handle stop) {
  // A null bound gives the full `:`, and None handles give open ends. Both slices are new
  // references. A null result means Python has set an error, which is rethrown.
  auto all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
  auto tokens = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  if (!all || !tokens) throw py::error_already_set();
  return x[py::make_tuple(all, tokens)];
}

py::object apply_to_out(const py::object& attn, py::object hidden_states) {
  // `to_out` is read afresh for each of the two layers.
  hidden_states = call(item(attr(attn, "to_out"), 0), hidden_states);
  return call(item(attr(attn, "to_out"), 1), hidden_states);
}

}  // namespace qv::lookout
