"""Modulation, MLPEmbedder and LastLayer against the host layers, with plain, LoRA and FP8 linears."""

import dataclasses

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from quorvel.nn import modules

from . import host_layers as host
from .helpers import DTYPES, LINEAR_VARIANTS, Checked, assert_matches, quantized, seeded, set_sub, sub, with_lora

HIDDEN = 32

def host_layer(cls, args, path, dtype, lora=False, term=True, fp8=None):
    model = seeded(cls, *args).to(dtype)
    if lora:
        with_lora(model, [path])
        sub(model, path).enabled = term
    if fp8:
        quantized(model, [path], *fp8)
    return model


def wrapped_linear(cls, model, path):
    """The replacement around `model`, its linear at `path` wrapped in LoraLinear when it carries LoRA."""
    if isinstance(sub(model, path), host.LoraCarryingLinear):
        set_sub(model, path, modules.LoraLinear(sub(model, path)))
    return cls(model)


def lora_calls(model, path):
    layer = sub(model, path)
    return layer.calls if isinstance(layer, host.LoraCarryingLinear) else None


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("linear", list(LINEAR_VARIANTS))
def test_modulation_matches_the_host(dtype, batch, linear):
    model = host_layer(host.Modulation, (HIDDEN, True), "lin", dtype, **LINEAR_VARIANTS[linear])
    vec = torch.randn(batch, HIDDEN, dtype=dtype)
    checked = Checked(model, vec)
    calls = lora_calls(model, "lin")

    replacement = wrapped_linear(modules.Modulation, model, "lin")
    records = replacement(vec)
    assert isinstance(records, tuple) and len(records) == 2
    for record, reference, twin in zip(records, checked.reference, checked.twin):
        assert type(record) is modules.ModulationOut
        for field in ("shift", "scale", "gate"):
            assert getattr(record, field).shape == (batch, 1, HIDDEN)
            assert_matches(getattr(record, field), getattr(reference, field), getattr(twin, field))
    if calls is not None:
        # The LoRA term is computed once, from the activated vector.
        assert len(calls) == 2  # the reference's call, then the replacement's
        torch.testing.assert_close(calls[-1], F.silu(vec))


def test_single_modulation_has_no_second_record():
    model = seeded(host.Modulation, HIDDEN, False).half()
    vec = torch.randn(2, HIDDEN, dtype=torch.float16)
    first, second = modules.Modulation(model)(vec)
    assert second is None
    assert [f.name for f in dataclasses.fields(first)] == ["shift", "scale", "gate"]
    checked = Checked(model, vec)
    assert_matches(first.gate, checked.reference[0].gate, checked.twin[0].gate)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("linear", list(LINEAR_VARIANTS))
def test_mlp_embedder_matches_the_host(dtype, batch, linear):
    model = host_layer(host.MLPEmbedder, (HIDDEN // 2, HIDDEN), "in_layer", dtype, **LINEAR_VARIANTS[linear])
    x = torch.randn(batch, HIDDEN // 2, dtype=dtype)
    checked = Checked(model, x)
    calls = lora_calls(model, "in_layer")

    out = wrapped_linear(modules.MLPEmbedder, model, "in_layer")(x)
    assert_matches(out, checked.reference, checked.twin)
    if calls is not None:
        # The term comes from the raw input; the SiLU follows it inside the kernel.
        assert len(calls) == 2 and torch.equal(calls[-1], x)


class CountingSiLU(nn.SiLU):
    def __init__(self):
        super().__init__()
        self.calls = 0

    def forward(self, input):
        self.calls += 1
        return super().forward(input)


class PlainLayerNorm(nn.Module):
    """A layer norm of a class that the replacement does not recognise."""

    def __init__(self, width):
        super().__init__()
        self.width = width

    def forward(self, x):
        return F.layer_norm(x, (self.width,), eps=1e-6)


NORMS = {
    "torch layer norm": lambda norm: norm,
    "LayerNorm replacement": lambda norm: modules.LayerNorm(norm),
    "another class": lambda norm: PlainLayerNorm(HIDDEN),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("linear", list(LINEAR_VARIANTS))
def test_last_layer_matches_the_host(dtype, batch, linear):
    model = host_layer(host.LastLayer, (HIDDEN, 2, 3), "adaLN_modulation.1", dtype, **LINEAR_VARIANTS[linear])
    x = torch.randn(batch, 6, HIDDEN, dtype=dtype)
    vec = torch.randn(batch, HIDDEN, dtype=dtype)
    checked = Checked(model, x, vec)
    calls = lora_calls(model, "adaLN_modulation.1")
    model.adaLN_modulation[0] = activation = CountingSiLU()

    out = wrapped_linear(modules.LastLayer, model, "adaLN_modulation.1")(x, vec)
    assert_matches(out, checked.reference, checked.twin)
    # The host's activation module runs only when the SiLU has to precede the LoRA term.
    assert activation.calls == (calls is not None)
    if calls is not None:
        torch.testing.assert_close(calls[-1], F.silu(vec))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("norm", list(NORMS))
def test_last_layer_modulates_through_any_norm(dtype, norm):
    model = seeded(host.LastLayer, HIDDEN, 2, 3).to(dtype)
    model.norm_final = NORMS[norm](model.norm_final)
    x = torch.randn(2, 6, HIDDEN, dtype=dtype)
    vec = torch.randn(2, HIDDEN, dtype=dtype)
    checked = Checked(model, x, vec)
    assert_matches(modules.LastLayer(model)(x, vec), checked.reference, checked.twin)


def test_last_layer_takes_the_first_half_as_shift():
    model = seeded(host.LastLayer, HIDDEN, 1, 1)
    lin = model.adaLN_modulation[1]
    with torch.no_grad():
        lin.weight.zero_()
        lin.bias.copy_(torch.cat([torch.full((HIDDEN,), 0.5), torch.full((HIDDEN,), 2.0)]))
    model.linear = nn.Identity()
    x = torch.randn(1, 3, HIDDEN, dtype=torch.bfloat16)
    out = modules.LastLayer(model.bfloat16())(x, torch.randn(1, HIDDEN, dtype=torch.bfloat16))
    expected = F.layer_norm(x.float(), (HIDDEN,), eps=1e-6) * 3.0 + 0.5
    torch.testing.assert_close(out.float(), expected, rtol=2e-2, atol=2e-2)
