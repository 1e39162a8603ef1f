// The reference layout's RMS norms and feed-forwards.
#include "nn/joinery/reference_layers.h"

namespace qv::joinery {

using namespace pybind11::literals;

// The same x goes in twice: once as the layer's input and once as the tensor the fp8 rule is
// judged on. The options give only the activation, so `act_type` is the whole setting of the fused
// launch.
py::object activated_linear(Frame& f, const replacement::LayerRef& layer, const py::object& x,
                            const py::object& act_type) {
  return replacement::act_linear(f, x, layer, x, {{}, act_type});
}

py::object mlp_hidden(Frame& f, const py::object& mlp, const py::object& x) {
  py::object hidden;
  // `use_conv` is set once in `mlp_init`. When `fc1` is a Conv2d, the fused linear launch is
  // skipped: `fc1` and `act` run as two separate module calls, and `act_type` goes unused.
  if (truthy(attr(mlp, "use_conv"))) {
    const py::object act = attr(mlp, "act");
    hidden = call(act, call_method(mlp, "fc1", x));
  } else {
    hidden = activated_linear(f, replacement::sub_layer(mlp, "fc1"), x, attr(mlp, "act_type"));
  }
  // The norm follows the activation on both paths, so `fc2` only ever sees normed activations.
  return call_method(mlp, "norm", hidden);
}

// The closure keeps the `member` pointer, not a copy of it, so the caller must pass a string that
// outlives the class, such as a literal. The parent `__init__` runs before `act_type` is set, so
// the parent cannot overwrite it. For example, "SILU" gives `ActivationType.SILU`.
Body init_with_activation(const char* member) {
  return [member](Frame& f) -> py::object {
    call_method(f.super_(), "__init__", f["org_model"]);
    f["self"].attr("act_type") = attr(f.g("ActivationType"), member);
    return py::none();
  };
}

namespace {

Signature forward_signature(int line) { return {"forward", {arg("self"), arg("x")}, "", line}; }

// The trailing shape a reference RMS norm covers: its weight's when the scale is
// learnable, else the width of x.
py::object rms_normalized_shape(const py::object& self, const py::object& x) {
  // With a learnable scale, a weight of shape (64,) gives the tuple (64,). Otherwise an x of shape
  // (2, 77, 64) gives the plain int 64.
  if (truthy(attr(self, "learnable_scale"))) return attr(attr(self, "weight"), "shape");
  return item(attr(x, "shape"), -1);
}

py::object rms_norm_forward(Frame& f) {
  const py::object self = f["self"], x = f["x"];
  if (replacement::runs_wrapped(f, self, "weight")) return replacement::call_wrapped(f, self);
  const py::object op = f.g("skip_layer_norm");
  // The arguments are x, the normalized shape, the weight, None for the skip input and eps, and
  // `rms_norm=True` asks for the RMS form of the kernel.
  const Arguments args{x, rms_normalized_shape(self, x), attr(self, "weight"), py::none(), attr(self, "eps")};
  return call(op, args, {"rms_norm"_a = true});
}

py::object rms_norm_4d_forward(Frame& f) {
  const py::object self = f["self"], x = f["x"];
  if (replacement::runs_wrapped(f, self, "weight")) return replacement::call_wrapped(f, self);
  // The arguments are the same as in the 2D norm, but `triton_rms_norm_4d` takes no `rms_norm`
  // flag.
  const py::object op = f.g("triton_rms_norm_4d");
  return call(op, Arguments{x, rms_normalized_shape(self, x), attr(self, "weight"), py::none(), attr(self, "eps")});
}

py::object mlp_init(Frame& f) {
  const py::object self = f["self"], org_model = f["org_model"];
  call_method(f.super_(), "__init__", org_model);
  // The type test runs against `nn.Conv2d`, so any subclass of it also counts as a convolution.
  self.attr("use_conv") = py::bool_(py::isinstance(attr(org_model, "fc1"), attr(f.g("nn"), "Conv2d")));
  self.attr("act_type") = attr(f.g("ActivationType"), "GELU_TANH");
  // Dropout is never applied: refuse a module that would need it.
  QV_ASSERT_MSG(eq(attr(attr(self, "drop1"), "p"), py::int_(0)),
                add(py::str("probability of self.drop1 must be 0 in inference mode, but got "),
                    py::str(attr(attr(self, "drop1"), "p"))));
  return py::none();
}

py::object mlp_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  const py::object fc2 = attr(self, "fc2");
  // Only the first layer is fused. `fc2` is a plain module call on the normed hidden state.
  return call(fc2, mlp_hidden(f, self, f["x"]));
}

py::object swiglu_forward(Frame& f) {
  const py::object self = f["self"], x = f["x"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  // The result is w2(act(w1·x) · w3·x). The activation comes from the constructor, SiLU by
  // default, and is fused into w1. `w3` and `w2` are plain module calls, and both w1 and w3 read
  // the same x.
  const py::object gate = activated_linear(f, replacement::sub_layer(self, "w1"), x, attr(self, "act_type"));
  const py::object w2 = attr(self, "w2"), w3 = attr(self, "w3");
  return w2(mul(gate, w3(x)));
}

}  // namespace

void define_mlp(Module& m) {
  ClassBuilder cls = wrapper_class(m, "Mlp");
  cls.method(constructor_signature(260), mlp_init);
  cls.method(forward_signature(275), mlp_forward);
  m.bind("Mlp", cls.create());
}

void define_rms_norm_4sd35(Module& m) {
  ClassBuilder cls = wrapper_class(m, "RMSNorm4SD35");
  cls.method(forward_signature(350), rms_norm_forward);
  m.bind("RMSNorm4SD35", cls.create());
}

void define_rms_norm_4sd35_4d(Module& m) {
  ClassBuilder cls = wrapper_class(m, "RMSNorm4SD354D");
  cls.method(forward_signature(365), rms_norm_4d_forward);
  m.bind("RMSNorm4SD354D", cls.create());
}

// The gate of a SwiGLU feed-forward is SiLU; the constructor fixes it so that
// the host's feed-forward, which names no activation, can be replaced.
void define_swiglu_feed_forward(Module& m) {
  ClassBuilder cls = wrapper_class(m, "SwiGLUFeedForward");
  cls.method(constructor_signature(415), init_with_activation("SILU"));
  cls.method(forward_signature(420), swiglu_forward);
  m.bind("SwiGLUFeedForward", cls.create());
}

}  // namespace qv::joinery
