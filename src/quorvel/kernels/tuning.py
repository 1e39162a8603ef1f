"""Autotuning shared by the kernel families: timing that also works without a GPU."""

import time

import torch
import triton
from triton import knobs


def benchmark(kernel_call, quantiles=None):
    """Triton's GPU benchmark on a GPU; elsewhere the wall time of one call."""
    if torch.cuda.is_available() and not knobs.runtime.interpret:
        return triton.testing.do_bench(kernel_call, quantiles=quantiles)
    start = time.perf_counter()
    kernel_call()
    elapsed_ms = (time.perf_counter() - start) * 1e3
    return [elapsed_ms] * len(quantiles) if quantiles else elapsed_ms


def autotune(configs, key, prune):
    """``triton.autotune`` over ``configs``, pruned early by ``prune`` and timed by ``benchmark``."""
    return triton.autotune(configs=configs, key=key, prune_configs_by={"early_config_prune": prune},
                           do_bench=benchmark)
