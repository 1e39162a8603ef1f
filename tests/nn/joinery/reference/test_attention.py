"""split_qkv, SelfAttention and SelfAttentionContext against the host's attention layers."""

import pytest
import torch

from . import host_layers as host
from .helpers import BATCHES, DTYPES, HostRun, assert_only_zero_dropout

WIDTH, HEADS, TOKENS = 32, 2, 5


def test_split_qkv_takes_query_key_and_value_blocks_of_heads(joinery):
    qkv = torch.arange(2 * 5 * 96, dtype=torch.float16).reshape(2, 5, 96)
    q, k, v = joinery.split_qkv(qkv, head_dim=8)
    for index, part in enumerate((q, k, v)):
        assert part.shape == (2, 5, 4, 8) and part.data_ptr() == qkv[..., 32 * index:].data_ptr()
        assert torch.equal(part, qkv[..., 32 * index:32 * (index + 1)].reshape(2, 5, 4, 8))


def attend(module, x):
    return module(x)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("qk_norm", [None, "rms", "ln"])
def test_self_attention_matches_the_host(replace, dtype, batch, qk_norm):
    attention = host.SelfAttention(WIDTH, HEADS, qk_norm=qk_norm)
    HostRun(attention, attend, (torch.randn(batch, TOKENS, WIDTH),), dtype, replace).assert_close()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("qk_norm", [None, "rms"])
def test_self_attention_halves_match_the_host(replace, dtype, qk_norm):
    attention = host.SelfAttention(WIDTH, HEADS, qk_norm=qk_norm)
    x = torch.randn(2, TOKENS, WIDTH)
    run = HostRun(attention, lambda module, x: module.pre_attention(x), (x,), dtype, replace).assert_close()
    q, k, v = run.actual
    assert q.shape == k.shape == (2, TOKENS, WIDTH) and v.shape == (2, TOKENS, HEADS, WIDTH // HEADS)
    merged = torch.randn(2, TOKENS, WIDTH)
    HostRun(attention, lambda module, x: module.post_attention(x), (merged,), dtype, replace).assert_close()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
def test_self_attention_context_matches_the_host(replace, dtype, batch):
    """The host's context attention names its heads `heads` and `dim_head`."""
    attention = host.SelfAttentionContext(WIDTH, heads=HEADS)
    assert not hasattr(attention, "num_heads") and not hasattr(attention, "head_dim")
    HostRun(attention, attend, (torch.randn(batch, TOKENS, WIDTH),), dtype, replace).assert_close()


def test_self_attention_without_norms_equals_the_context_attention(joinery):
    attention = host.SelfAttention(WIDTH, HEADS).to(torch.bfloat16)
    context_attention = host.SelfAttentionContext(WIDTH, heads=HEADS).to(torch.bfloat16)
    context_attention.qkv, context_attention.proj = attention.qkv, attention.proj
    x = torch.randn(2, TOKENS, WIDTH, dtype=torch.bfloat16)
    with torch.no_grad():
        assert torch.equal(joinery.SelfAttention(attention)(x), joinery.SelfAttentionContext(context_attention)(x))


@pytest.mark.parametrize("shape, message", [
    ((2, TOKENS, 1, WIDTH), "too many values to unpack (expected 3)"),
    ((TOKENS, WIDTH), "need more than 2 values to unpack"),
])
def test_pre_attention_refuses_other_ranks_before_projecting(joinery, shape, message):
    attention = host.SelfAttention(WIDTH, HEADS)
    attention.qkv.register_forward_hook(lambda *args: pytest.fail("qkv ran"))
    with pytest.raises(ValueError) as excinfo:
        joinery.SelfAttention(attention).pre_attention(torch.randn(shape))
    assert str(excinfo.value) == message


def test_pre_only_attention_needs_no_dropout_and_refuses_post_attention(joinery):
    attention = joinery.SelfAttention(host.SelfAttention(WIDTH, HEADS, pre_only=True))
    with pytest.raises(AssertionError) as excinfo:
        attention.post_attention(torch.randn(2, TOKENS, WIDTH))
    assert excinfo.value.args == ()


@pytest.mark.parametrize("p", [0, 0.0, 0.1])
def test_self_attention_takes_only_a_zero_dropout(joinery, p):
    assert_only_zero_dropout(joinery.SelfAttention, host.SelfAttention(WIDTH, HEADS), "proj_drop", p)
