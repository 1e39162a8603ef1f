"""The Triton kernels of the fused operators, gathered from their families."""

from .epilogue import (  # noqa: F401
    _quorvel_fuse_mul_bias_add_scale_residual,
    _quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d,
    _quorvel_fuse_mul_bias_scale_residual,
)
from .gemm import (  # noqa: F401
    _quorvel_act_and_matmul_and_act_kernel,
    _quorvel_fuse_linear_mul_residual_kernel,
    _quorvel_fuse_quant_fp8_linear_mul_residual_kernel,
    _quorvel_quant_fp8_act_and_matmul_and_act_kernel,
)
from .norm import (  # noqa: F401
    _quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel,
    _quorvel_triton_layer_norm_fwd,
    _quorvel_triton_rms_norm_4d_kernel,
    _quorvel_triton_rms_norm_fwd,
)
from .scale_residual import _quorvel_fuse_mul_bias_scale_residual_2d_or_3d  # noqa: F401
from .rotary import _quorvel_apply_rope_kernel, _quorvel_apply_rotary_emb  # noqa: F401
