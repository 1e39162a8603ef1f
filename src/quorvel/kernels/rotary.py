"""Rotary position embedding kernels."""

from ._pending import PendingKernel

_quorvel_apply_rope_kernel = PendingKernel("_quorvel_apply_rope_kernel")
_quorvel_apply_rotary_emb = PendingKernel("_quorvel_apply_rotary_emb")
