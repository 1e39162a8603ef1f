"""A tiny kernel and a CPU benchmark for the tuning-cache tests.

Shared by the tests and by the worker processes (``dialmemo_worker``) so that
both sides tune the very same kernel.
"""

import torch
import triton
import triton.language as tl
from triton.runtime import Config

from quorvel.kernels import dialmemo


@triton.jit
def add_kernel(x_ptr, out_ptr, n, VALUE: tl.constexpr, BLOCK: tl.constexpr):
    offsets = tl.program_id(0) * BLOCK + tl.arange(0, BLOCK)
    mask = offsets < n
    tl.store(out_ptr + offsets, tl.load(x_ptr + offsets, mask=mask) + VALUE, mask=mask)


@triton.jit
def scale_kernel(x_ptr, out_ptr, n, VALUE: tl.constexpr, BLOCK: tl.constexpr):
    offsets = tl.program_id(0) * BLOCK + tl.arange(0, BLOCK)
    mask = offsets < n
    tl.store(out_ptr + offsets, tl.load(x_ptr + offsets, mask=mask) * VALUE, mask=mask)


def candidate_configs(variant="base"):
    """New Config objects: the base list, or the base list changed one way."""
    base = [Config({"BLOCK": 8}, num_warps=1), Config({"BLOCK": 16}, num_warps=1), Config({"BLOCK": 32}, num_warps=2)]
    changed = {
        "base": base,
        "added": base + [Config({"BLOCK": 64}, num_warps=4)],
        "removed": base[1:],
        "reordered": base[::-1],
        "changed": base[:2] + [Config({"BLOCK": 32}, num_warps=4)],
    }
    return changed[variant]


class CpuBench:
    """A ``do_bench`` that works without a GPU.

    It runs each candidate once and reports later candidates as faster, so the
    last candidate that is benchmarked wins, and it counts its calls.
    """

    def __init__(self):
        self.calls = 0

    def __call__(self, kernel_call, quantiles):
        kernel_call()
        self.calls += 1
        return [1.0 / self.calls] * 3


def make_tuner(configs=None, bench=None, kernel=add_kernel, **keywords):
    """A CachedAutotuner over ``kernel`` keyed on ``n``, benchmarking on the CPU."""
    configs = candidate_configs() if configs is None else configs
    decorator = dialmemo.cached_autotune(configs, ["n"], warmup=None, rep=None, do_bench=bench or CpuBench(),
                                         **keywords)
    return decorator(kernel)


def launch(tuner, n, value=1, added=None):
    """Runs the tuned kernel on ``arange(n)`` with ``VALUE=value`` and checks that
    it added ``added`` (by default ``value``)."""
    x = torch.arange(n, dtype=torch.float32)
    out = torch.empty_like(x)
    tuner[lambda meta: (triton.cdiv(n, meta["BLOCK"]),)](x, out, n, VALUE=value)
    torch.testing.assert_close(out, x + (value if added is None else added))
