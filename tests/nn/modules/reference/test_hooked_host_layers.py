"""Reference-layout Flux replacements around host layers that carry forward hooks: the replacement runs the host
layer as it is, so the hooks apply; a single-stream block whose first layer was re-packed refuses hooks given later."""

import pytest
import torch

from quorvel.nn import modules

from . import host_layers as host
from .helpers import DTYPES, Checked, assert_matches, position_table, replacement, seeded

HIDDEN, HEADS, TEXT, IMAGE = 64, 2, 4, 8


def reversed_features(module, args):
    """A pre-hook that reverses the features of the first input: no norm takes that away."""
    return (args[0].flip(-1),) + tuple(args[1:])


def tokens(count, dtype):
    return torch.randn(2, count, HIDDEN, dtype=dtype)


def conditioning(dtype):
    return torch.randn(2, HIDDEN, dtype=dtype)


# Host layer, its replacement class and its inputs, batch of two.
LAYERS = {
    "DoubleStreamBlock": (lambda: host.DoubleStreamBlock(HIDDEN, HEADS, 2.0, qkv_bias=True), modules.DoubleStreamBlock,
                          lambda dtype: (tokens(IMAGE, dtype), tokens(TEXT, dtype), conditioning(dtype),
                                         position_table(2, TEXT + IMAGE))),
    "SingleStreamBlock": (lambda: host.SingleStreamBlock(HIDDEN, HEADS, 2.0), modules.SingleStreamBlock,
                          lambda dtype: (tokens(IMAGE, dtype), conditioning(dtype), position_table(2, IMAGE))),
    "LastLayer": (lambda: host.LastLayer(HIDDEN, 2, 3), modules.LastLayer,
                  lambda dtype: (tokens(IMAGE, dtype), conditioning(dtype))),
    "Modulation": (lambda: host.Modulation(HIDDEN, double=False), modules.Modulation,
                   lambda dtype: (conditioning(dtype),)),
}


def first_tensor(result):
    """The first stream of a block's result, the shift of a modulation's first record."""
    while isinstance(result, tuple):
        result = result[0]
    return getattr(result, "shift", result)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layer", list(LAYERS))
def test_a_hook_on_the_host_layer_applies(layer, dtype):
    make_host, cls, make_inputs = LAYERS[layer]
    model = seeded(make_host).to(dtype)
    inputs = make_inputs(dtype)
    with torch.no_grad():
        unhooked = first_tensor(model(*inputs))
    model.register_forward_pre_hook(reversed_features)
    checked = Checked(model, *inputs)
    expected, twin = first_tensor(checked.reference), first_tensor(checked.twin)

    actual = first_tensor(replacement(cls, model)(*inputs))
    assert_matches(actual, expected, twin)
    assert (unhooked - expected).abs().max() > 10 * (expected.double() - twin.double()).abs().max()


def test_a_re_packed_single_stream_block_refuses_a_hook_given_later():
    block = replacement(modules.SingleStreamBlock, seeded(host.SingleStreamBlock, HIDDEN, HEADS, 2.0))
    assert "qkv_w" in block._parameters
    block.quorvel_wrapper_model.register_forward_pre_hook(reversed_features)
    with pytest.raises(RuntimeError, match="re-packed the first linear layer of the host block it wraps .* forward "
                                           "hooks it has received since; give them to the host block before building"):
        block(tokens(IMAGE, torch.float32), conditioning(torch.float32), position_table(2, IMAGE))
