// The classes of quorvel.quantization.ingot. ingot.cpp runs the module body
// and creates the classes; each layer's methods live in its own file.
#pragma once

#include "runtime/runtime.h"

namespace qv::ingot {

// QuantModuleBase (ingot.cpp)
py::object quant_module_base_init(Frame& f);

// Fp8QuantLinear (fp8_quant_linear.cpp)
py::object fp8_init(Frame& f);
py::object fp8_forward(Frame& f);
py::object fp8_from_linear(Frame& f);
py::object fp8_from_meta(Frame& f);

// Int8QuantLinear (int8_quant_linear.cpp)
py::object int8_init(Frame& f);
py::object int8_forward(Frame& f);
py::object int8_from_linear(Frame& f);
py::object int8_from_meta(Frame& f);

// Shared by both layers (ingot.cpp)

// The `name` argument of from_linear / from_meta, or the class name of `module`.
py::object module_name_or_class_name(Frame& f);
// `nn.Parameter(tensor, requires_grad=False)`
py::object frozen_parameter(Frame& f, const py::object& tensor);
// `x.shape[:-1] + (out_features,)`
py::object output_shape(const py::object& x, const py::object& out_features);
// `module.bias is not None`
py::bool_ has_bias(const py::object& module);
// `isinstance(module, nn.Linear)`
bool is_linear(Frame& f, const py::object& module);
// `dtype in (torch.float16, torch.bfloat16)`, tested as `a == f16 or a == bf16`.
bool is_half_precision(Frame& f, const py::object& dtype);

}  // namespace qv::ingot
