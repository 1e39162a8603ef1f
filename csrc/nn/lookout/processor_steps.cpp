// The steps that the Flux and joint processors share: the constructor's
// PyTorch test, head split and per-head norms, the token concatenation, the
// attention with the head merge, token slices and the output projection.
#include "nn/lookout/lookout.h"

namespace qv::lookout {

namespace {

// `x.view(batch_size, -1, attn.heads, head_dim).transpose(1, 2)`
py::object split_heads(const py::object& attn, const py::object& x, const py::object& batch_size,
                       const py::object& head_dim) {
  py::object view = x.attr("view");
  return view(batch_size, -1, attn.attr("heads"), head_dim).attr("transpose")(1, 2);
}

// `norm(x)` when the module's norm `name` is set, else `x` unchanged.
py::object normed(const py::object& attn, const char* name, py::object x) {
  py::object norm = attn.attr(name);
  return norm.is_none() ? x : norm(x);
}

}  // namespace

Body require_sdpa(std::string message) {
  return [message](Frame& f) -> py::object {
    // hasattr that counts any failure of the lookup as absence.
    if (!PyObject_HasAttrString(f.g("F").ptr(), "scaled_dot_product_attention"))
      raise_object(PyExc_ImportError, py::str(message));
    return py::none();
  };
}

QKV project(const py::object& attn, const py::object& states, const char* q_name, const char* k_name,
            const char* v_name) {
  QKV projected;
  projected.query = attn.attr(q_name)(states);
  projected.key = attn.attr(k_name)(states);
  projected.value = attn.attr(v_name)(states);
  return projected;
}

QKV split_and_norm(const py::object& attn, const QKV& projected, const py::object& batch_size,
                   const py::object& head_dim, const char* norm_q_name, const char* norm_k_name) {
  QKV heads;
  heads.query = split_heads(attn, projected.query, batch_size, head_dim);
  heads.key = split_heads(attn, projected.key, batch_size, head_dim);
  heads.value = split_heads(attn, projected.value, batch_size, head_dim);
  heads.query = normed(attn, norm_q_name, heads.query);
  heads.key = normed(attn, norm_k_name, heads.key);
  return heads;
}

py::object head_dim_of(const py::object& attn, const py::object& key) {
  return floordiv(item(key.attr("shape"), -1), attn.attr("heads"));
}

QKV cat_tokens(Frame& f, const QKV& first, const QKV& second) {
  py::object torch_cat = f.g("torch").attr("cat");
  auto cat_pair = [&](const py::object& a, const py::object& b) {
    py::list pair;
    pair.append(a);
    pair.append(b);
    return torch_cat(pair, "dim"_a = 2);
  };
  QKV joined;
  joined.query = cat_pair(first.query, second.query);
  joined.key = cat_pair(first.key, second.key);
  joined.value = cat_pair(first.value, second.value);
  return joined;
}

py::object attend_and_merge(Frame& f, const py::object& attn, const QKV& heads, const py::object& batch_size,
                            const py::object& head_dim) {
  py::object attention = f.g("opt_scaled_dot_product_attention");
  py::object out = attention(heads.query, heads.key, heads.value, "dropout_p"_a = 0.0, "is_causal"_a = false);
  py::object merged = out.attr("transpose")(1, 2).attr("reshape")(batch_size, -1, mul(attn.attr("heads"), head_dim));
  return merged.attr("to")(heads.query.attr("dtype"));
}

py::object token_slice(const py::object& x, py::handle start, py::handle stop) {
  auto all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
  auto tokens = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  if (!all || !tokens) throw py::error_already_set();
  return x[py::make_tuple(all, tokens)];
}

py::object apply_to_out(const py::object& attn, py::object hidden_states) {
  hidden_states = item(attn.attr("to_out"), 0)(hidden_states);
  return item(attn.attr("to_out"), 1)(hidden_states);
}

}  // namespace qv::lookout
