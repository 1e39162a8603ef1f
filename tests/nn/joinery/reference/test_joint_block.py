"""JointBlock against the host's joint block."""

import pytest
import torch

from . import host_layers as host
from .helpers import BATCHES, DTYPES, HostRun

WIDTH, HEADS = 32, 2
CONTEXT_TOKENS, SAMPLE_TOKENS = 3, 5

BLOCKS = [
    pytest.param(dict(), id="plain"),
    pytest.param(dict(x_block_self_attn=True, qk_norm="rms"), id="second-attention"),
    pytest.param(dict(pre_only=True), id="pre-only-context"),
    pytest.param(dict(swiglu=True), id="swiglu"),
    pytest.param(dict(rmsnorm=True, scale_mod_only=True, qk_norm="rms"), id="rms-scale-only"),
]


def streams(batch):
    """Context and sample streams and a conditioning that differ per batch entry."""
    scale = torch.arange(1, batch + 1).reshape(-1, 1, 1)
    return (torch.randn(batch, CONTEXT_TOKENS, WIDTH) * scale, torch.randn(batch, SAMPLE_TOKENS, WIDTH),
            torch.randn(batch, WIDTH) * scale[:, 0])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("settings", BLOCKS)
def test_joint_block_matches_the_host(replace, dtype, batch, settings):
    """Called as the host's model calls it when a block is patched: without use_checkpoint."""
    block = host.JointBlock(WIDTH, HEADS, **settings)
    run = HostRun(block, lambda module, context, x, c: module(context, x, c=c), streams(batch), dtype, replace)
    run.assert_close()
    context, x = run.actual
    assert (context is None) == settings.get("pre_only", False)
    assert x.shape == (batch, SAMPLE_TOKENS, WIDTH)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("settings", BLOCKS[:2])
def test_one_conditioning_entry_serves_streams_of_two(replace, dtype, settings):
    """The host broadcasts a conditioning of batch 1 over both entries of the streams; so does the replacement."""
    context, x, c = streams(2)
    block = host.JointBlock(WIDTH, HEADS, **settings)
    run = HostRun(block, lambda module, context, x, c: module(context, x, c=c), (context, x, c[:1]), dtype, replace)
    run.assert_close()
    assert run.actual[1].shape == (2, SAMPLE_TOKENS, WIDTH)


@pytest.mark.parametrize("keywords", [dict(use_checkpoint=False), dict(use_checkpoint=True),
                                      dict(use_checkpoint=False, transformer_options={}), dict()])
def test_joint_block_ignores_use_checkpoint_and_other_keywords(replace, keywords):
    block = host.JointBlock(WIDTH, HEADS)
    call = lambda module, context, x, c: module(context, x, c=c, **keywords)  # noqa: E731
    HostRun(block, call, streams(2), torch.bfloat16, replace).assert_close()


def test_joint_block_runs_the_host_dismantled_blocks(joinery):
    """Only the joint block replaced: its stages are the host's own."""
    block = host.JointBlock(WIDTH, HEADS, x_block_self_attn=True).to(torch.float16)
    context, x, c = (t.to(torch.float16) for t in streams(2))
    with torch.no_grad():
        expected = block(context, x, c=c)
        actual = joinery.JointBlock(block)(context, x, c=c)
    for got, want in zip(actual, expected):
        torch.testing.assert_close(got, want, rtol=4e-3, atol=4e-3)


@pytest.mark.parametrize("args, message", [
    (1, "need more than 1 value to unpack"),
    (3, "too many values to unpack (expected 2)"),
])
def test_joint_block_takes_exactly_two_streams(joinery, args, message):
    block = host.JointBlock(WIDTH, HEADS)
    block.context_block.adaLN_modulation.register_forward_hook(lambda *a: pytest.fail("a stage ran"))
    context, x, c = streams(1)
    with pytest.raises(ValueError) as excinfo:
        joinery.JointBlock(block)(*(context, x, x)[:args], c=c)
    assert str(excinfo.value) == message
