"""Normalization kernels (one program per row).

Each program loads one row of N values in the tensor's dtype, normalizes it in
fp32 and stores it in the output's dtype. ``BLOCK_SIZE`` is a power of two not
below N; lanes at or past N are masked. Weight and bias are read at unit
stride; the per-batch scale and residual vectors of the modulated norm through
their batch and column strides.
"""

import triton
import triton.language as tl


@triton.jit
def _row_columns(N, BLOCK_SIZE: tl.constexpr):
    """The lanes of a row and the mask of those below N. 64-bit: a column times a
    column stride (a transposed operand's) can pass 2**31."""
    cols = tl.arange(0, BLOCK_SIZE).to(tl.int64)
    return cols, cols < N


@triton.jit
def _layer_norm(h, mask, N, eps):
    """(h - mean) / sqrt(var + eps) over the masked lanes of a fp32 row. A variance
    that overflows fp32 makes the row NaN, as PyTorch's layer norm does, rather
    than zeros (a finite value over an infinite deviation)."""
    mean = tl.sum(h, axis=0) / N
    centered = tl.where(mask, h - mean, 0.0)
    var = tl.sum(centered * centered, axis=0) / N
    inverse_std = tl.where(var < float("inf"), 1.0 / tl.sqrt(var + eps), float("nan"))
    return centered * inverse_std


@triton.jit
def _rms_norm(h, N, eps):
    """h / sqrt(mean(h²) + eps) along the last axis of fp32 rows whose masked lanes are 0."""
    mean_square = tl.sum(h * h, axis=-1, keep_dims=True) / N
    return h * (1.0 / tl.sqrt(mean_square + eps))


@triton.jit
def _affine(n, weight_ptr, bias_ptr, cols, mask, HAS_WEIGHT: tl.constexpr, HAS_BIAS: tl.constexpr):
    """n · weight + bias, each applied only when its flag is set and it was passed."""
    if HAS_WEIGHT:
        if weight_ptr is not None:
            n = n * tl.load(weight_ptr + cols, mask=mask, other=0.0).to(tl.float32)
    if HAS_BIAS:
        if bias_ptr is not None:
            n = n + tl.load(bias_ptr + cols, mask=mask, other=0.0).to(tl.float32)
    return n


@triton.jit
def _residual_norm_row(
    y_ptr, x_ptr, weight_ptr, bias_ptr, residual_ptr, residual_out_ptr,
    stride_ym, stride_yn, stride_xm, stride_xn, stride_rm, stride_rn, stride_rom, stride_ron,
    N, eps,
    HAS_WEIGHT: tl.constexpr, HAS_BIAS: tl.constexpr, HAS_RESIDUAL: tl.constexpr, RETURN_RESIDUAL: tl.constexpr,
    BLOCK_SIZE: tl.constexpr, RMS_NORM: tl.constexpr,
):
    row = tl.program_id(0).to(tl.int64)
    cols, mask = _row_columns(N, BLOCK_SIZE)

    h = tl.load(x_ptr + row * stride_xm + cols * stride_xn, mask=mask, other=0.0).to(tl.float32)
    if HAS_RESIDUAL:
        if residual_ptr is not None:
            r = tl.load(residual_ptr + row * stride_rm + cols * stride_rn, mask=mask, other=0.0)
            h = h + r.to(tl.float32)
            if RETURN_RESIDUAL:
                if residual_out_ptr is not None:
                    residual_out = residual_out_ptr + row * stride_rom + cols * stride_ron
                    tl.store(residual_out, h.to(residual_out_ptr.dtype.element_ty), mask=mask)
    if RMS_NORM:
        n = _rms_norm(h, N, eps)
    else:
        n = _layer_norm(h, mask, N, eps)
    n = _affine(n, weight_ptr, bias_ptr, cols, mask, HAS_WEIGHT, HAS_BIAS)
    tl.store(y_ptr + row * stride_ym + cols * stride_yn, n.to(y_ptr.dtype.element_ty), mask=mask)


@triton.jit
def _quorvel_triton_layer_norm_fwd(
    y_ptr, x_ptr, weight_ptr, bias_ptr, residual_ptr, residual_out_ptr,
    stride_ym, stride_yn, stride_xm, stride_xn, stride_rm, stride_rn, stride_rom, stride_ron,
    N, eps,
    HAS_WEIGHT: tl.constexpr, HAS_BIAS: tl.constexpr, HAS_RESIDUAL: tl.constexpr, RETURN_RESIDUAL: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
):
    """Layer norm of row m of x (plus the residual row), grid (M,).

    h = x[m] + residual[m] (when ``HAS_RESIDUAL``), stored to residual_out[m] when
    ``RETURN_RESIDUAL`` as well; y[m] = (h - mean) / sqrt(var + eps) · weight + bias.
    Every 2-D operand is addressed by its row and column strides.
    """
    _residual_norm_row(
        y_ptr, x_ptr, weight_ptr, bias_ptr, residual_ptr, residual_out_ptr,
        stride_ym, stride_yn, stride_xm, stride_xn, stride_rm, stride_rn, stride_rom, stride_ron,
        N, eps, HAS_WEIGHT, HAS_BIAS, HAS_RESIDUAL, RETURN_RESIDUAL, BLOCK_SIZE, False)


