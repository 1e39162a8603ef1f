"""Activations applied inside the GEMM and epilogue kernels.

``METHOD`` is an ``ActivationType`` value; every activation works on fp32.
"""

import triton
import triton.language as tl

from .activations import ActivationType

_IDENTITY = tl.constexpr(int(ActivationType.IDENTITY))
_SILU = tl.constexpr(int(ActivationType.SILU))
_GELU = tl.constexpr(int(ActivationType.GELU))
_GELU_TANH = tl.constexpr(int(ActivationType.GELU_TANH))

_SQRT_1_2 = tl.constexpr(0.7071067811865476)  # 1 / sqrt(2)
_SQRT_2_PI = tl.constexpr(0.7978845608028654)  # sqrt(2 / pi)


@triton.jit
def apply_activation(x, METHOD: tl.constexpr):
    tl.static_assert(METHOD == _IDENTITY or METHOD == _SILU or METHOD == _GELU or METHOD == _GELU_TANH,
                     "unknown activation method")
    if METHOD == _SILU:
        x = x * tl.sigmoid(x)
    elif METHOD == _GELU:
        x = 0.5 * x * (1.0 + tl.erf(x * _SQRT_1_2))
    elif METHOD == _GELU_TANH:
        # 0.5 · x · (1 + tanh(u)) == x · sigmoid(2u): the tanh form without tanh.
        u = _SQRT_2_PI * (x + 0.044715 * x * x * x)
        x = x * tl.sigmoid(2.0 * u)
    return x
