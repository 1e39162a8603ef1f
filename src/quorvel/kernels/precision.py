"""How kernels hand tiles to ``tl.dot``.

Compiled kernels give ``tl.dot`` their 16-bit and FP8 tiles as they are: the
tensor cores take them natively and accumulate in float32. Triton's
interpreter multiplies bfloat16 tiles as raw bits, so there the tiles are
widened to float32 first.
"""

import triton
import triton.language as tl
from triton import knobs

INTERPRETED = tl.constexpr(bool(knobs.runtime.interpret))


@triton.jit
def dot_operand(x):
    """``x`` as ``tl.dot`` should receive it: unchanged, or float32 under the interpreter."""
    if INTERPRETED:
        x = x.to(tl.float32)
    return x
