"""Host time of one call of each public operator of quorvel.nn.functional.

Every Triton kernel in the module's namespace is replaced by a no-op launcher
(``kernel[grid](...)`` returns at once), so a call measures only what the host
does before a launch: binding arguments, reading shapes and strides, checks,
allocating the result, building the grid and the launch arguments. Next to each
operator runs the same steps written as plain Python (operator_steps.py: same
checks, same allocations, same launch arguments, wrapped by the same
``with_cuda_ctx``);
before timing, both run once with recording kernels and must launch the same
kernels with the same grids and arguments.

The FP8 quantization helpers that the FP8 operators call are PyTorch compute,
the same for both; they are replaced by stand-ins that return precomputed
results. A second table does the same for one forward of each replacement
block, next to the block's steps written as plain Python classes
(host_overhead_blocks.py). The figure is the median of many calls after a
warm-up, in microseconds; it is a measurement, not a pass/fail test.

    python3 benchmarks/host_overhead.py [--calls N] [--warmup N] [--quick] [operator or block ...]

The short form (``--quick``) times every row with a few calls only: it shows
that the script runs and that both columns launch alike, not the figures.
"""

import argparse
import datetime
import math
import os
import pathlib
import platform
import statistics
import sys
import time

os.environ.setdefault("TRITON_INTERPRET", "1")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "src"))

import torch  # noqa: E402
import triton  # noqa: E402

import host_overhead_blocks  # noqa: E402
import operator_steps  # noqa: E402
from quorvel.kernels.activations import ActivationType  # noqa: E402
from quorvel.nn import functional  # noqa: E402


def _no_op_launch(*args, **kwargs):
    return None


class NoOpKernel:
    """Stands in for a Triton kernel: ``kernel[grid](...)`` returns at once."""

    def __getitem__(self, grid):
        return _no_op_launch


class PrecomputedQuantizer:
    """Stands in for an FP8 quantization helper: returns the result computed once per input."""

    def __init__(self, quantize):
        self.quantize = quantize
        self.results = {}

    def __call__(self, x, *args, **kwargs):
        key = (id(x), kwargs.get("quant_type"))
        if key not in self.results:
            self.results[key] = (x, self.quantize(x, *args, **kwargs))
        return self.results[key][1]


class RecordingKernel:
    """Stands in for a Triton kernel and records each launch: the grid (a grid
    function evaluated for sample block sizes), the arguments, tensors by layout."""

    def __init__(self, name, launches):
        self.name, self.launches = name, launches

    def __getitem__(self, grid):
        if callable(grid):
            grid = grid({"BLOCK_M": 16, "BLOCK_N": 32, "BLOCK_SIZE": 512})

        def launch(*args, **kwargs):
            self.launches.append((self.name, grid, [_layout(a) for a in args],
                                  {key: _layout(value) for key, value in kwargs.items()}))

        return launch


def _layout(value):
    return (tuple(value.shape), value.stride(), value.dtype) if isinstance(value, torch.Tensor) else value


def check_same_launches(namespace, all_cases):
    """Refuses to time a transcription that launches differently from its operator."""
    stand_ins = {name: value for name, value in vars(namespace).items() if isinstance(value, NoOpKernel)}
    launches = []
    for name in stand_ins:
        recorder = RecordingKernel(name, launches)
        setattr(namespace, name, recorder)
        setattr(operator_steps, name, recorder)
    try:
        for label, _, functions, args, kwargs in all_cases:
            records = []
            for function in functions:
                launches.clear()
                function(*args, **kwargs)
                records.append(list(launches))
            if records[0] != records[1]:
                raise SystemExit(f"{label}: the Python steps launch {records[1]}, the operator {records[0]}")
    finally:
        for name, stand_in in stand_ins.items():
            setattr(namespace, name, stand_in)
            setattr(operator_steps, name, stand_in)


def replace_kernels(namespace):
    """Replaces every Triton kernel in `namespace` (in place); returns the stand-ins."""
    stand_ins = {name: NoOpKernel() for name, value in vars(namespace).items()
                 if isinstance(value, triton.runtime.KernelInterface)}
    for name in ("fp8_quantize", "act_and_fp8_quantize"):
        stand_ins[name] = PrecomputedQuantizer(getattr(namespace, name))
    for name, value in stand_ins.items():
        setattr(namespace, name, value)
    return stand_ins


# ---------------------------------------------------------------------------
# The calls measured: small shapes of a transformer block, in bfloat16.

