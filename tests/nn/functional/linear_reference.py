"""Float64 references and inputs for the fused linear operators."""

import torch
import torch.nn.functional as F

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.utils import QuantType

FP8 = torch.float8_e4m3fn
FP8_MAX = 448.0
DTYPES = [torch.float16, torch.bfloat16]

# One rounding of the result to the dtype, plus the roundings of the fallbacks'
# intermediate products; absolute terms scale with the result's magnitude.
RTOL = {torch.float16: 2e-3, torch.bfloat16: 1.6e-2}

ACTIVATIONS = {
    ActivationType.IDENTITY: lambda t: t,
    ActivationType.SILU: F.silu,
    ActivationType.GELU: F.gelu,
    ActivationType.GELU_TANH: lambda t: F.gelu(t, approximate="tanh"),
}


def f64(tensor):
    return None if tensor is None else tensor.double()


def assert_matches(actual, expected, rtol_factor=1.0):
    rtol = RTOL[actual.dtype] * rtol_factor
    atol = rtol * max(1.0, expected.abs().max().item())
    torch.testing.assert_close(actual.double(), expected.double(), rtol=rtol, atol=atol)


def linear(x, w, b=None, lora=None):
    """x · wᵀ + b + lora in float64, over the last dimension of x."""
    y = f64(x) @ f64(w).t()
    if b is not None:
        y = y + f64(b)
    if lora is not None:
        y = y + f64(lora).reshape(y.shape)
    return y


def quantizable(shape, dtype, generator=None):
    """An activation that FP8-quantizes exactly, per tensor and per token.

    Each row is an FP8 value pattern (no magnitude below 2**-4, one element at
    ±448) times its own power of two, 2**-6 to 2**-8, so rows have different
    per-token scales and the per-tensor scale leaves every value representable.
    """
    rows = torch.Size(shape[:-1]).numel()
    k = shape[-1]
    pattern = torch.randn(rows, k, generator=generator).clamp(-FP8_MAX, FP8_MAX)
    pattern = torch.where(pattern.abs() < 2 ** -4, torch.full_like(pattern, 2 ** -4), pattern).to(FP8).float()
    pattern[torch.arange(rows), torch.arange(rows) % k] = FP8_MAX * (1 - 2 * (torch.arange(rows) % 2))
    exponents = -6 - (torch.arange(rows) % 3)
    return (pattern * torch.exp2(exponents.float())[:, None]).reshape(shape).to(dtype)


def fp8_weight(n, k, generator=None):
    return torch.randn(n, k, generator=generator).to(FP8)


def weight_scale(n, per_tensor, dtype):
    """Powers of two that differ across output features (one value when per tensor)."""
    if per_tensor:
        return torch.tensor([0.25], dtype=dtype)
    return torch.exp2(-(torch.arange(n) % 3).float() - 1).to(dtype)


def quant_type(act_per_tensor):
    return QuantType.PER_TENSOR if act_per_tensor else QuantType.PER_TOKEN


def dequantized(quantized, scale, act_per_tensor):
    """The real values that a quantizer's (quantized, scale) pair stands for, in float64."""
    scale = f64(scale)
    return f64(quantized) * (scale.reshape(()) if act_per_tensor else scale.reshape(quantized.shape[:-1])[..., None])


def fp8_linear(xd, w, w_s, b=None, lora=None):
    """(xd · wᵀ) · ws + b + lora, from dequantized rows xd."""
    y = (xd @ f64(w).t()) * f64(w_s).reshape(-1)
    if b is not None:
        y = y + f64(b)
    if lora is not None:
        y = y + f64(lora).reshape(y.shape)
    return y
