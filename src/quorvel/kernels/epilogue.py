"""Epilogue kernels: scale, bias, residual and activation over rows.

They finish a product computed elsewhere (a scaled matmul). One program per
row (and batch, for the ``_2d_or_3d`` forms); ``BLOCK_SIZE`` covers the whole
row. Each output element is

    act(((mm · xs · ws + bias) + lora) · s + r)

with xs the activation scale (one value, or the row's value when
``ACT_PER_TENSOR`` is false; a per-token scale holds the rows of a batch
contiguously), ws the weight scale (one value, or one per column), s one value
per column. A tensor argument passed as None is left out and never read,
whatever the flags say.
"""

import triton
import triton.language as tl

from .activation_fns import apply_activation


@triton.jit
def _finish_row(mm_ptr, xs_ptr, ws_ptr, bias_ptr, lora_ptr, s_ptr, r_ptr, y_ptr, row, N,
                stride_sn, stride_mn, stride_ln, stride_rn, stride_yn,
                HAS_BIAS: tl.constexpr, ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr,
                BLOCK_SIZE: tl.constexpr, ACTIVATION_METHOD: tl.constexpr):
    """One row; the row tensors' pointers already point at the row, xs at its batch."""
    # 64-bit: a column stride of a strided operand times the column can exceed 2**31.
    cols = tl.arange(0, BLOCK_SIZE).to(tl.int64)
    mask = cols < N
    y = tl.load(mm_ptr + cols * stride_mn, mask=mask, other=0.0).to(tl.float32)
    if xs_ptr is not None:
        if ACT_PER_TENSOR:
            y = y * tl.load(xs_ptr).to(tl.float32)
        else:
            y = y * tl.load(xs_ptr + row).to(tl.float32)
    if ws_ptr is not None:
        if WEIGHT_PER_TENSOR:
            y = y * tl.load(ws_ptr).to(tl.float32)
        else:
            y = y * tl.load(ws_ptr + cols, mask=mask, other=0.0).to(tl.float32)
    if HAS_BIAS and bias_ptr is not None:
        y += tl.load(bias_ptr + cols, mask=mask, other=0.0).to(tl.float32)
    if lora_ptr is not None:
        y += tl.load(lora_ptr + cols * stride_ln, mask=mask, other=0.0).to(tl.float32)
    if s_ptr is not None:
        y = y * tl.load(s_ptr + cols * stride_sn, mask=mask, other=0.0).to(tl.float32)
    if r_ptr is not None:
        y += tl.load(r_ptr + cols * stride_rn, mask=mask, other=0.0).to(tl.float32)
    y = apply_activation(y, ACTIVATION_METHOD)
    tl.store(y_ptr + cols * stride_yn, y.to(y_ptr.dtype.element_ty), mask=mask)


@triton.jit
def _quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d(
        mm_ptr, xs_ptr, ws_ptr, bias_ptr, lora_ptr, s_ptr, r_ptr, y_ptr, N,
        stride_xsb, stride_sb, stride_sn, stride_mb, stride_mm, stride_mn, stride_lb, stride_lm, stride_ln,
        stride_rb, stride_rm, stride_rn, stride_yb, stride_ym, stride_yn,
        HAS_BIAS: tl.constexpr, ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr,
        BLOCK_SIZE: tl.constexpr, ACTIVATION_METHOD: tl.constexpr):
    """Row ``program_id(0)`` of batch ``program_id(1)``; s holds one row of N per batch."""
    row = tl.program_id(0).to(tl.int64)
    batch = tl.program_id(1).to(tl.int64)
    if xs_ptr is not None:
        xs_ptr += batch * stride_xsb
    if lora_ptr is not None:
        lora_ptr += batch * stride_lb + row * stride_lm
    if s_ptr is not None:
        s_ptr += batch * stride_sb
    if r_ptr is not None:
        r_ptr += batch * stride_rb + row * stride_rm
    _finish_row(mm_ptr + batch * stride_mb + row * stride_mm, xs_ptr, ws_ptr, bias_ptr, lora_ptr, s_ptr, r_ptr,
                y_ptr + batch * stride_yb + row * stride_ym, row, N, stride_sn, stride_mn, stride_ln, stride_rn,
                stride_yn, HAS_BIAS, ACT_PER_TENSOR, WEIGHT_PER_TENSOR, BLOCK_SIZE, ACTIVATION_METHOD)


@triton.jit
def _quorvel_fuse_mul_bias_add_scale_residual(
        mm_ptr, xs_ptr, ws_ptr, bias_ptr, lora_ptr, s_ptr, r_ptr, y_ptr, N,
        stride_sn, stride_mm, stride_mn, stride_lm, stride_ln, stride_rm, stride_rn, stride_ym, stride_yn,
        HAS_BIAS: tl.constexpr, ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr,
        BLOCK_SIZE: tl.constexpr, ACTIVATION_METHOD: tl.constexpr):
    """Row ``program_id(0)`` of a 2-D product."""
    row = tl.program_id(0).to(tl.int64)
    if lora_ptr is not None:
        lora_ptr += row * stride_lm
    if r_ptr is not None:
        r_ptr += row * stride_rm
    _finish_row(mm_ptr + row * stride_mm, xs_ptr, ws_ptr, bias_ptr, lora_ptr, s_ptr, r_ptr, y_ptr + row * stride_ym,
                row, N, stride_sn, stride_mn, stride_ln, stride_rn, stride_yn, HAS_BIAS, ACT_PER_TENSOR,
                WEIGHT_PER_TENSOR, BLOCK_SIZE, ACTIVATION_METHOD)


@triton.jit
def _quorvel_fuse_mul_bias_scale_residual(
        mm_ptr, xs_ptr, ws_ptr, bias_ptr, s_ptr, r_ptr, y_ptr, N,
        stride_sn, stride_mm, stride_mn, stride_rm, stride_rn, stride_ym, stride_yn,
        HAS_BIAS: tl.constexpr, ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr,
        BLOCK_SIZE: tl.constexpr, ACTIVATION_METHOD: tl.constexpr):
    """Row ``program_id(0)`` of a 2-D product, without a LoRA term."""
    row = tl.program_id(0).to(tl.int64)
    if r_ptr is not None:
        r_ptr += row * stride_rm
    _finish_row(mm_ptr + row * stride_mm, xs_ptr, ws_ptr, bias_ptr, None, s_ptr, r_ptr, y_ptr + row * stride_ym,
                row, N, stride_sn, stride_mn, 0, stride_rn, stride_yn, HAS_BIAS, ACT_PER_TENSOR, WEIGHT_PER_TENSOR,
                BLOCK_SIZE, ACTIVATION_METHOD)
