// The reference layout's attention: split_qkv and the self-attention with and
// without query and key norms.
#include "nn/joinery/joinery.h"

namespace qv::joinery {

namespace {

Signature tensor_method(const char* name, int line) {
  return {name, {arg("self"), arg("x").annotated("torch.Tensor")}, "torch.Tensor", line};
}

}  // namespace

void define_split_qkv(Module& m) {
  m.bind("split_qkv", m.def({"split_qkv", {arg("qkv"), arg("head_dim")}, "", 240}, not_built("split_qkv")));
}

void define_self_attention(Module& m) {
  ClassBuilder cls = wrapper_class(m, "SelfAttention");
  cls.method(constructor_signature(380), not_built("SelfAttention.__init__"));
  cls.method(tensor_method("pre_attention", 385), not_built("SelfAttention.pre_attention"));
  cls.method(tensor_method("post_attention", 400), not_built("SelfAttention.post_attention"));
  cls.method(tensor_method("forward", 405), not_built("SelfAttention.forward"));
  m.bind("SelfAttention", cls.create());
}

void define_self_attention_context(Module& m) {
  ClassBuilder cls = wrapper_class(m, "SelfAttentionContext");
  cls.method({"forward", {arg("self"), arg("x")}, "", 430}, not_built("SelfAttentionContext.forward"));
  m.bind("SelfAttentionContext", cls.create());
}

}  // namespace qv::joinery
