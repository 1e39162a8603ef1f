"""The scale-and-residual epilogue shared by the norm and FP8 linear operators."""

from ._pending import PendingKernel

_quorvel_fuse_mul_bias_scale_residual_2d_or_3d = PendingKernel("_quorvel_fuse_mul_bias_scale_residual_2d_or_3d")
