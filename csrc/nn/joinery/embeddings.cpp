// TimestepEmbedding and PixArtAlphaTextProjection: each linear layer runs with
// the activation that follows it as one fused linear operator call.
#include "nn/joinery/joinery.h"
#include "nn/replacement/replacement.h"

namespace qv::joinery {

namespace {

// The fused form of an activation module: its printed form looked up in
// _TorchMethod2ActivationType (KeyError when missing).
py::object table_member(Frame& f, const py::object& module) {
  return f.g("_TorchMethod2ActivationType")[py::str(module)];
}

// As table_member; an activation left out (None), which the embedding skips,
// applies nothing.
py::object activation_member(Frame& f, const py::object& module) {
  if (module.is_none()) return attr(f.g("ActivationType"), "IDENTITY");
  return table_member(f, module);
}

// The linear layer `name` of `owner` on `x`, followed by `activation`, in one call.
py::object linear_and_activation(Frame& f, const py::object& owner, const char* name, const py::object& x,
                                 const py::object& activation) {
  return replacement::act_linear(f, x, replacement::sub_layer(owner, name), x, {{}, activation});
}

// sample + cond_proj(condition). The sample joins the projection in one call
// when it has the projection's shape; otherwise it is broadcast into the sum
// as PyTorch broadcasts it.
py::object add_condition(Frame& f, const py::object& owner, const py::object& condition, const py::object& sample) {
  const replacement::LayerRef cond_proj = replacement::sub_layer(owner, "cond_proj");
  const py::object out_shape =
      add(slice(attr(condition, "shape"), 0, -1), py::make_tuple(item(attr(attr(cond_proj(), "weight"), "shape"), 0)));
  if (eq(attr(sample, "shape"), out_shape))
    return replacement::gated_linear(f, cond_proj, condition, py::none(), sample);
  return add(sample, replacement::gated_linear(f, cond_proj, condition, py::none(), py::none()));
}

py::object timestep_embedding_init(Frame& f) {
  const py::object self = f["self"];
  call_method(f.super_(), "__init__", f["org_model"]);
  self.attr("act_method") = activation_member(f, attr(self, "act"));
  self.attr("post_act_method") = activation_member(f, attr(self, "post_act"));
  return py::none();
}

py::object timestep_embedding_forward(Frame& f) {
  const py::object self = f["self"];
  const py::object condition = f["condition"];
  py::object sample = f["sample"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  if (!condition.is_none()) sample = add_condition(f, self, condition, sample);
  sample = linear_and_activation(f, self, "linear_1", sample, attr(self, "act_method"));
  return linear_and_activation(f, self, "linear_2", sample, attr(self, "post_act_method"));
}

py::object text_projection_init(Frame& f) {
  const py::object self = f["self"];
  call_method(f.super_(), "__init__", f["org_model"]);
  const py::object act_1 = attr(self, "act_1");
  py::object act_method;
  try {
    act_method = table_member(f, act_1);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyError)) throw;
    act_method = attr(f.g("ActivationType"), "SILU");
  }
  self.attr("act_method") = act_method;
  return py::none();
}

py::object text_projection_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  const py::object hidden_states = linear_and_activation(f, self, "linear_1", f["caption"], attr(self, "act_method"));
  return call_method(self, "linear_2", hidden_states);
}

}  // namespace

void define_timestep_embedding(Module& m) {
  ClassBuilder cls = wrapper_class(m, "TimestepEmbedding");
  cls.method(constructor_signature(30), timestep_embedding_init);
  cls.method({"forward", {arg("self"), arg("sample"), arg("condition", py::none())}, "", 40},
             timestep_embedding_forward);
  m.bind("TimestepEmbedding", cls.create());
}

void define_pixart_alpha_text_projection(Module& m) {
  ClassBuilder cls = wrapper_class(m, "PixArtAlphaTextProjection");
  cls.method(constructor_signature(70), text_projection_init);
  cls.method({"forward", {arg("self"), arg("caption")}, "", 80}, text_projection_forward);
  m.bind("PixArtAlphaTextProjection", cls.create());
}

}  // namespace qv::joinery