@triton.jit
def _quorvel_triton_rms_norm_fwd(
    y_ptr, x_ptr, weight_ptr, bias_ptr, residual_ptr, residual_out_ptr,
    stride_ym, stride_yn, stride_xm, stride_xn, stride_rm, stride_rn, stride_rom, stride_ron,
    N, eps,
    HAS_WEIGHT: tl.constexpr, HAS_BIAS: tl.constexpr, HAS_RESIDUAL: tl.constexpr, RETURN_RESIDUAL: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
):
    """RMS norm of row m of x (plus the residual row), grid (M,).

    As the layer norm kernel, with y[m] = h / sqrt(mean(h²) + eps) · weight + bias.
    """
    _residual_norm_row(
        y_ptr, x_ptr, weight_ptr, bias_ptr, residual_ptr, residual_out_ptr,
        stride_ym, stride_yn, stride_xm, stride_xn, stride_rm, stride_rn, stride_rom, stride_ron,
        N, eps, HAS_WEIGHT, HAS_BIAS, HAS_RESIDUAL, RETURN_RESIDUAL, BLOCK_SIZE, True)


@triton.jit
def _quorvel_triton_rms_norm_4d_kernel(
    y_ptr, x_ptr, weight_ptr, bias_ptr,
    Z, H, M, N,
    stride_yz, stride_yh, stride_ym, stride_yn,
    stride_xz, stride_xh, stride_xm, stride_xn,
    eps,
    HAS_WEIGHT: tl.constexpr, HAS_BIAS: tl.constexpr, BLOCK_SIZE: tl.constexpr, ROWS_PER_PROGRAM: tl.constexpr,
):
    """RMS norm of the last axis of a 4-D tensor, grid (cdiv(Z·H·M, ROWS_PER_PROGRAM),).

    The rows (z, h, m) are numbered in that order and each program takes
    ROWS_PER_PROGRAM consecutive ones, so the grid has a single axis whatever
    the sizes. y[z, h, m] = x[z, h, m] / sqrt(mean(x[z, h, m]²) + eps) · weight + bias,
    both tensors addressed through their four strides.
    """
    rows = tl.program_id(0).to(tl.int64) * ROWS_PER_PROGRAM + tl.arange(0, ROWS_PER_PROGRAM)
    m = rows % M
    h = rows // M % H
    z = rows // M // H
    cols, col_mask = _row_columns(N, BLOCK_SIZE)
    mask = (z < Z)[:, None] & col_mask[None, :]

    x_rows = x_ptr + (z * stride_xz + h * stride_xh + m * stride_xm)[:, None]
    tile = tl.load(x_rows + cols[None, :] * stride_xn, mask=mask, other=0.0).to(tl.float32)
    # Weight and bias read as whole tiles (each row's copy from cache), so that they load as wide as the
    # rows do; a single row of them would spread over the threads one element each.
    tile_cols = cols[None, :] + tl.zeros((ROWS_PER_PROGRAM, 1), tl.int64)
    n = _affine(_rms_norm(tile, N, eps), weight_ptr, bias_ptr, tile_cols, mask, HAS_WEIGHT, HAS_BIAS)
    y_rows = y_ptr + (z * stride_yz + h * stride_yh + m * stride_ym)[:, None]
    tl.store(y_rows + cols[None, :] * stride_yn, n.to(y_ptr.dtype.element_ty), mask=mask)


@triton.jit
def _quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel(
    y_ptr, norm_out_ptr, x_ptr, weight_ptr, bias_ptr, scale_ptr, residual_ptr, shift,
    stride_yb, stride_ym, stride_yn,
    stride_nb, stride_nm, stride_nn,
    stride_xb, stride_xm, stride_xn,
    stride_sb, stride_sn, stride_rb, stride_rn,
    N, eps,
    HAS_WEIGHT: tl.constexpr, HAS_BIAS: tl.constexpr, RETURN_NORM: tl.constexpr, BLOCK_SIZE: tl.constexpr,
):
    """Layer norm with per-batch modulation, grid (M, B).

    n = layer_norm(x[b, m]) · weight + bias; y[b, m] = n · (shift + scale[b]) + residual[b],
    with scale[b] and residual[b] the N values at b · their batch stride, stepped by
    their column stride. A scale or residual passed as None is left out of the formula.
    n is stored to norm_out[b, m] as well when ``RETURN_NORM``.
    """
    row = tl.program_id(0).to(tl.int64)
    batch = tl.program_id(1).to(tl.int64)
    cols, mask = _row_columns(N, BLOCK_SIZE)

    h = tl.load(x_ptr + batch * stride_xb + row * stride_xm + cols * stride_xn, mask=mask, other=0.0)
    n = _affine(_layer_norm(h.to(tl.float32), mask, N, eps), weight_ptr, bias_ptr, cols, mask, HAS_WEIGHT, HAS_BIAS)
    if RETURN_NORM:
        if norm_out_ptr is not None:
            norm_out = norm_out_ptr + batch * stride_nb + row * stride_nm + cols * stride_nn
            tl.store(norm_out, n.to(norm_out_ptr.dtype.element_ty), mask=mask)

    multiplier = tl.zeros([BLOCK_SIZE], dtype=tl.float32) + shift
    if scale_ptr is not None:
        s = tl.load(scale_ptr + batch * stride_sb + cols * stride_sn, mask=mask, other=0.0)
        multiplier = multiplier + s.to(tl.float32)
    y = n * multiplier
    if residual_ptr is not None:
        y = y + tl.load(residual_ptr + batch * stride_rb + cols * stride_rn, mask=mask, other=0.0).to(tl.float32)
    tl.store(y_ptr + batch * stride_yb + row * stride_ym + cols * stride_yn, y.to(y_ptr.dtype.element_ty), mask=mask)
