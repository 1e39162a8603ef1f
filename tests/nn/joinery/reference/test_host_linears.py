"""The reference-layout SD3.5 replacements with the host's own Linear in a linear stage: a weight cast at call time,
a weight patch or FP8 storage applies as the host applies it."""

import copy

import pytest
import torch

from ...host_ops import ATTACHMENTS, host_linear, largest_difference
from . import host_layers as host
from .helpers import DTYPES, assert_close_to_host, cast

WIDTH, HEADS, TOKENS = 32, 2, 5
# Timesteps that 16-bit types hold exactly.
TIMESTEPS = torch.tensor([992.0, 3.5])


def joint_block_inputs():
    return torch.randn(2, TOKENS, WIDTH), torch.randn(2, TOKENS + 2, WIDTH), torch.randn(2, WIDTH)


# Host layer -> (how it is built, its float32 inputs, how it is called).
LAYERS = {
    "JointBlock": (lambda: host.JointBlock(WIDTH, HEADS), joint_block_inputs,
                   lambda module, context, x, c: module(context, x, c=c, use_checkpoint=False)),
    "TimestepEmbedder": (lambda: host.TimestepEmbedder(WIDTH, 32), lambda: (TIMESTEPS,),
                         lambda module, t: module(t, module.mlp[2].weight.dtype)),
    "VectorEmbedder": (lambda: host.VectorEmbedder(16, WIDTH), lambda: (torch.randn(2, 16),),
                       lambda module, x: module(x)),
}
# Every linear stage that a replacement runs itself, with what the host may attach to it. The output projection
# and the second MLP layer are read field by field only when their weight's dtype differs from the activations'
# (FP8 storage, or a weight kept in float32); otherwise they run as modules.
STAGES = [
    (name, path, attachment)
    for name, path, attachments in [
        ("JointBlock", "x_block.mlp.fc1", ATTACHMENTS), ("JointBlock", "x_block.mlp.fc2", ["cast", "fp8"]),
        ("JointBlock", "x_block.attn.proj", ["cast", "fp8"]), ("TimestepEmbedder", "mlp.0", ATTACHMENTS),
        ("VectorEmbedder", "mlp.0", ATTACHMENTS)]
    for attachment in attachments
]


def with_host_linear(model, path, attachment):
    parent_name, _, name = path.rpartition(".")
    parent = model.get_submodule(parent_name)
    setattr(parent, name, host_linear(getattr(parent, name), attachment))
    return model


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name, path, attachment", STAGES)
def test_what_the_host_attaches_to_a_linear_applies(replace, name, path, attachment, dtype):
    torch.manual_seed(0)
    build, make_inputs, run = LAYERS[name]
    plain = build().to(dtype)
    model = with_host_linear(copy.deepcopy(plain), path, attachment)
    inputs = make_inputs()
    with torch.no_grad():
        host16 = run(model, *cast(inputs, dtype))
        host32 = run(copy.deepcopy(model).float(), *inputs)
        actual = run(replace(copy.deepcopy(model)), *cast(inputs, dtype))
    assert_close_to_host(actual, host16, host32)
    if attachment == "patch":
        # The patch changes the result far beyond the rounding allowed above.
        with torch.no_grad():
            unpatched = run(plain, *cast(inputs, dtype))
        assert largest_difference(host16, unpatched) > 10 * largest_difference(host16, host32)
