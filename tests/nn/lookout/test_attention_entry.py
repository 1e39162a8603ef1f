"""opt_scaled_dot_product_attention: which back-end runs, with which arguments, after which switches."""

import types

import pytest
import torch
import torch.nn.functional as F

from quorvel.kernels.utils import QuantType, configured
from quorvel.nn import lookout

from ..functional.helpers import exact
from .reference import DTYPES, tolerance, traceback_entries

SWITCHES = ["force_torch_flash_attention", "enabled_fp8_quantize_attention", "fp8_quantize_attention_type"]
BACKENDS = ["triton_fused_attention_fwd", "triton_fp8_fused_attention_fwd"]


class Recorder:
    """Stand-ins for the switches and back-ends, rebound in the module; one log of calls in order."""

    def __init__(self, monkeypatch, force=False, fp8=False, mode=QuantType.PER_TOKEN):
        self.calls = []
        self.values = {"force_torch_flash_attention": force, "enabled_fp8_quantize_attention": fp8,
                       "fp8_quantize_attention_type": mode}
        for name in SWITCHES + BACKENDS:
            monkeypatch.setattr(lookout, name, self._stand_in(name))
        monkeypatch.setattr(lookout, "F", types.SimpleNamespace(
            scaled_dot_product_attention=self._stand_in("scaled_dot_product_attention")))

    def _stand_in(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.values.get(name, name)

        return call

    @property
    def names(self):
        return [name for name, _, _ in self.calls]


def qkv(head_dim, batch=1, heads=2, tokens=4, key_tokens=None):
    key_tokens = key_tokens or tokens
    return (torch.randn(batch, heads, tokens, head_dim), torch.randn(batch, heads, key_tokens, head_dim),
            torch.randn(batch, heads, key_tokens, head_dim))


TORCH = "scaled_dot_product_attention"
FUSED, FP8 = BACKENDS

# (force, fp8, dropout_p, head dimension, switches consulted in order, back-end)
DECISIONS = [
    (True, True, 0.0, 64, ["force_torch_flash_attention"], TORCH),
    (False, False, 0.1, 64, ["force_torch_flash_attention"], TORCH),
    (False, True, 0.1, 64, ["force_torch_flash_attention"], TORCH),
    (False, False, 0, 64, ["force_torch_flash_attention", "enabled_fp8_quantize_attention"], FUSED),
    (False, False, False, 64, ["force_torch_flash_attention", "enabled_fp8_quantize_attention"], FUSED),
    (False, False, 0.0, 80, ["force_torch_flash_attention"], TORCH),
    (False, True, 0.0, 96, ["force_torch_flash_attention"], TORCH),
    (False, False, 0.0, 512, ["force_torch_flash_attention"], TORCH),
    (False, False, 0.0, 8, ["force_torch_flash_attention"], TORCH),
    *[(False, False, 0.0, d, ["force_torch_flash_attention", "enabled_fp8_quantize_attention"], FUSED)
      for d in (16, 32, 64, 128, 256)],
    *[(False, True, 0.0, d, SWITCHES, FP8) for d in (16, 256)],
]


@pytest.mark.parametrize("force, fp8, dropout_p, head_dim, consulted, backend", DECISIONS)
def test_decision_table(monkeypatch, force, fp8, dropout_p, head_dim, consulted, backend):
    recorder = Recorder(monkeypatch, force=force, fp8=fp8)
    q, k, v = qkv(head_dim)
    result = lookout.opt_scaled_dot_product_attention(q, k, v, dropout_p=dropout_p)
    assert result == backend
    assert recorder.names == consulted + [backend]


def test_arguments_reach_each_backend_unchanged(monkeypatch):
    q, k, v = qkv(32, key_tokens=7)
    recorder = Recorder(monkeypatch)
    lookout.opt_scaled_dot_product_attention(q, k, v, 0.0, True, 0.5)
    recorder.values["enabled_fp8_quantize_attention"] = True
    lookout.opt_scaled_dot_product_attention(q, k, v, is_causal=True, scale=0.5)
    recorder.values["force_torch_flash_attention"] = True
    lookout.opt_scaled_dot_product_attention(q, k, v, 0.0, True, 0.5)
    backend_calls = [call for call in recorder.calls if call[0] not in SWITCHES]
    assert [(name, list(kwargs.items())) for name, _, kwargs in backend_calls] == [
        (FUSED, [("causal", True), ("sm_scale", 0.5)]),
        (FP8, [("causal", True), ("sm_scale", 0.5), ("quant_type", QuantType.PER_TOKEN)]),
        (TORCH, [("dropout_p", 0.0), ("is_causal", True), ("scale", 0.5)]),
    ]
    for _, args, _ in backend_calls:
        assert len(args) == 3 and all(a is b for a, b in zip(args, (q, k, v)))


def test_switches_are_asked_on_every_call(monkeypatch):
    recorder = Recorder(monkeypatch, fp8=True)
    q, k, v = qkv(16)
    modes = [QuantType.CAST, QuantType.PER_TENSOR]
    for mode in modes:
        recorder.values["fp8_quantize_attention_type"] = mode
        lookout.opt_scaled_dot_product_attention(q, k, v)
    fp8_modes = [kwargs["quant_type"] for name, _, kwargs in recorder.calls if name == FP8]
    assert fp8_modes == modes
    assert recorder.names.count("fp8_quantize_attention_type") == 2


def test_defaults_and_a_nan_dropout(monkeypatch):
    assert lookout.opt_scaled_dot_product_attention.__defaults__ == (0.0, False, None)
    recorder = Recorder(monkeypatch)
    q, k, v = qkv(16)
    assert lookout.opt_scaled_dot_product_attention(q, k, v) == FUSED
    assert recorder.calls[-1][2] == {"causal": False, "sm_scale": None}
    assert lookout.opt_scaled_dot_product_attention(q, k, v, float("nan")) == TORCH


def test_query_shape_is_read_only_when_the_switches_leave_the_choice_open(monkeypatch):
    Recorder(monkeypatch, force=True)
    assert lookout.opt_scaled_dot_product_attention(object(), None, None) == TORCH
    Recorder(monkeypatch)
    with pytest.raises(AttributeError):
        lookout.opt_scaled_dot_product_attention(object(), None, None)


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2), {}, "opt_scaled_dot_product_attention() takes at least 3 positional arguments (2 given)"),
    ((1, 2, 3, 4, 5, 6, 7), {}, "opt_scaled_dot_product_attention() takes at most 6 positional arguments (7 given)"),
    ((1, 2, 3), {"mask": 4}, "opt_scaled_dot_product_attention() got an unexpected keyword argument 'mask'"),
    ((1, 2, 3, 0.0), {"dropout_p": 0.0},
     "opt_scaled_dot_product_attention() got multiple values for keyword argument 'dropout_p'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=exact(message)):
        lookout.opt_scaled_dot_product_attention(*args, **kwargs)


def test_errors_propagate_with_a_traceback_entry(monkeypatch):
    def failing():
        raise RuntimeError("configuration unavailable")

    monkeypatch.setattr(lookout, "force_torch_flash_attention", failing)
    with pytest.raises(RuntimeError, match="configuration unavailable") as excinfo:
        lookout.opt_scaled_dot_product_attention(*qkv(16))
    assert ("quorvel.nn.lookout.opt_scaled_dot_product_attention", "src/quorvel/nn/lookout") in \
        traceback_entries(excinfo)


# Numerics on the real back-ends

def reference(q, k, v, **kwargs):
    return F.scaled_dot_product_attention(q.float(), k.float(), v.float(), **kwargs)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("head_dim, is_causal, scale, key_tokens", [
    (32, False, None, 9), (16, True, 0.3, 6), (24, False, None, 9), (48, True, 0.3, 6)])
def test_real_backends_match_pytorch(dtype, batch, head_dim, is_causal, scale, key_tokens):
    """Heads of 16 and 32 run the fused kernel, 24 and 48 PyTorch's attention."""
    q, k, v = (t.to(dtype) for t in qkv(head_dim, batch=batch, tokens=6, key_tokens=key_tokens))
    out = lookout.opt_scaled_dot_product_attention(q, k, v, is_causal=is_causal, scale=scale)
    exact_out = reference(q, k, v, is_causal=is_causal, scale=scale)
    own = F.scaled_dot_product_attention(q, k, v, is_causal=is_causal, scale=scale)
    assert out.dtype == dtype and out.shape == q.shape
    torch.testing.assert_close(out.float(), exact_out, rtol=0, atol=tolerance(own, exact_out))


def test_dropout_runs_pytorch_attention_with_it():
    q, k, v = qkv(64)
    torch.manual_seed(1)
    dropped = lookout.opt_scaled_dot_product_attention(q, k, v, dropout_p=0.5)
    torch.manual_seed(1)
    assert torch.equal(dropped, F.scaled_dot_product_attention(q, k, v, dropout_p=0.5))


def test_fp8_path_runs_when_configured():
    q, k, v = (t.half() for t in qkv(32, batch=2, tokens=8))
    with configured(fp8_quantize_attention=True, fp8_quantize_attention_type=QuantType.CAST):
        out = lookout.opt_scaled_dot_product_attention(q, k, v)
    q8, k8 = (t.to(torch.float8_e4m3fn).float() for t in (q, k))
    torch.testing.assert_close(out.float(), reference(q8, k8, v), rtol=0, atol=5e-3)
