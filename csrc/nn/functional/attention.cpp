// Fused attention operators.
#include "nn/functional/functional.h"

namespace qv::functional {

py::object triton_fused_attention_fwd(Frame& f) { not_built("triton_fused_attention_fwd"); }
py::object triton_fp8_fused_attention_fwd(Frame& f) { not_built("triton_fp8_fused_attention_fwd"); }

}  // namespace qv::functional
