"""Compile cases: the norm kernels and the shared scale-and-residual epilogue."""

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.scale_residual import _quorvel_fuse_mul_bias_scale_residual_2d_or_3d

from .compile import CompileCase

EPILOGUE_POINTERS = ("x_ptr", "act_scale_ptr", "weight_scale_ptr", "bias_ptr", "scale_ptr", "residual_ptr",
                     "out_ptr")
EPILOGUE_INTS = ("N", "stride_asb", "stride_sb", "stride_sn", "stride_xb", "stride_xm", "stride_xn", "stride_rb",
                 "stride_rm", "stride_rn", "stride_ob", "stride_om", "stride_on")
EPILOGUE_META = ("HAS_BIAS", "ACT_PER_TENSOR", "WEIGHT_PER_TENSOR", "BLOCK_SIZE", "ACTIVATION_METHOD")


def epilogue_case(pointer_types, meta):
    """pointer_types: name -> Triton type for each operand passed; the others are None."""
    signature = {name: pointer_types.get(name, "constexpr") for name in EPILOGUE_POINTERS}
    signature.update({name: "i32" for name in EPILOGUE_INTS})
    signature.update({name: "constexpr" for name in EPILOGUE_META})
    absent = {name: None for name in EPILOGUE_POINTERS if name not in pointer_types}
    return CompileCase(_quorvel_fuse_mul_bias_scale_residual_2d_or_3d, signature, {**absent, **meta})


CASES = [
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
