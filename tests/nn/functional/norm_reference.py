"""PyTorch references for the norm operators: computed in fp32, compared in the operator's dtype."""

import torch
import torch.nn.functional as F

# One rounding of an fp32 result to the dtype, on each side, plus fp32 reduction-order noise.
TOLERANCE = {
    torch.float16: dict(atol=2e-3, rtol=2e-3),
    torch.bfloat16: dict(atol=1.6e-2, rtol=1.6e-2),
}

DTYPES = list(TOLERANCE)


def fp32(tensor):
    return None if tensor is None else tensor.float()


def layer_norm(x, n, weight=None, bias=None, eps=1e-5):
    """Layer norm of the trailing n values of x (rows of x.reshape(-1, n))."""
    rows = fp32(x).reshape(-1, n)
    return F.layer_norm(rows, (n,), fp32(weight), fp32(bias), eps).reshape(x.shape)


def rms_norm(x, n, weight=None, bias=None, eps=1e-5):
    rows = fp32(x).reshape(-1, n)
    y = F.rms_norm(rows, (n,), fp32(weight), eps)
    if bias is not None:
        y = y + fp32(bias)
    return y.reshape(x.shape)


def modulated_layer_norm(x, n, weight, bias, eps, shift, scale, residual):
    """layer_norm(x) · (shift + scale) + residual, scale and residual broadcast per batch."""
    y = layer_norm(x, n, weight, bias, eps)
    multiplier = shift if scale is None else shift + fp32(scale)
    y = y * multiplier
    return y if residual is None else y + fp32(residual)


def assert_matches(actual, expected):
    """`actual` (in its dtype) equals the fp32 `expected` rounded to that dtype, within tolerance."""
    assert actual.dtype in TOLERANCE
    torch.testing.assert_close(actual, expected.to(actual.dtype), **TOLERANCE[actual.dtype])
