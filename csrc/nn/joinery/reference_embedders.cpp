// The reference layout's timestep and vector embedders.
#include "nn/joinery/joinery.h"

namespace qv::joinery {

void define_timestep_embedder(Module& m) {
  ClassBuilder cls = wrapper_class(m, "TimestepEmbedder");
  cls.method(constructor_signature(300), not_built("TimestepEmbedder.__init__"));
  cls.method({"forward", {arg("self"), arg("t"), arg("dtype"), varkwargs("kwargs")}, "", 305},
             not_built("TimestepEmbedder.forward"));
  m.bind("TimestepEmbedder", cls.create());
}

void define_vector_embedder(Module& m) {
  ClassBuilder cls = wrapper_class(m, "VectorEmbedder");
  cls.method(constructor_signature(330), not_built("VectorEmbedder.__init__"));
  cls.method({"forward", {arg("self"), arg("x").annotated("torch.Tensor")}, "torch.Tensor", 335},
             not_built("VectorEmbedder.forward"));
  m.bind("VectorEmbedder", cls.create());
}

}  // namespace qv::joinery
