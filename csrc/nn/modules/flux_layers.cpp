// GELU, LayerNorm, RMSNorm, RMSNorm4D and Timesteps: each forward is one call
// of a fused operator (or of the custom timestep operator) on the wrapped
// layer's settings.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

using replacement::act_linear;
using replacement::sub_layer;

py::object gelu_forward(Frame& f) {
  const py::object self = f["self"], hidden_states = f["hidden_states"];
  const py::object activation = f.g("ActivationType").attr(
      eq(self.attr("approximate"), py::str("tanh")) ? "GELU_TANH" : "GELU");
  return act_linear(f, hidden_states, sub_layer(self, "proj"), hidden_states, {{}, {}, activation});
}

py::object layer_norm_forward(Frame& f) {
  const py::object self = f["self"];
  return f.g("skip_layer_norm")(f["input"], self.attr("normalized_shape"), self.attr("weight"), self.attr("bias"),
                                self.attr("eps"), "out"_a = f["out"]);
}

py::object rms_norm_forward(Frame& f) {
  const py::object self = f["self"];
  return f.g("skip_layer_norm")(f["hidden_states"], self.attr("dim"), self.attr("weight"), py::none(),
                                self.attr("eps"), "rms_norm"_a = true);
}

py::object rms_norm_4d_forward(Frame& f) {
  const py::object self = f["self"];
  return f.g("triton_rms_norm_4d")(f["hidden_states"], self.attr("dim"), self.attr("weight"), py::none(),
                                   self.attr("eps"));
}

// An odd channel count gets a zero column after the sines and cosines, so the
// embedding keeps the width the next layer expects.
py::object pad_odd_channels(Frame& f, const py::object& embedding, const py::object& num_channels) {
  if (!truthy(num_channels.attr("__mod__")(2))) return embedding;
  return f.g("torch").attr("nn").attr("functional").attr("pad")(embedding, py::make_tuple(0, 1, 0, 0));
}

py::object timesteps_forward(Frame& f) {
  const py::object self = f["self"], timesteps = f["timesteps"];
  const py::object num_channels = self.attr("num_channels");
  const py::object half_dim = floordiv(num_channels, py::int_(2));
  const py::object max_period = py::int_(10000);
  const py::object exponent_factor = f.g("math").attr("log")(max_period).attr("__neg__")();
  const py::object embedding = f.g("quorvel_cuda").attr("cuda_timestep_embedding").attr("default")(
      timesteps, item(timesteps.attr("shape"), 0), half_dim, 0, half_dim, f.g("torch").attr("float32"),
      timesteps.attr("device"), false, exponent_factor, sub(half_dim, self.attr("downscale_freq_shift")),
      self.attr("scale"), self.attr("flip_sin_to_cos"));
  return pad_odd_channels(f, embedding, num_channels);
}

}  // namespace

void define_flux_layers(Module& m) {
  const py::object none = py::none();
  bind_replacement(m, "GELU", {{hidden_states_forward_signature(70), gelu_forward}});
  bind_replacement(
      m, "LayerNorm",
      {{{"forward",
         {arg("self"), arg("input").annotated("Tensor"), arg("out", none).annotated("Optional[Tensor]")},
         "Tensor",
         90},
        layer_norm_forward}});
  bind_replacement(m, "RMSNorm", {{hidden_states_forward_signature(102), rms_norm_forward}});
  bind_replacement(m, "RMSNorm4D", {{hidden_states_forward_signature(114), rms_norm_4d_forward}});
  bind_replacement(m, "Timesteps", {{{"forward", {arg("self"), arg("timesteps")}, "", 126}, timesteps_forward}});
}

}  // namespace qv::modules
