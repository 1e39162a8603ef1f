"""Autotuned GEMM kernels with fused prologues and epilogues."""

from ._pending import PendingKernel

_quorvel_fuse_linear_mul_residual_kernel = PendingKernel("_quorvel_fuse_linear_mul_residual_kernel")
_quorvel_act_and_matmul_and_act_kernel = PendingKernel("_quorvel_act_and_matmul_and_act_kernel")
_quorvel_fuse_quant_fp8_linear_mul_residual_kernel = PendingKernel(
    "_quorvel_fuse_quant_fp8_linear_mul_residual_kernel")
_quorvel_quant_fp8_act_and_matmul_and_act_kernel = PendingKernel(
    "_quorvel_quant_fp8_act_and_matmul_and_act_kernel")
