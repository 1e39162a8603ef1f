"""Compile cases: the autotuned GEMM kernels, at GPU tile sizes (FP8 for sm_89)."""

import triton.language as tl

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.gemm import (
    _quorvel_act_and_matmul_and_act_kernel,
    _quorvel_fuse_linear_mul_residual_kernel,
    _quorvel_fuse_quant_fp8_linear_mul_residual_kernel,
    _quorvel_quant_fp8_act_and_matmul_and_act_kernel,
)

from .cases_attention import descriptor
from .compile import named_case


def gemm_case(kernel, pointer_types, tile, arch=90, tma=False, **meta):
    """With ``tma`` x and w go as descriptors of their tiles (x of FP8 kernels with a batch dimension)."""
    block_m, block_n, block_k = tile
    meta = dict(meta, BLOCK_M=block_m, BLOCK_N=block_n, BLOCK_K=block_k, GROUP_M=8, TMA=tma)
    if tma:
        x_box = (1, block_m, block_k) if "xs_ptr" in pointer_types else (block_m, block_k)
        pointer_types = dict(pointer_types, x_ptr=descriptor(pointer_types["x_ptr"], *x_box),
                             w_ptr=descriptor(pointer_types["w_ptr"], block_n, block_k))
    return named_case(kernel, pointer_types, meta, arch)


def fp16_operands(dtype):
    return {"x_ptr": dtype, "w_ptr": dtype, "c_ptr": dtype}


def fp8_operands(fp8, out):
    return {"x_ptr": fp8, "xs_ptr": "*fp32", "w_ptr": fp8, "ws_ptr": "*fp32", "y_ptr": out}


CASES = [
    gemm_case(_quorvel_fuse_linear_mul_residual_kernel,
              {**fp16_operands("*fp16"), "bias_ptr": "*fp16", "lora_ptr": "*fp16", "s_ptr": "*fp16",
               "r_ptr": "*fp16"},
              (128, 128, 64), K=3072, HAS_BIAS=True, ACC_TYPE=tl.float32),
    gemm_case(_quorvel_fuse_linear_mul_residual_kernel, {**fp16_operands("*bf16"), "r_ptr": "*fp32"},
              (16, 64, 64), K=8193, HAS_BIAS=False, ACC_TYPE=tl.float32),
    gemm_case(_quorvel_fuse_linear_mul_residual_kernel, fp16_operands("*fp16"),
              (64, 64, 64), K=64, HAS_BIAS=False, ACC_TYPE=tl.float16),
    gemm_case(_quorvel_act_and_matmul_and_act_kernel, {**fp16_operands("*bf16"), "bias_ptr": "*bf16"},
              (128, 128, 64), K=3072, HAS_BIAS=True, PRE_ACTIVATION_METHOD=ActivationType.SILU,
              POST_ACTIVATION_METHOD=ActivationType.IDENTITY, ACC_TYPE=tl.float32),
    gemm_case(_quorvel_act_and_matmul_and_act_kernel, {**fp16_operands("*fp16"), "lora_ptr": "*fp16"},
              (64, 128, 32), K=1000, HAS_BIAS=False, PRE_ACTIVATION_METHOD=ActivationType.IDENTITY,
              POST_ACTIVATION_METHOD=ActivationType.GELU_TANH, ACC_TYPE=tl.float16),
    gemm_case(_quorvel_act_and_matmul_and_act_kernel, fp16_operands("*fp16"),
              (32, 64, 32), K=256, HAS_BIAS=False, PRE_ACTIVATION_METHOD=ActivationType.GELU,
              POST_ACTIVATION_METHOD=ActivationType.GELU, ACC_TYPE=tl.float32),
    gemm_case(_quorvel_fuse_quant_fp8_linear_mul_residual_kernel,
              {**fp8_operands("*fp8e4nv", "*bf16"), "bias_ptr": "*bf16", "lora_ptr": "*bf16", "s_ptr": "*bf16",
               "r_ptr": "*bf16"},
              (128, 128, 128), arch=89, K=3072, HAS_BIAS=True, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False),
    gemm_case(_quorvel_fuse_quant_fp8_linear_mul_residual_kernel, fp8_operands("*fp8e4nv", "*fp16"),
              (16, 64, 128), arch=89, K=8192, HAS_BIAS=False, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=True),
    gemm_case(_quorvel_fuse_quant_fp8_linear_mul_residual_kernel,
              {**fp8_operands("*fp8e4nv", "*fp16"), "r_ptr": "*fp16"},
              (128, 256, 128), arch=90, K=3072, HAS_BIAS=False, ACT_PER_TENSOR=1, WEIGHT_PER_TENSOR=False),
    gemm_case(_quorvel_quant_fp8_act_and_matmul_and_act_kernel,
              {**fp8_operands("*fp8e4nv", "*bf16"), "bias_ptr": "*bf16", "lora_ptr": "*bf16"},
              (128, 128, 128), arch=89, K=3072, HAS_BIAS=True, PRE_ACTIVATION_METHOD=ActivationType.IDENTITY,
              POST_ACTIVATION_METHOD=ActivationType.GELU_TANH, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False),
    gemm_case(_quorvel_quant_fp8_act_and_matmul_and_act_kernel, fp8_operands("*fp8e4nv", "*fp16"),
              (64, 64, 128), arch=89, K=1000, HAS_BIAS=False, PRE_ACTIVATION_METHOD=ActivationType.SILU,
              POST_ACTIVATION_METHOD=ActivationType.SILU, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=True),
    # Tensor descriptors (TMA, sm_90): a partial last K block, the epilogue tiles, a pre-activation.
    gemm_case(_quorvel_fuse_linear_mul_residual_kernel,
              {**fp16_operands("*bf16"), "bias_ptr": "*bf16", "lora_ptr": "*bf16", "s_ptr": "*bf16", "r_ptr": "*bf16"},
              (64, 64, 64), tma=True, K=1000, HAS_BIAS=True, ACC_TYPE=tl.float32),
    gemm_case(_quorvel_act_and_matmul_and_act_kernel, fp16_operands("*fp16"), (128, 128, 64), tma=True, K=3072,
              HAS_BIAS=False, PRE_ACTIVATION_METHOD=ActivationType.GELU, POST_ACTIVATION_METHOD=ActivationType.GELU,
              ACC_TYPE=tl.float16),
    gemm_case(_quorvel_fuse_quant_fp8_linear_mul_residual_kernel,
              {**fp8_operands("*fp8e4nv", "*bf16"), "lora_ptr": "*bf16", "r_ptr": "*bf16"},
              (128, 128, 128), tma=True, K=3072, HAS_BIAS=False, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False),
    gemm_case(_quorvel_quant_fp8_act_and_matmul_and_act_kernel, fp8_operands("*fp8e4nv", "*fp16"),
              (16, 64, 128), tma=True, K=3072, HAS_BIAS=False, PRE_ACTIVATION_METHOD=ActivationType.SILU,
              POST_ACTIVATION_METHOD=ActivationType.IDENTITY, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=True),
]
