"""Compile cases: the row epilogues of the FP8 linear fallbacks."""

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.epilogue import (
    _quorvel_fuse_mul_bias_add_scale_residual,
    _quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d,
    _quorvel_fuse_mul_bias_scale_residual,
)

from .compile import named_case


def row_case(kernel, pointer_types, **meta):
    return named_case(kernel, pointer_types, meta)


EVERY_OPERAND_FP16 = {"mm_ptr": "*fp32", "xs_ptr": "*fp32", "ws_ptr": "*fp16", "bias_ptr": "*fp16",
                      "lora_ptr": "*fp16", "s_ptr": "*fp16", "r_ptr": "*fp16", "y_ptr": "*fp16"}
SCALED_BF16 = {"mm_ptr": "*bf16", "xs_ptr": "*fp32", "ws_ptr": "*fp32", "y_ptr": "*bf16"}

CASES = [
    row_case(_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d, EVERY_OPERAND_FP16, HAS_BIAS=True,
             ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=4096, ACTIVATION_METHOD=ActivationType.IDENTITY),
    row_case(_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d, SCALED_BF16, HAS_BIAS=False,
             ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=1024, ACTIVATION_METHOD=ActivationType.SILU),
    row_case(_quorvel_fuse_mul_bias_add_scale_residual, EVERY_OPERAND_FP16, HAS_BIAS=True, ACT_PER_TENSOR=False,
             WEIGHT_PER_TENSOR=True, BLOCK_SIZE=2048, ACTIVATION_METHOD=ActivationType.GELU_TANH),
    row_case(_quorvel_fuse_mul_bias_add_scale_residual, {**SCALED_BF16, "bias_ptr": "*bf16", "lora_ptr": "*bf16"},
             HAS_BIAS=True, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=8192,
             ACTIVATION_METHOD=ActivationType.GELU),
    row_case(_quorvel_fuse_mul_bias_scale_residual, {**SCALED_BF16, "bias_ptr": "*bf16"}, HAS_BIAS=True,
             ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=1024, ACTIVATION_METHOD=ActivationType.IDENTITY),
    row_case(_quorvel_fuse_mul_bias_scale_residual, {"mm_ptr": "*fp32", "xs_ptr": "*fp32", "ws_ptr": "*fp16",
                                                     "s_ptr": "*fp16", "r_ptr": "*fp16", "y_ptr": "*fp16"},
             HAS_BIAS=False, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=True, BLOCK_SIZE=512,
             ACTIVATION_METHOD=ActivationType.IDENTITY),
]
