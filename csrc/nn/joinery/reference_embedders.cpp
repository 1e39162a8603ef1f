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
  const py::object torch = f.g("torch");
  const py::object op = attr(attr(f.g("quorvel_cuda"), "cuda_timestep_embedding"), "default");
  const Arguments args{t, item(attr(t, "shape"), 0), half_dim, py::int_(0), half_dim, attr(torch, "float32"),
                       attr(t, "device"), py::bool_(false),
                       mul(py::int_(-1), call_method(f.g("math"), "log", max_period)), half_dim, py::int_(1),
                       py::bool_(true)};
  const py::object embedding = call(op, args);
  const py::object missing = sub(size, mul(half_dim, py::int_(2)));
  if (!truthy(missing)) return embedding;
  return call_method(attr(attr(torch, "nn"), "functional"), "pad", embedding, py::make_tuple(0, missing));
}

// The first layer of `mlp` with SiLU fused after it (the activation layer
// `mlp[1]` is not called), then its last layer.
py::object embedding_mlp(Frame& f, const py::object& x) {
  const py::object self = f["self"];
  const replacement::LayerRef first = [self] { return item(attr(self, "mlp"), 0); };
  const py::object hidden = activated_linear(f, first, x, attr(self, "act_type"));
  return call(item(attr(self, "mlp"), 2), hidden);
}

py::object timestep_embedder_forward(Frame& f) {
  const py::object t = f["t"];
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr))
    return replacement::call_wrapped(f, self);
  const py::object t_freq =
      call_method(sinusoidal_embedding(f, t, attr(self, "frequency_embedding_size")), "to", f["dtype"]);
  return embedding_mlp(f, t_freq);
}

py::object vector_embedder_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  return embedding_mlp(f, f["x"]);
}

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
