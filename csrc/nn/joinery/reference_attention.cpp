// The reference layout's attention: split_qkv and the self-attention with and
// without query and key norms.
#include "nn/joinery/reference_layers.h"

namespace qv::joinery {

namespace {

// (B, L, ...) viewed as (B, heads, L, head_dim), without a copy.
py::object heads_first(const py::object& t, const py::object& heads, const py::object& head_dim) {
  // view then transpose gives a strided (B, heads, L, head_dim) result. For example, (2, 77, 1536)
  // with 24 heads of 64 becomes (2, 24, 77, 64). The view fails if t's layout cannot be split this
  // way.
  const py::object shape = attr(t, "shape");
  const py::object view = call_method(t, "view", item(shape, 0), item(shape, 1), heads, head_dim);
  return call_method(view, "transpose", 1, 2);
}

}  // namespace

// q, k and v go in as (B, L, ...) and come back as one (B, L, heads · head_dim) stream; the
// attention itself is the module's opt_scaled_dot_product_attention.
py::object attend(Frame& f, const py::object& q, const py::object& k, const py::object& v, const py::object& heads,
                  const py::object& head_dim) {
  const py::object q_heads = heads_first(q, heads, head_dim);
  const py::object out = call(f.g("opt_scaled_dot_product_attention"), q_heads, heads_first(k, heads, head_dim),
                              heads_first(v, heads, head_dim));
  const py::object transposed = call_method(out, "transpose", 1, 2);
  // The transposed output is not contiguous, so reshape copies where a view would fail. For
  // example, (2, 24, 77, 64) transposes to (2, 77, 24, 64) and reshapes to (2, 77, 1536), with -1
  // recovering L.
  return call_method(transposed, "reshape", item(attr(q_heads, "shape"), 0), -1, mul(heads, head_dim));
}

namespace {

Signature tensor_method(const char* name, int line) {
  return {name, {arg("self"), arg("x").annotated("torch.Tensor")}, "torch.Tensor", line};
}

py::object split_qkv(Frame& f) {
  const py::object qkv = f["qkv"];
  const py::object shape = attr(qkv, "shape");
  // (B, L, 3 · H · D) is reshaped to (B, L, 3, H, D), with H inferred from the -1. movedim then
  // brings the three parts to the front: (2, 77, 4608) with head_dim 64 gives three (2, 77, 24,
  // 64) tensors.
  const py::object reshaped = call_method(qkv, "reshape", item(shape, 0), item(shape, 1), 3, -1, f["head_dim"]);
  const py::object parts = call_method(reshaped, "movedim", 2, 0);
  return py::make_tuple(item(parts, 0), item(parts, 1), item(parts, 2));
}

// q, k, v = split_qkv(self.qkv(x), head_dim)
std::vector<py::object> project_qkv(Frame& f, const py::object& x, const py::object& head_dim) {
  // `self` comes from the frame, so this serves only method bodies; split_qkv is reached through
  // the module global bound by define_split_qkv.
  return unpack(call(f.g("split_qkv"), call_method(f["self"], "qkv", x), head_dim), 3);
}

// (B, L, H, D) viewed as (B, L, H · D), B and L taken from `like`.
py::object merged_heads(const py::object& t, const py::object& like) {
  const py::object shape = attr(like, "shape");
  // The -1 absorbs H · D. Because this is a view, `t` must be contiguous in its last two axes.
  return call_method(t, "view", item(shape, 0), item(shape, 1), -1);
}

py::object self_attention_init(Frame& f) {
  const py::object self = f["self"], org_model = f["org_model"];
  call_method(f.super_(), "__init__", org_model);
  // A pre_only module skips the dropout check; post_attention refuses such a module anyway.
  if (truthy(attr(org_model, "pre_only"))) return py::none();
  // The output dropout is never applied: refuse a module that would need it.
  QV_ASSERT_MSG(eq(attr(attr(self, "proj_drop"), "p"), py::int_(0)),
                py::str("probability of self.proj_drop must be 0 in inference mode, but got {}")
                    .format(attr(attr(self, "proj_drop"), "p")));
  return py::none();
}

py::object pre_attention(Frame& f) {
  const py::object self = f["self"], x = f["x"];
  unpack(attr(x, "shape"), 3);  // B, L, channels: only a three-dimensional stream is projected
  auto qkv = project_qkv(f, x, attr(self, "head_dim"));
  const py::object q4 = qkv[0];
  // ln_q and ln_k run on the per-head (B, L, H, D) layout before merging. Taking k's B and L from
  // q is sound because both come from the same split.
  const py::object q = merged_heads(call_method(self, "ln_q", q4), q4);
  const py::object k = merged_heads(call_method(self, "ln_k", qkv[1]), q);
  // Only q and k are merged to (B, L, H · D); v is returned still in the (B, L, H, D) layout of
  // the split.
  return py::make_tuple(q, k, qkv[2]);
}

py::object post_attention(Frame& f) {
  const py::object self = f["self"];
  QV_ASSERT(!truthy(attr(self, "pre_only")));
  return call_method(self, "proj", f["x"]);
}

py::object self_attention_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  auto qkv = project_qkv(f, f["x"], attr(self, "head_dim"));
  // The per-head q and k are passed on unmerged; attend views them as heads-first again, which the
  // (B, L, H, D) layout allows.
  const py::object q = call_method(self, "ln_q", qkv[0]), k = call_method(self, "ln_k", qkv[1]);
  const py::object proj = attr(self, "proj");
  return call(proj, attend(f, q, k, qkv[2], attr(self, "num_heads"), attr(self, "head_dim")));
}

// The host's context attention names its head layout `heads` and `dim_head`.
py::object self_attention_context_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  // This variant applies no query or key norm before attending.
  auto qkv = project_qkv(f, f["x"], attr(self, "dim_head"));
  const py::object proj = attr(self, "proj");
  return call(proj, attend(f, qkv[0], qkv[1], qkv[2], attr(self, "heads"), attr(self, "dim_head")));
}

}  // namespace

void define_split_qkv(Module& m) {
  // Bound as a module function, so project_qkv and any caller reach it by name through the module.
  m.bind("split_qkv", m.def({"split_qkv", {arg("qkv"), arg("head_dim")}, "", 240}, split_qkv));
}

void define_self_attention(Module& m) {
  ClassBuilder cls = wrapper_class(m, "SelfAttention");
  cls.method(constructor_signature(380), self_attention_init);
  cls.method(tensor_method("pre_attention", 385), pre_attention);
  cls.method(tensor_method("post_attention", 400), post_attention);
  cls.method(tensor_method("forward", 405), self_attention_forward);
  m.bind("SelfAttention", cls.create());
}

void define_self_attention_context(Module& m) {
  ClassBuilder cls = wrapper_class(m, "SelfAttentionContext");
  cls.method({"forward", {arg("self"), arg("x")}, "", 430}, self_attention_context_forward);
  m.bind("SelfAttentionContext", cls.create());
}

}  // namespace qv::joinery
