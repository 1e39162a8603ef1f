import os
import subprocess
import sys
import textwrap
import types

import torch


def make_linear(in_features=32, out_features=24, bias=True, dtype=torch.bfloat16):
    """A float layer whose output features span two decades of magnitude, so
    that per-channel and per-tensor weight scales give clearly different results."""
    linear = torch.nn.Linear(in_features, out_features, bias=bias, dtype=dtype)
    with torch.no_grad():
        row_scale = torch.logspace(-1, 1, out_features).unsqueeze(1)
        linear.weight.copy_(torch.randn(out_features, in_features) * row_scale)
        if bias:
            linear.bias.copy_(torch.randn(out_features))
    return linear


def make_input(shape, dtype=torch.bfloat16):
    """Rows whose magnitudes span two decades, so per-token scales matter."""
    x = torch.randn(shape)
    if len(shape) > 1:
        rows = x.numel() // shape[-1]
        x = x * torch.logspace(-1, 1, rows).reshape(*shape[:-1], 1)
    return x.to(dtype)


def relative_error(actual, expected):
    return ((actual.float() - expected.float()).norm() / expected.float().norm()).item()


def recorder(function, calls, name):
    """Wraps ``function`` so that each call is recorded as (name, args, kwargs)."""

    def record(*args, **kwargs):
        calls.append((name, args, kwargs))
        return function(*args, **kwargs)

    return record


def recording_ops(calls):
    """A stand-in for ``torch.ops.quorvel_cuda`` that records its ``_scaled_mm`` calls."""
    return types.SimpleNamespace(_scaled_mm=recorder(torch.ops.quorvel_cuda._scaled_mm, calls, "_scaled_mm"))


def traceback_names(error):
    entry, names = error.__traceback__, []
    while entry:
        names.append((entry.tb_frame.f_code.co_name, entry.tb_frame.f_code.co_filename))
        entry = entry.tb_next
    return names


def run_python(code, *flags):
    """Runs ``code`` in a fresh interpreter with the same import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=300)
