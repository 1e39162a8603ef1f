"""Compile cases: the norm kernels and the shared scale-and-residual epilogue."""

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.norm import (
    _quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel,
    _quorvel_triton_layer_norm_fwd,
    _quorvel_triton_rms_norm_4d_kernel,
    _quorvel_triton_rms_norm_fwd,
)
from quorvel.kernels.scale_residual import _quorvel_fuse_mul_bias_scale_residual_2d_or_3d

from .compile import CompileCase

def kernel_case(kernel, pointers, ints, floats, meta, pointer_types):
    """pointer_types: name -> Triton type for each pointer passed; the others are None."""
    signature = {name: pointer_types.get(name, "constexpr") for name in pointers}
    signature.update({name: "i32" for name in ints})
    signature.update({name: "fp32" for name in floats})
    signature.update({name: "constexpr" for name in meta})
    absent = {name: None for name in pointers if name not in pointer_types}
    return CompileCase(kernel, signature, {**absent, **meta})


ROW_NORM_POINTERS = ("y_ptr", "x_ptr", "weight_ptr", "bias_ptr", "residual_ptr", "residual_out_ptr")
ROW_NORM_INTS = ("stride_ym", "stride_yn", "stride_xm", "stride_xn", "stride_rm", "stride_rn", "stride_rom",
                 "stride_ron", "N")


def row_norm_case(kernel, pointer_types, **meta):
    return kernel_case(kernel, ROW_NORM_POINTERS, ROW_NORM_INTS, ("eps",), meta, pointer_types)


NORM_4D_POINTERS = ("y_ptr", "x_ptr", "weight_ptr", "bias_ptr")
NORM_4D_INTS = ("Z", "H", "M", "N", "stride_yz", "stride_yh", "stride_ym", "stride_yn", "stride_xz", "stride_xh",
                "stride_xm", "stride_xn")


def norm_4d_case(pointer_types, **meta):
    return kernel_case(_quorvel_triton_rms_norm_4d_kernel, NORM_4D_POINTERS, NORM_4D_INTS, ("eps",), meta,
                       pointer_types)


MODULATED_POINTERS = ("y_ptr", "norm_out_ptr", "x_ptr", "weight_ptr", "bias_ptr", "scale_ptr", "residual_ptr")
MODULATED_INTS = ("stride_yb", "stride_ym", "stride_yn", "stride_nb", "stride_nm", "stride_nn", "stride_xb",
                  "stride_xm", "stride_xn", "stride_sb", "stride_sn", "stride_rb", "stride_rn", "N")


def modulated_case(pointer_types, **meta):
    return kernel_case(_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel, MODULATED_POINTERS,
                       MODULATED_INTS, ("shift", "eps"), meta, pointer_types)


EPILOGUE_POINTERS = ("x_ptr", "act_scale_ptr", "weight_scale_ptr", "bias_ptr", "scale_ptr", "residual_ptr",
                     "out_ptr")
EPILOGUE_INTS = ("N", "stride_asb", "stride_sb", "stride_sn", "stride_xb", "stride_xm", "stride_xn", "stride_rb",
                 "stride_rm", "stride_rn", "stride_ob", "stride_om", "stride_on")
EPILOGUE_META = ("HAS_BIAS", "ACT_PER_TENSOR", "WEIGHT_PER_TENSOR", "BLOCK_SIZE", "ACTIVATION_METHOD")


def epilogue_case(pointer_types, meta):
    return kernel_case(_quorvel_fuse_mul_bias_scale_residual_2d_or_3d, EPILOGUE_POINTERS, EPILOGUE_INTS, (), meta,
                       pointer_types)


FP16_ROWS = {"y_ptr": "*fp16", "x_ptr": "*fp16"}
BF16_ROWS = {"y_ptr": "*bf16", "x_ptr": "*bf16"}
AFFINE_FP16 = {"weight_ptr": "*fp16", "bias_ptr": "*fp16"}
RESIDUAL_BF16 = {"residual_ptr": "*bf16", "residual_out_ptr": "*bf16"}

