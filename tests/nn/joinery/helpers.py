"""References and stand-ins shared by the tests of quorvel.nn.joinery."""

import copy
import os
import subprocess
import sys
import textwrap

import torch

from quorvel.quantization import ingot

DTYPES = [torch.float16, torch.bfloat16]
BATCHES = [1, 2]


def seeded(factory, seed=0):
    """A float32 module built by ``factory`` with weights drawn from ``seed``:
    matrices scaled by their fan-in, vectors (biases, norm weights) of order one."""
    torch.manual_seed(seed)
    module = factory().float().eval()
    with torch.no_grad():
        for parameter in module.parameters():
            scale = parameter.shape[-1] ** -0.5 if parameter.dim() > 1 else 0.5
            parameter.copy_(torch.randn_like(parameter) * scale)
    return module


def inputs(*shapes, seed=1):
    """Float32 tensors with a different draw for every batch entry."""
    generator = torch.Generator().manual_seed(seed)
    return [torch.randn(shape, generator=generator) for shape in shapes]


def half(module, dtype):
    return copy.deepcopy(module).to(dtype)


def run(module, tensors, dtype=None, **kwargs):
    with torch.no_grad():
        return module(*[t if dtype is None else t.to(dtype) for t in tensors], **kwargs)


def assert_close_to_reference(actual, reference_16, reference_32, slack=2.0):
    """``actual`` (a 16-bit result) is as close to the library's float32 result as
    the library's own 16-bit result is, within ``slack`` times that difference
    plus one rounding of the largest value."""
    assert actual.dtype == reference_16.dtype and actual.shape == reference_16.shape
    expected = reference_32.double()
    own_error = (reference_16.double() - expected).abs().max().item()
    rounding = torch.finfo(actual.dtype).eps * expected.abs().max().item()
    error = (actual.double() - expected).abs().max().item()
    assert error <= slack * own_error + rounding, (error, own_error, rounding)


def assert_all_close_to_reference(actual, reference_16, reference_32, slack=2.0):
    """assert_close_to_reference over tuples of results (None where the library gives None)."""
    assert len(actual) == len(reference_16)
    for mine, ref_16, ref_32 in zip(actual, reference_16, reference_32):
        if ref_16 is None:
            assert mine is None
        else:
            assert_close_to_reference(mine, ref_16, ref_32, slack)


def fp8_layer(linear, **flags):
    """The FP8 weight-quantized layer made from a 16-bit ``linear``."""
    return ingot.Fp8QuantLinear.from_linear(linear, **flags)


def recorder(function, calls, name):
    """Wraps ``function`` so that each call is recorded as (name, args, kwargs)."""

    def record(*args, **kwargs):
        calls.append((name, args, kwargs))
        return function(*args, **kwargs)

    return record


def run_python(code, *flags):
    """Runs ``code`` in a fresh interpreter with the same import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=600)
