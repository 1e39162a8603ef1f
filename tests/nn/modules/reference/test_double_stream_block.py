"""DoubleStreamBlock against the host block, with plain, LoRA and FP8 linears."""

import re

import pytest
import torch
from torch import nn

from quorvel.nn import modules

from . import host_layers as host
from .helpers import (DTYPES, Checked, Modulations, assert_matches, position_table, quantized, replacement, seeded,
                      sub, with_lora)

HIDDEN, HEADS, TEXT, IMAGE = 64, 2, 4, 8
# The linears that the block runs itself: output projections and MLP up-projections of both streams.
STAGES = ["img_attn.proj", "img_mlp.0", "txt_attn.proj", "txt_mlp.0"]
# The linears that it calls as modules.
CALLED = ["img_attn.qkv", "img_mlp.2", "txt_attn.qkv", "txt_mlp.2"]

VARIANTS = {
    "plain": dict(),
    "lora": dict(lora=STAGES + CALLED),
    "lora without terms": dict(lora=STAGES, term=False),
    "fp8": dict(fp8=STAGES + CALLED),
    "fp8 per token and channel": dict(fp8=STAGES, per_tensor=(False, False)),
    "fp8 with lora": dict(lora=STAGES, fp8=STAGES, per_tensor=(True, False)),
    "fp8 projections beside 16-bit MLPs": dict(fp8=["img_attn.proj", "txt_attn.proj"], lora=["img_mlp.0"]),
}


def host_block(dtype, lora=(), term=True, fp8=(), per_tensor=(True, True), qkv_bias=True):
    block = seeded(host.DoubleStreamBlock, HIDDEN, HEADS, 2.0, qkv_bias=qkv_bias).to(dtype)
    with_lora(block, lora)
    for path in lora:
        sub(block, path).enabled = term
    return quantized(block, fp8, *per_tensor)


def inputs(batch, dtype):
    return (torch.randn(batch, IMAGE, HIDDEN, dtype=dtype), torch.randn(batch, TEXT, HIDDEN, dtype=dtype),
            torch.randn(batch, HIDDEN, dtype=dtype), position_table(batch, TEXT + IMAGE))


def assert_streams_match(out, checked):
    assert isinstance(out, tuple) and len(out) == 2
    for stream, reference, twin in zip(out, checked.reference, checked.twin):
        assert_matches(stream, reference, twin)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("variant", list(VARIANTS))
def test_forward_matches_the_host_block(dtype, batch, variant):
    model = host_block(dtype, **VARIANTS[variant])
    img, txt, vec, pe = inputs(batch, dtype)
    checked = Checked(model, img, txt, vec, pe)
    before = img.clone(), txt.clone()

    out = replacement(modules.DoubleStreamBlock, model)(img, txt, vec, pe)
    assert_streams_match(out, checked)
    assert torch.equal(img, before[0]) and torch.equal(txt, before[1])


class PlainLayerNorm(nn.LayerNorm):
    """A layer norm of another class: the block still fuses it from its fields."""

    def forward(self, x):
        raise AssertionError("the block fuses its norms and never calls them")


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", ["host sub-layers", "norms of another class", "no qkv bias"])
def test_forward_matches_with_other_host_parts(dtype, case):
    model = host_block(dtype, qkv_bias=case != "no qkv bias")
    img, txt, vec, pe = inputs(2, dtype)
    checked = Checked(model, img, txt, vec, pe)
    if case == "norms of another class":
        for name in ("img_norm1", "img_norm2", "txt_norm1", "txt_norm2"):
            setattr(model, name, PlainLayerNorm(HIDDEN, elementwise_affine=False, eps=1e-6))
    block = replacement(modules.DoubleStreamBlock, model, wrap=case != "host sub-layers")
    assert_streams_match(block(img, txt, vec, pe), checked)


class Never(nn.Module):
    def forward(self, x):
        raise AssertionError("element 1 of the MLP is never called")


def test_lora_terms_are_computed_once_from_each_stage_input():
    model = host_block(torch.bfloat16, lora=STAGES)
    for name in ("img_mlp", "txt_mlp"):
        getattr(model, name)[1] = Never()
    block = replacement(modules.DoubleStreamBlock, model)
    block(*inputs(2, torch.bfloat16))
    host_block_ = block.quorvel_wrapper_model
    shapes = {path: [c.shape for c in sub(host_block_, path).quorvel_wrapper_model.calls] for path in STAGES}
    assert shapes == {
        "img_attn.proj": [(2, IMAGE, HIDDEN)],
        "img_mlp.0": [(2, IMAGE, HIDDEN)],
        "txt_attn.proj": [(2, TEXT, HIDDEN)],
        "txt_mlp.0": [(2, TEXT, HIDDEN)],
    }


NAN_INF = [float("nan"), float("inf"), float("-inf")]


def poison(module, args, out):
    out = out.clone()
    out[0, 0, :3] = torch.tensor(NAN_INF, dtype=out.dtype)
    return out


@pytest.mark.parametrize("dtype, text_expected", [
    (torch.float16, [0.0, 65504.0, -65504.0]),
    (torch.bfloat16, NAN_INF),
])
def test_float16_text_stream_is_repaired(dtype, text_expected):
    model = host_block(dtype)
    for stream in ("img", "txt"):
        # The second gate is 1, so the down-projection's NaN and infinities reach the stream as they are.
        lin = getattr(model, f"{stream}_mod").lin
        with torch.no_grad():
            lin.weight[5 * HIDDEN:].zero_()
            lin.bias[5 * HIDDEN:].fill_(1.0)
        getattr(model, f"{stream}_mlp")[2].register_forward_hook(poison)
    img, txt = replacement(modules.DoubleStreamBlock, model)(*inputs(1, dtype))
    torch.testing.assert_close(txt[0, 0, :3].float(), torch.tensor(text_expected), equal_nan=True)
    torch.testing.assert_close(img[0, 0, :3].float(), torch.tensor(NAN_INF), equal_nan=True)
    assert torch.isfinite(txt[0, 0, 3:]).all() and torch.isfinite(img[0, 0, 3:]).all()


@pytest.mark.parametrize("stream, count, message", [
    ("img_mod", 1, "need more than 1 value to unpack"),
    ("txt_mod", 3, "too many values to unpack (expected 2)"),
])
def test_modulation_results_must_be_pairs(stream, count, message):
    model = host_block(torch.bfloat16)
    setattr(model, stream, Modulations(count))
    with pytest.raises(ValueError, match=re.escape(message)):
        modules.DoubleStreamBlock(model)(*inputs(1, torch.bfloat16))
