// Rotary position embedding operators.
#include "nn/functional/functional.h"

namespace qv::functional {

py::object triton_apply_rope(Frame& f) { not_built("triton_apply_rope"); }
py::object triton_apply_rotary_emb(Frame& f) { not_built("triton_apply_rotary_emb"); }

}  // namespace qv::functional
