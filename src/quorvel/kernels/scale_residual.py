"""The scale-and-residual epilogue shared by the norm and FP8 linear operators."""

import triton
import triton.language as tl

from .epilogue import _finish_row


@triton.jit
def _quorvel_fuse_mul_bias_scale_residual_2d_or_3d(
    x_ptr, act_scale_ptr, weight_scale_ptr, bias_ptr, scale_ptr, residual_ptr, out_ptr,
    N,
    stride_asb, stride_sb, stride_sn,
    stride_xb, stride_xm, stride_xn,
    stride_rb, stride_rm, stride_rn,
    stride_ob, stride_om, stride_on,
    HAS_BIAS: tl.constexpr, ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr,
    BLOCK_SIZE: tl.constexpr, ACTIVATION_METHOD: tl.constexpr,
):
    """out[b, m, n] = act(((x · xs · ws) + bias[n]) · scale[b, n] + residual[b, m, n]).

    Grid (M, B): program (m, b) writes row m of batch b (B is 1 for 2-D operands,
    with every batch stride 0). Positional parameters, in launch order:

    - ``x_ptr``: the rows, element (b, m, n) at b·stride_xb + m·stride_xm + n·stride_xn.
    - ``act_scale_ptr``: activation dequantization scale, or None. One value when
      ``ACT_PER_TENSOR``, else one per row: row m of batch b at b·stride_asb + m.
    - ``weight_scale_ptr``: weight dequantization scale, or None. One value when
      ``WEIGHT_PER_TENSOR``, else one per column at offset n.
    - ``bias_ptr``: N values at unit stride, or None; added only when ``HAS_BIAS``.
    - ``scale_ptr``: one vector per batch, or None: element n of batch b at
      b·stride_sb + n·stride_sn, the same for every row of the batch.
    - ``residual_ptr``: or None; element (b, m, n) at b·stride_rb + m·stride_rm + n·stride_rn.
    - ``out_ptr``: element (b, m, n) at b·stride_ob + m·stride_om + n·stride_on; written
      in its own dtype.
    - ``N``: the row length; then the strides above, in the order of the signature.

    Meta: ``HAS_BIAS``, ``ACT_PER_TENSOR``, ``WEIGHT_PER_TENSOR``, ``BLOCK_SIZE`` (a
    power of two not below N) and ``ACTIVATION_METHOD`` (an ``ActivationType``).
    An operand passed as None is never read, whatever the flags say; its term is
    left out. Arithmetic runs in fp32.
    """
    row = tl.program_id(0).to(tl.int64)
    batch = tl.program_id(1).to(tl.int64)
    if act_scale_ptr is not None:
        act_scale_ptr += batch * stride_asb
    if scale_ptr is not None:
        scale_ptr += batch * stride_sb
    if residual_ptr is not None:
        residual_ptr += batch * stride_rb + row * stride_rm
    _finish_row(x_ptr + batch * stride_xb + row * stride_xm, act_scale_ptr, weight_scale_ptr, bias_ptr, None,
                scale_ptr, residual_ptr, out_ptr + batch * stride_ob + row * stride_om, row, N, stride_sn, stride_xn,
                0, stride_rn, stride_on, HAS_BIAS, ACT_PER_TENSOR, WEIGHT_PER_TENSOR, BLOCK_SIZE, ACTIVATION_METHOD)
