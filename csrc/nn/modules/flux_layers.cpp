// GELU, LayerNorm, RMSNorm, RMSNorm4D and Timesteps: each forward is one call
// of a fused operator (or of the custom timestep operator) on the wrapped
// layer's settings.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

using replacement::act_linear;
using replacement::call_wrapped;
using replacement::runs_wrapped;
using replacement::sub_layer;
using replacement::wrapped_module;

py::object gelu_forward(Frame& f) {
  const py::object self = f["self"], hidden_states = f["hidden_states"];
  if (runs_wrapped(f, self, nullptr)) return call_wrapped(f, self);
  // An `approximate` equal to "tanh" selects the tanh GELU; any other value selects the exact
  // GELU.
  const py::object activation =
      attr(f.g("ActivationType"), eq(attr(self, "approximate"), interned("tanh")) ? "GELU_TANH" : "GELU");
  // The activation is fused into the `proj` linear. hidden_states is passed both as the residual
  // argument and as the input.
  return act_linear(f, hidden_states, sub_layer(self, "proj"), hidden_states, {{}, activation});
}

// The wrapped layer norm called as it is, its result written into `out`.
py::object called_layer_norm(const py::object& self, const py::object& input, const py::object& out) {
  // copy_ writes the wrapped layer's result into the caller's `out`, which must accept its shape;
  // `out` itself is returned.
  call_method(out, "copy_", call(wrapped_module(self), input));
  return out;
}

py::object layer_norm_forward(Frame& f) {
  const py::object self = f["self"];
  if (runs_wrapped(f, self, "weight"))
    return f["out"].is_none() ? call_wrapped(f, self) : called_layer_norm(self, f["input"], f["out"]);
  const py::object op = f.g("skip_layer_norm");
  // skip_layer_norm gets the layer's normalized shape, weight, bias and eps, and writes into `out`
  // when one is given.
  const Arguments args{f["input"], attr(self, "normalized_shape"), attr(self, "weight"), attr(self, "bias"),
                       attr(self, "eps")};
  return call(op, args, {"out"_a = f["out"]});
}

py::object rms_norm_forward(Frame& f) {
  const py::object self = f["self"];
  if (runs_wrapped(f, self, "weight")) return call_wrapped(f, self);
  const py::object op = f.g("skip_layer_norm");
  // The same operator serves RMSNorm: no bias is passed, and rms_norm=True switches it to
  // root-mean-square normalization over `dim`.
  const Arguments args{f["hidden_states"], attr(self, "dim"), attr(self, "weight"), py::none(), attr(self, "eps")};
  return call(op, args, {"rms_norm"_a = true});
}

py::object rms_norm_4d_forward(Frame& f) {
  const py::object self = f["self"];
  if (runs_wrapped(f, self, "weight")) return call_wrapped(f, self);
  const py::object op = f.g("triton_rms_norm_4d");
  const Arguments args{f["hidden_states"], attr(self, "dim"), attr(self, "weight"), py::none(), attr(self, "eps")};
  // The 4D variant calls triton_rms_norm_4d with the same arguments and no rms_norm switch.
  return call(op, args);
}

// An odd channel count gets a zero column after the sines and cosines, so the
// embedding keeps the width the next layer expects.
py::object pad_odd_channels(Frame& f, const py::object& embedding, const py::object& num_channels) {
  // num_channels % 2 is nonzero only for an odd count. For example, 257 channels give half_dim
  // 128, so 256 columns of sines and cosines, plus one padded column to reach 257.
  if (!truthy(call_method(num_channels, "__mod__", 2))) return embedding;
  // The pad tuple (0, 1, 0, 0) adds one column at the end of the last axis and nothing on the axis
  // before it.
  return call(attr(attr(attr(f.g("torch"), "nn"), "functional"), "pad"), embedding, py::make_tuple(0, 1, 0, 0));
}

py::object timesteps_forward(Frame& f) {
  const py::object self = f["self"], timesteps = f["timesteps"];
  if (runs_wrapped(f, self, nullptr)) return call_wrapped(f, self);
  const py::object num_channels = attr(self, "num_channels");
  // Floor division drops the odd channel, which pad_odd_channels adds back as zeros.
  const py::object half_dim = floordiv(num_channels, py::int_(2));
  const py::object max_period = py::int_(10000);
  // The exponent factor passed to the operator is -log(10000).
  const py::object exponent_factor = call_method(call(attr(f.g("math"), "log"), max_period), "__neg__");
  const py::object op = attr(attr(f.g("quorvel_cuda"), "cuda_timestep_embedding"), "default");
  // In the operator's positional order: batch size from shape[0], half_dim, 0 and half_dim again,
  // a float32 result on the timesteps' device, False, the exponent factor, half_dim minus
  // downscale_freq_shift, then scale and flip_sin_to_cos.
  const Arguments args{timesteps, item(attr(timesteps, "shape"), 0), half_dim, py::int_(0), half_dim,
                       attr(f.g("torch"), "float32"), attr(timesteps, "device"), py::bool_(false), exponent_factor,
                       sub(half_dim, attr(self, "downscale_freq_shift")), attr(self, "scale"),
                       attr(self, "flip_sin_to_cos")};
  const py::object embedding = call(op, args);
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
