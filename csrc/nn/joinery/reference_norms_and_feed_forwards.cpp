// The reference layout's RMS norms and feed-forwards.
#include "nn/joinery/joinery.h"

namespace qv::joinery {

namespace {

Signature forward_signature(int line) { return {"forward", {arg("self"), arg("x")}, "", line}; }

}  // namespace

void define_mlp(Module& m) {
  ClassBuilder cls = wrapper_class(m, "Mlp");
  cls.method(constructor_signature(260), not_built("Mlp.__init__"));
  cls.method(forward_signature(275), not_built("Mlp.forward"));
  m.bind("Mlp", cls.create());
}

void define_rms_norm_4sd35(Module& m) {
  ClassBuilder cls = wrapper_class(m, "RMSNorm4SD35");
  cls.method(forward_signature(350), not_built("RMSNorm4SD35.forward"));
  m.bind("RMSNorm4SD35", cls.create());
}

void define_rms_norm_4sd35_4d(Module& m) {
  ClassBuilder cls = wrapper_class(m, "RMSNorm4SD354D");
  cls.method(forward_signature(365), not_built("RMSNorm4SD354D.forward"));
  m.bind("RMSNorm4SD354D", cls.create());
}

void define_swiglu_feed_forward(Module& m) {
  ClassBuilder cls = wrapper_class(m, "SwiGLUFeedForward");
  cls.method(forward_signature(420), not_built("SwiGLUFeedForward.forward"));
  m.bind("SwiGLUFeedForward", cls.create());
}

}  // namespace qv::joinery
