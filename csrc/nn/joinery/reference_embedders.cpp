// The reference layout's timestep and vector embedders.
#include "nn/joinery/reference_layers.h"

namespace qv::joinery {

using namespace pybind11::literals;

namespace {

// Cosines then sines of t · 10000^(-i/half) for i < half, as float32 on t's
// device, from the package's custom operator; an odd size ends in a zero column.
py::object sinusoidal_embedding(Frame& f, const py::object& t, const py::object& size) {
  const py::object half_dim = floordiv(size, py::int_(2));
  const py::object max_period = py::int_(10000);
  py::object torch = f.g("torch");
  const py::object embedding = f.g("quorvel_cuda").attr("cuda_timestep_embedding").attr("default")(
      t, item(t.attr("shape"), 0), half_dim, 0, half_dim, torch.attr("float32"), t.attr("device"), false,
      mul(py::int_(-1), f.g("math").attr("log")(max_period)), half_dim, 1, true);
  const py::object missing = sub(size, mul(half_dim, py::int_(2)));
  if (!truthy(missing)) return embedding;
  return torch.attr("nn").attr("functional").attr("pad")(embedding, py::make_tuple(0, missing));
}

// The first layer of `mlp` with SiLU fused after it (the activation layer
// `mlp[1]` is not called), then its last layer.
py::object embedding_mlp(Frame& f, const py::object& x) {
  const py::object self = f["self"];
  const replacement::LayerRef first = [self] { return item(self.attr("mlp"), 0); };
  const py::object hidden = activated_linear(f, first, x, self.attr("act_type"));
  return item(self.attr("mlp"), 2)(hidden);
}

py::object timestep_embedder_forward(Frame& f) {
  const py::object t = f["t"];
  const py::object t_freq =
      sinusoidal_embedding(f, t, f["self"].attr("frequency_embedding_size")).attr("to")(f["dtype"]);
  return embedding_mlp(f, t_freq);
}

py::object vector_embedder_forward(Frame& f) { return embedding_mlp(f, f["x"]); }

}  // namespace

void define_timestep_embedder(Module& m) {
  ClassBuilder cls = wrapper_class(m, "TimestepEmbedder");
  cls.method(constructor_signature(300), init_with_activation("SILU"));
  cls.method({"forward", {arg("self"), arg("t"), arg("dtype"), varkwargs("kwargs")}, "", 305},
             timestep_embedder_forward);
  m.bind("TimestepEmbedder", cls.create());
}

void define_vector_embedder(Module& m) {
  ClassBuilder cls = wrapper_class(m, "VectorEmbedder");
  cls.method(constructor_signature(330), init_with_activation("SILU"));
  cls.method({"forward", {arg("self"), arg("x").annotated("torch.Tensor")}, "torch.Tensor", 335},
             vector_embedder_forward);
  m.bind("VectorEmbedder", cls.create());
}

}  // namespace qv::joinery
