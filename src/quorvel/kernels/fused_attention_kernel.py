"""Fused scaled-dot-product attention kernels (forward)."""

from ._pending import PendingKernel

_quorvel_fuse_attn_kernel = PendingKernel("_quorvel_fuse_attn_kernel")
_quorvel_per_tensor_fp8_quant_fuse_attn_kernel = PendingKernel("_quorvel_per_tensor_fp8_quant_fuse_attn_kernel")
_quorvel_per_token_fp8_quant_fuse_attn_kernel = PendingKernel("_quorvel_per_token_fp8_quant_fuse_attn_kernel")
