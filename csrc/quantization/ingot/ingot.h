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

// Shared by both layers (quant_linear.cpp)

// The `name` argument of from_linear / from_meta, or the class name of `module`.
py::object module_name_or_class_name(Frame& f);
// What from_linear and from_meta share: asserts that `module` is an
// nn.Linear (`not_linear_message` formats {name} and {type}) and returns an
// unfilled layer of class `cls` with its sizes, bias presence, weight device
// and dtype, passing on the flags and the layer's own `mode_param`.
py::object new_layer_like(Frame& f, const char* mode_param, const char* not_linear_message);
// `nn.Parameter(tensor, requires_grad=False)`
py::object frozen_parameter(Frame& f, const py::object& tensor);
// Constructor steps of both layers. The buffer `w_scale`: one value when the
// field `weight_per_tensor` is true, else one per output feature.
void register_weight_scale(Frame& f, const py::dict& factory_kwargs);
// The parameter `bias` of `out_features` values when the argument `bias` is
// true, else an empty parameter slot.
void register_bias(Frame& f, const py::dict& factory_kwargs);
// from_linear steps of both layers. Copies the quantized weight and its
// flattened scale (`quantized` = [weight, scale]) into the layer's storage.
void copy_quantized_weight(const py::object& layer, const std::vector<py::object>& quantized);
// Gives the layer the source's bias tensor itself, when the source has one.
void share_bias(const py::object& module, const py::object& layer);
// The forward input as rows of its last dimension: a view when it is
// contiguous, else a reshape (a copy where no view exists, as for a slice of
// the tokens of a batch).
py::object input_rows(const py::object& x);
// `x.shape[:-1] + (out_features,)`
py::object output_shape(const py::object& x, const py::object& out_features);
// `module.bias is not None`
py::bool_ has_bias(const py::object& module);
// `isinstance(module, nn.Linear)`
bool is_linear(Frame& f, const py::object& module);
// `<product>(quant_x, x_scale, self.weight, self.w_scale, self.bias, out_dtype)`,
// the scaled product named `product` of the module's namespace.
py::object scaled_product(Frame& f, const char* product, const py::object& quant_x, const py::object& x_scale,
                          const py::object& out_dtype);
// `dtype == torch.float16 or dtype == torch.bfloat16`
bool is_half_precision(Frame& f, const py::object& dtype);

}  // namespace qv::ingot
