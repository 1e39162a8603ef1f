"""Reference-layout SD3.5 replacements around host layers that carry forward hooks: the replacement runs the host
layer as it is (its sub-layers still replaced), so the hooks apply."""

import pytest
import torch

from . import host_layers as host
from .helpers import DTYPES, HostRun, leaves

WIDTH, HEADS, TOKENS = 32, 2, 5


def reversed_features(module, args):
    """A pre-hook that reverses the features of the first input: no norm takes that away."""
    return (args[0].flip(-1),) + tuple(args[1:])


def tokens(count=TOKENS):
    return torch.randn(2, count, WIDTH)


def call_block(module, context, x, c):
    return module(context, x, c=c)


def call_layer(module, x):
    return module(x)


# Host layer, how the host calls it, its inputs (batch of two).
LAYERS = {
    "JointBlock": (lambda: host.JointBlock(WIDTH, HEADS), call_block,
                   lambda: (tokens(3), tokens(), torch.randn(2, WIDTH))),
    "SelfAttention": (lambda: host.SelfAttention(WIDTH, HEADS), call_layer, lambda: (tokens(),)),
    "SelfAttentionContext": (lambda: host.SelfAttentionContext(WIDTH, HEADS), call_layer, lambda: (tokens(),)),
    "Mlp": (lambda: host.Mlp(WIDTH, 4 * WIDTH), call_layer, lambda: (tokens(),)),
    "SwiGLUFeedForward": (lambda: host.SwiGLUFeedForward(WIDTH, 4 * WIDTH, 16), call_layer, lambda: (tokens(),)),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layer", list(LAYERS))
def test_a_hook_on_the_host_layer_applies(replace, layer, dtype):
    make_host, call, make_inputs = LAYERS[layer]
    module, inputs = make_host(), make_inputs()
    with torch.no_grad():
        unhooked = leaves(call(module, *inputs))[-1]
    module.register_forward_pre_hook(reversed_features)

    run = HostRun(module, call, inputs, dtype, replace).assert_close()
    hooked = leaves(run.host32)[-1]
    own_error = (leaves(run.host16)[-1].double() - hooked.double()).abs().max()
    assert (unhooked - hooked).abs().max() > 10 * own_error
