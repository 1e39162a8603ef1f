// The reference layout's dismantled block: its stages before and after the
// joint attention, and the modulation they share.
#include "nn/joinery/joinery.h"

namespace qv::joinery {

namespace {

Signature pre_attention_signature(const char* name, int line) {
  return {name, {arg("self"), arg("x").annotated("torch.Tensor"), arg("c").annotated("torch.Tensor")},
          "torch.Tensor", line};
}

}  // namespace

void define_modulate(Module& m) {
  m.bind("modulate", m.def({"modulate", {arg("x"), arg("shift"), arg("scale")}, "", 250}, not_built("modulate")));
}

void define_dismantled_block(Module& m) {
  ClassBuilder cls = wrapper_class(m, "DismantledBlock");
  cls.method(pre_attention_signature("pre_attention", 450), not_built("DismantledBlock.pre_attention"));
  cls.method({"post_attention",
              {arg("self"), arg("attn"), arg("x"), arg("gate_msa"), arg("shift_mlp"), arg("scale_mlp"),
               arg("gate_mlp")},
              "", 480},
             not_built("DismantledBlock.post_attention"));
  cls.method(pre_attention_signature("pre_attention_x", 520), not_built("DismantledBlock.pre_attention_x"));
  cls.method({"post_attention_x",
              {arg("self"), arg("attn"), arg("attn2"), arg("x"), arg("gate_msa"), arg("shift_mlp"),
               arg("scale_mlp"), arg("gate_mlp"), arg("gate_msa2")},
              "", 560},
             not_built("DismantledBlock.post_attention_x"));
  m.bind("DismantledBlock", cls.create());
}

}  // namespace qv::joinery