CASES = [
    row_norm_case(_quorvel_triton_layer_norm_fwd, {**FP16_ROWS, **AFFINE_FP16}, HAS_WEIGHT=True, HAS_BIAS=True,
                  HAS_RESIDUAL=False, RETURN_RESIDUAL=False, BLOCK_SIZE=1024),
    row_norm_case(_quorvel_triton_layer_norm_fwd, {**BF16_ROWS, **RESIDUAL_BF16}, HAS_WEIGHT=False,
                  HAS_BIAS=False, HAS_RESIDUAL=True, RETURN_RESIDUAL=True, BLOCK_SIZE=4096),
    row_norm_case(_quorvel_triton_rms_norm_fwd, {**BF16_ROWS, "weight_ptr": "*bf16"}, HAS_WEIGHT=True,
                  HAS_BIAS=False, HAS_RESIDUAL=False, RETURN_RESIDUAL=False, BLOCK_SIZE=2048),
    row_norm_case(_quorvel_triton_rms_norm_fwd, {**FP16_ROWS, "residual_ptr": "*fp16"}, HAS_WEIGHT=False,
                  HAS_BIAS=False, HAS_RESIDUAL=True, RETURN_RESIDUAL=1, BLOCK_SIZE=128),
    norm_4d_case({**BF16_ROWS, "weight_ptr": "*bf16"}, HAS_WEIGHT=True, HAS_BIAS=False, BLOCK_SIZE=128,
                 ROWS_PER_PROGRAM=8),
    norm_4d_case({**FP16_ROWS, **AFFINE_FP16}, HAS_WEIGHT=True, HAS_BIAS=True, BLOCK_SIZE=64, ROWS_PER_PROGRAM=16),
    norm_4d_case(FP16_ROWS, HAS_WEIGHT=False, HAS_BIAS=False, BLOCK_SIZE=4096, ROWS_PER_PROGRAM=1),
    modulated_case({**BF16_ROWS, "weight_ptr": "*bf16", "bias_ptr": "*bf16", "scale_ptr": "*bf16",
                    "residual_ptr": "*bf16"}, HAS_WEIGHT=True, HAS_BIAS=True, RETURN_NORM=False, BLOCK_SIZE=4096),
    modulated_case({**FP16_ROWS, "norm_out_ptr": "*fp16", "scale_ptr": "*fp16", "residual_ptr": "*fp16"},
                   HAS_WEIGHT=False, HAS_BIAS=False, RETURN_NORM=True, BLOCK_SIZE=2048),
    modulated_case(FP16_ROWS, HAS_WEIGHT=False, HAS_BIAS=False, RETURN_NORM=False, BLOCK_SIZE=256),
    # The scale-and-residual operator: x, scale, residual and out only.
    epilogue_case({"x_ptr": "*bf16", "scale_ptr": "*bf16", "residual_ptr": "*bf16", "out_ptr": "*bf16"},
                  dict(HAS_BIAS=False, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=1024,
                       ACTIVATION_METHOD=ActivationType.IDENTITY)),
    # The FP8 linear fallback: per-token and per-channel scales, bias and an activation.
    epilogue_case({"x_ptr": "*fp32", "act_scale_ptr": "*fp32", "weight_scale_ptr": "*fp16", "bias_ptr": "*fp16",
                   "scale_ptr": "*fp16", "residual_ptr": "*fp16", "out_ptr": "*fp16"},
                  dict(HAS_BIAS=True, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=2048,
                       ACTIVATION_METHOD=ActivationType.GELU)),
    epilogue_case({"x_ptr": "*fp16", "act_scale_ptr": "*fp32", "weight_scale_ptr": "*fp32", "out_ptr": "*fp16"},
                  dict(HAS_BIAS=True, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=True, BLOCK_SIZE=256,
                       ACTIVATION_METHOD=ActivationType.GELU_TANH)),
    epilogue_case({"x_ptr": "*bf16", "out_ptr": "*bf16"},
                  dict(HAS_BIAS=False, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=True, BLOCK_SIZE=64,
                       ACTIVATION_METHOD=ActivationType.SILU)),
]
