// Fused normalization operators.
#include "nn/functional/functional.h"

namespace qv::functional {

py::object fuse_scale_residual(Frame& f) { not_built("fuse_scale_residual"); }
py::object skip_layer_norm(Frame& f) { not_built("skip_layer_norm"); }
py::object triton_rms_norm_4d(Frame& f) { not_built("triton_rms_norm_4d"); }
py::object fuse_layer_norm_broadcast_add_mul_residual(Frame& f) {
  not_built("fuse_layer_norm_broadcast_add_mul_residual");
}

}  // namespace qv::functional
