"""Quantization helpers of the quantized linear layers.

Scales are ``float32``. A per-tensor scale (and zero point) has shape (1); a
per-row one keeps the input's leading dimensions and a last dimension of 1, so
that it broadcasts as a column against the rows it belongs to.

The scaled products take quantized rows (M, K) with their scale, a quantized
weight (N, K) with one scale or one per output feature, an optional bias of N
elements and the output dtype, and return a new contiguous (M, N) tensor:
(x_scale · x) · (w_scale · w)ᵀ + bias.
"""

import torch

_INT8_MIN = -128
_INT8_MAX = 127
# Smallest scale; keeps all-zero rows from dividing by zero.
_MIN_SCALE = 1e-12


def _over_tensor(x, reduction):
    """``reduction`` (torch.amax or torch.amin) of all of x, as shape (1). An
    empty x, a batch without rows, has no values to bound: 0 serves it."""
    if x.numel() == 0:
        return x.new_zeros(1)
    return reduction(x).reshape(1)


def _absmax(x, per_tensor):
    if per_tensor:
        return _over_tensor(x.abs(), torch.amax)
    return x.abs().amax(dim=-1, keepdim=True)


@torch.no_grad()
def fp8_quantize(x, fp8_dtype=torch.float8_e4m3fn, per_tensor=True):
    """Returns (q, scale) with q in ``fp8_dtype`` and x ≈ scale · q."""
    fp8_max = torch.finfo(fp8_dtype).max
    x32 = x.float()
    scale = (_absmax(x32, per_tensor) / fp8_max).clamp(min=_MIN_SCALE)
    # Values beyond the format's range would become NaN instead of saturating.
    q = (x32 / scale).clamp(-fp8_max, fp8_max).to(fp8_dtype)
    return q, scale


@torch.no_grad()
def int8_quantize_symm(x, per_tensor=True):
    """Returns (q, scale) with q in ``int8`` and x ≈ scale · q."""
    x32 = x.float()
    scale = (_absmax(x32, per_tensor) / _INT8_MAX).clamp(min=_MIN_SCALE)
    q = torch.round(x32 / scale).clamp(-_INT8_MAX, _INT8_MAX).to(torch.int8)
    return q, scale


@torch.no_grad()
def int8_quantize(x, per_tensor=True):
    """Returns (q, scale, zero_point) with q in ``int8`` and x ≈ scale · (q − zero_point).

    The range quantized always holds 0, so the zero point is an integer in
    the ``int8`` range; it is returned as ``int32``.
    """
    x32 = x.float()
    if per_tensor:
        low, high = _over_tensor(x32, torch.amin), _over_tensor(x32, torch.amax)
    else:
        low, high = x32.amin(dim=-1, keepdim=True), x32.amax(dim=-1, keepdim=True)
    low, high = low.clamp(max=0), high.clamp(min=0)
    scale = ((high - low) / (_INT8_MAX - _INT8_MIN)).clamp(min=_MIN_SCALE)
    zero_point = (_INT8_MIN - torch.round(low / scale)).clamp(_INT8_MIN, _INT8_MAX)
    q = (torch.round(x32 / scale) + zero_point).clamp(_INT8_MIN, _INT8_MAX).to(torch.int8)
    return q, scale, zero_point.to(torch.int32)


def _apply_scales_and_bias(product, x_scale, w_scale, bias, out_dtype):
    # x_scale: 1 value or one per row; w_scale: 1 value or one per output feature.
    out = product * x_scale.float().reshape(-1, 1) * w_scale.float().reshape(1, -1)
    if bias is not None:
        out = out + bias.float().reshape(1, -1)
    return out.to(out_dtype).contiguous()


@torch.no_grad()
def scaled_fp8_mm(fp8_x, fp8_scale, weight, w_scale, bias, out_dtype):
    """FP8 product accumulated in ``float32``; see the module docstring."""
    product = fp8_x.float() @ weight.float().t()
    return _apply_scales_and_bias(product, fp8_scale, w_scale, bias, out_dtype)


def _int8_product(quant_x, weight, pad):
    """quant_x · weightᵀ, exact in int32.

    The CUDA integer matmul needs more than 16 rows and K and N in multiples
    of 8; with ``pad``, zero padding meets that without changing the product.
    """
    if not pad:
        return torch._int_mm(quant_x, weight.t())
    m, k = quant_x.shape
    n = weight.shape[0]
    padded_m, padded_k, padded_n = max(m, 17), -(-k // 8) * 8, -(-n // 8) * 8
    x = torch.nn.functional.pad(quant_x, (0, padded_k - k, 0, padded_m - m))
    w = torch.nn.functional.pad(weight, (0, padded_k - k, 0, padded_n - n))
    return torch._int_mm(x, w.t())[:m, :n]


@torch.no_grad()
def scaled_int8_mm(quant_x, x_scale, weight, w_scale, bias, out_dtype):
    """INT8 product accumulated exactly in ``int32``; see the module docstring."""
    product = _int8_product(quant_x, weight, pad=quant_x.is_cuda)
    return _apply_scales_and_bias(product.float(), x_scale, w_scale, bias, out_dtype)
