"""The Flux attention processors against diffusers' own, installed on real diffusers Attention modules."""

import pytest
import torch
from diffusers.models import attention_processor as theirs

from quorvel.nn import lookout

from .reference import DTYPES, compare_with_diffusers, cos_sin_table, flux_attention, flux_ids, run, states

CONTEXT, IMAGE = 5, 12

# (heads, head dimension): 16 runs the fused kernel, 24 PyTorch's attention
HEAD_SHAPES = [(2, 16), (1, 24)]

PROCESSORS = [
    (lookout.FluxAttnProcessor2_0, theirs.FluxAttnProcessor2_0, False),
    (lookout.FusedFluxAttnProcessor2_0, theirs.FusedFluxAttnProcessor2_0, True),
]


def fused(attn):
    attn.fuse_projections()
    return attn


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("heads, head_dim", HEAD_SHAPES)
@pytest.mark.parametrize("ours, reference, fuse", PROCESSORS, ids=["separate", "fused"])
def test_double_stream_matches_diffusers(ours, reference, fuse, heads, head_dim, batch, dtype, diffusers_warnings):
    attn = flux_attention(heads, head_dim)
    if fuse:
        fused(attn)
    dim = heads * head_dim
    image, context = states(batch, IMAGE, dim, dtype), states(batch, CONTEXT, dim, dtype)
    rotary = cos_sin_table(flux_ids(CONTEXT, IMAGE), head_dim)
    image_out, context_out = compare_with_diffusers(attn, ours(), reference(), dtype, image,
                                                    encoder_hidden_states=context, image_rotary_emb=rotary)
    assert image_out.shape == (batch, IMAGE, dim) and context_out.shape == (batch, CONTEXT, dim)
    assert diffusers_warnings == []


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("ours, reference, fuse", PROCESSORS, ids=["separate", "fused"])
def test_single_stream_matches_diffusers(ours, reference, fuse, batch, dtype, diffusers_warnings):
    heads, head_dim = HEAD_SHAPES[0]
    attn = flux_attention(heads, head_dim, double_stream=False)
    if fuse:
        fused(attn)
    tokens = CONTEXT + IMAGE
    hidden = states(batch, tokens, heads * head_dim, dtype)
    rotary = cos_sin_table(flux_ids(CONTEXT, IMAGE), head_dim)
    out = compare_with_diffusers(attn, ours(), reference(), dtype, hidden, image_rotary_emb=rotary)
    # Merged heads, no output projection: the single-stream block applies its own.
    assert out.shape == (batch, tokens, heads * head_dim)
    assert diffusers_warnings == []


@pytest.mark.parametrize("ours, reference, fuse", PROCESSORS, ids=["separate", "fused"])
def test_without_rotary_table_and_with_a_mask(ours, reference, fuse):
    """No table: query and key enter the attention unrotated; a mask changes nothing."""
    attn = flux_attention(2, 16)
    if fuse:
        fused(attn)
    dtype = torch.float16
    image, context = states(2, IMAGE, 32, dtype), states(2, CONTEXT, 32, dtype)
    result = compare_with_diffusers(attn, ours(), reference(), dtype, image, encoder_hidden_states=context)
    mask = torch.zeros(2, CONTEXT + IMAGE, CONTEXT + IMAGE, dtype=dtype)
    mask[:, :, 3:] = -1e4
    masked = run(attn, ours(), dtype, image, encoder_hidden_states=context, attention_mask=mask)
    for plain, with_mask in zip(result, masked):
        assert torch.equal(plain, with_mask)
