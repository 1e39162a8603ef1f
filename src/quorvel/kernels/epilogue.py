"""Epilogue kernels: scale, bias, residual and activation over rows."""

from ._pending import PendingKernel

_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d = PendingKernel(
    "_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d")
_quorvel_fuse_mul_bias_add_scale_residual = PendingKernel("_quorvel_fuse_mul_bias_add_scale_residual")
_quorvel_fuse_mul_bias_scale_residual = PendingKernel("_quorvel_fuse_mul_bias_scale_residual")
