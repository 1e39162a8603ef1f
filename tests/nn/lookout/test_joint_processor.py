"""The joint attention processor against diffusers' own, installed on real diffusers Attention modules."""

import pytest
import torch
from diffusers.models.attention_processor import JointAttnProcessor2_0 as TheirJointAttnProcessor2_0

from quorvel.nn.lookout import JointAttnProcessor2_0

from .reference import DTYPES, compare_with_diffusers, joint_attention, states

SAMPLE, CONTEXT = 12, 5

# (heads, head dimension, per-head norm): SD3 without norms, SD3.5 with RMS norms;
# a head of 24 runs PyTorch's attention
FORMS = [(2, 16, None), (2, 16, "rms_norm"), (1, 24, "rms_norm")]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("context_pre_only", [False, True])
@pytest.mark.parametrize("heads, head_dim, qk_norm", FORMS)
def test_with_context_matches_diffusers(heads, head_dim, qk_norm, context_pre_only, batch, dtype,
                                        diffusers_warnings):
    attn = joint_attention(heads, head_dim, context_pre_only=context_pre_only, qk_norm=qk_norm)
    dim = heads * head_dim
    sample, context = states(batch, SAMPLE, dim, dtype), states(batch, CONTEXT, dim, dtype)
    sample_out, context_out = compare_with_diffusers(attn, JointAttnProcessor2_0(), TheirJointAttnProcessor2_0(),
                                                     dtype, sample, encoder_hidden_states=context)
    # Sample tokens first; a context stream that is pre-only keeps its merged heads.
    assert sample_out.shape == (batch, SAMPLE, dim) and context_out.shape == (batch, CONTEXT, dim)
    assert diffusers_warnings == []


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
def test_without_context_matches_diffusers(batch, dtype, diffusers_warnings):
    attn = joint_attention(2, 16, with_context=False)
    sample = states(batch, SAMPLE, 32, dtype)
    out = compare_with_diffusers(attn, JointAttnProcessor2_0(), TheirJointAttnProcessor2_0(), dtype, sample)
    assert out.shape == (batch, SAMPLE, 32)
    assert diffusers_warnings == []


def test_mask_and_further_arguments_are_ignored():
    attn = joint_attention(2, 16).to(torch.float16)
    sample, context = states(2, SAMPLE, 32, torch.float16), states(2, CONTEXT, 32, torch.float16)
    processor = JointAttnProcessor2_0()
    mask = torch.full((2, SAMPLE + CONTEXT, SAMPLE + CONTEXT), -1e4, dtype=torch.float16)
    with torch.no_grad():
        plain = processor(attn, sample, context)
        extra = processor(attn, sample, context, mask, "more", 3, image_rotary_emb=None, scale=2.0)
    for a, b in zip(plain, extra):
        assert torch.equal(a, b)
