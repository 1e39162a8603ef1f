// Fused linear operators.
#include "nn/functional/functional.h"

namespace qv::functional {

py::object fuse_linear_mul_residual(Frame& f) { not_built("fuse_linear_mul_residual"); }
py::object fuse_quant_fp8_linear_mul_residual(Frame& f) { not_built("fuse_quant_fp8_linear_mul_residual"); }
py::object quant_fp8_linear_mul_residual(Frame& f) { not_built("_quant_fp8_linear_mul_residual"); }
py::object act_matmul_and_act(Frame& f) { not_built("act_matmul_and_act"); }
py::object quant_fp8_act_matmul_and_act(Frame& f) { not_built("quant_fp8_act_matmul_and_act"); }

}  // namespace qv::functional