def cases():
    torch.manual_seed(0)
    dtype = torch.bfloat16

    def t(*shape, dtype=dtype):
        return torch.randn(*shape).to(dtype)

    x3, n = t(2, 16, 64), 64
    w, bias, fp8_w = t(128, 64), t(128), t(128, 64).to(torch.float8_e4m3fn)
    w_s = torch.ones(1, dtype=torch.float32)
    x4 = t(2, 4, 16, 64)
    q, k, v = t(2, 4, 16, 64), t(2, 4, 16, 64), t(2, 4, 16, 64)
    gelu = ActivationType.GELU
    return [
        ("fuse_linear_mul_residual(x, w, b, s, r)", "fuse_linear_mul_residual",
         (x3, w, bias, t(128), t(2, 16, 128)), {}),
        ("fuse_scale_residual(x, scale, residual)", "fuse_scale_residual", (x3, t(2, 64), t(2, 16, 64)), {}),
        ("fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, s, r)", "fuse_quant_fp8_linear_mul_residual",
         (x3, fp8_w, w_s, bias, t(2, 128), t(2, 16, 128)), {}),
        ("act_matmul_and_act(x, w, b, post_act_method=GELU)", "act_matmul_and_act", (x3, w, bias),
         {"post_act_method": gelu}),
        ("quant_fp8_act_matmul_and_act(x, w, w_s, b, post_act_method=GELU)", "quant_fp8_act_matmul_and_act",
         (x3, fp8_w, w_s, bias), {"post_act_method": gelu}),
        ("skip_layer_norm(x, 64)", "skip_layer_norm", (x3, n), {}),
        ("skip_layer_norm(x, 64, weight, bias, residual=r, return_residual=True)", "skip_layer_norm",
         (x3, n, t(n), t(n)), {"residual": t(2, 16, 64), "return_residual": True}),
        ("triton_rms_norm_4d(x, 64, weight)", "triton_rms_norm_4d", (x4, n, t(n)), {}),
        ("fuse_layer_norm_broadcast_add_mul_residual(x, 64, weight, bias, scale=, residual=)",
         "fuse_layer_norm_broadcast_add_mul_residual", (x3, n, t(n), t(n)),
         {"scale": t(2, 64), "residual": t(2, 1, 64)}),
        ("triton_apply_rope(xq, xk, freqs_cis)", "triton_apply_rope",
         (x4, t(2, 4, 16, 64), t(1, 1, 16, 32, 2, 2, dtype=torch.float32)), {}),
        ("triton_apply_rotary_emb(xq, xk, (cos, sin))", "triton_apply_rotary_emb",
         (x4, t(2, 4, 16, 64), (t(16, 64), t(16, 64))), {}),
        ("triton_fused_attention_fwd(q, k, v)", "triton_fused_attention_fwd", (q, k, v), {}),
        ("triton_fp8_fused_attention_fwd(q, k, v)", "triton_fp8_fused_attention_fwd", (q, k, v), {}),
    ]


def call_times_ns(function, args, kwargs, calls):
    clock = time.perf_counter_ns
    samples = []
    for _ in range(calls):
        start = clock()
        function(*args, **kwargs)
        samples.append(clock() - start)
    return samples


def median_call_us(functions, args, kwargs, calls, warmup, rounds=20):
    """Median host time per call of each function, in µs. The functions take
    turns in rounds, so that a change of the machine's load meets them alike."""
    samples = [[] for _ in functions]
    for function in functions:
        call_times_ns(function, args, kwargs, warmup)
    for _ in range(rounds):
        for function, times in zip(functions, samples):
            times += call_times_ns(function, args, kwargs, max(1, calls // rounds))
    return [statistics.median(times) / 1000 for times in samples]


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.processor())
    return f"{model}, {os.cpu_count()} CPUs, Python {platform.python_version()}, torch {torch.__version__}"


# Timed calls and untimed warm-up calls of each row, unless given; the short form's for every row.
DEFAULT_CALLS = {"operator": (20000, 2000), "block": (2000, 200)}
QUICK_CALLS = (20, 2)


def measure(kind, all_cases, options):
    defaults = QUICK_CALLS if options.quick else DEFAULT_CALLS[kind]
    calls, warmup = (default if given is None else given
                     for given, default in zip((options.calls, options.warmup), defaults))
    rows = []
    for label, _, functions, args, kwargs in all_cases:
        compiled, python = median_call_us(functions, args, kwargs, calls, warmup)
        rows.append((label, compiled, python))
    return f"{kind}, median of {calls} calls", rows


def print_table(heading, rows):
    width = max(len(heading), *(len(row[0]) for row in rows))
    print()
    print(f"| {heading:<{width}} | C++ µs | Python µs | ratio |")
    print(f"| {'-' * width} | -----: | --------: | ----: |")
    for label, compiled, python in rows:
        print(f"| {label:<{width}} | {compiled:6.1f} | {python:9.1f} | {compiled / python:5.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, help="timed calls per row (default 20000 per operator, 2000 per block)")
    parser.add_argument("--warmup", type=int, help="untimed calls first (default 2000 per operator, 200 per block)")
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK_CALLS[0]} timed and {QUICK_CALLS[1]} untimed calls per row unless given")
    parser.add_argument("names", nargs="*", help="only these operators and blocks (default: all)")
    options = parser.parse_args()

    # One thread: the small PyTorch operations gain nothing from more, and on a
    # loaded machine a thread pool's waits would swamp the host time.
    torch.set_num_threads(1)
    vars(operator_steps).update(replace_kernels(functional))

    def chosen(all_cases):
        return [case for case in all_cases if not options.names or case[1] in options.names]

    operators = chosen((label, name, (getattr(functional, name), getattr(operator_steps, name)), args, kwargs)
                       for label, name, args, kwargs in cases())
    blocks = chosen(host_overhead_blocks.cases())
    check_same_launches(functional, operators + blocks)
    tables = [measure(kind, measured, options) for kind, measured in (("operator", operators), ("block", blocks))
              if measured]

    print(f"Host time per call; measured {datetime.date.today().isoformat()} on {machine()}")
    for heading, rows in tables:
        print_table(heading, rows)


if __name__ == "__main__":
    main()
