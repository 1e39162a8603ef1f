"""Normalization kernels (one program per row)."""

from ._pending import PendingKernel

_quorvel_triton_layer_norm_fwd = PendingKernel("_quorvel_triton_layer_norm_fwd")
_quorvel_triton_rms_norm_fwd = PendingKernel("_quorvel_triton_rms_norm_fwd")
_quorvel_triton_rms_norm_4d_kernel = PendingKernel("_quorvel_triton_rms_norm_4d_kernel")
_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel = PendingKernel(
    "_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel")
