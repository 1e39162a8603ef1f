"""The reference-layout Flux blocks and last layer with a conditioning batch that differs from the stream's:
one entry of either serves every entry of the other, as the host's broadcasting gives, in 16-bit and FP8."""

import pytest
import torch

from quorvel.nn import modules

from . import host_layers as host
from .helpers import DTYPES, Checked, assert_matches, position_table, quantized, replacement, seeded

HIDDEN, HEADS, TEXT, IMAGE = 64, 2, 4, 8

# (stream batch, conditioning batch)
BATCHES = [(2, 1), (1, 2)]


def double_stream(dtype, stream, conditioning, fp8):
    model = quantized(seeded(host.DoubleStreamBlock, HIDDEN, HEADS, 2.0, qkv_bias=True).to(dtype), fp8)
    inputs = (torch.randn(stream, IMAGE, HIDDEN, dtype=dtype), torch.randn(stream, TEXT, HIDDEN, dtype=dtype),
              torch.randn(conditioning, HIDDEN, dtype=dtype), position_table(stream, TEXT + IMAGE))
    return model, modules.DoubleStreamBlock, inputs


def single_stream(dtype, stream, conditioning, fp8):
    model = quantized(seeded(host.SingleStreamBlock, HIDDEN, HEADS, 2.0).to(dtype), fp8)
    inputs = (torch.randn(stream, IMAGE, HIDDEN, dtype=dtype), torch.randn(conditioning, HIDDEN, dtype=dtype),
              position_table(stream, IMAGE))
    return model, modules.SingleStreamBlock, inputs


def last_layer(dtype, stream, conditioning, fp8):
    model = quantized(seeded(host.LastLayer, HIDDEN, 2, 3).to(dtype), fp8)
    inputs = (torch.randn(stream, IMAGE, HIDDEN, dtype=dtype), torch.randn(conditioning, HIDDEN, dtype=dtype))
    return model, modules.LastLayer, inputs


LAYERS = {
    "double stream": (double_stream, []),
    "double stream, fp8 projections": (double_stream, ["img_attn.proj", "txt_attn.proj"]),
    "single stream": (single_stream, []),
    "single stream, fp8 linear2": (single_stream, ["linear2"]),
    "last layer": (last_layer, []),
}


def outputs(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("stream, conditioning", BATCHES)
@pytest.mark.parametrize("layer", list(LAYERS))
def test_one_entry_serves_every_entry_of_the_other_batch(layer, stream, conditioning, dtype):
    build, fp8 = LAYERS[layer]
    model, cls, inputs = build(dtype, stream, conditioning, fp8)
    checked = Checked(model, *inputs)

    out = replacement(cls, model)(*inputs)
    for actual, reference, twin in zip(outputs(out), outputs(checked.reference), outputs(checked.twin)):
        assert actual.shape[0] == 2
        assert_matches(actual, reference, twin)
