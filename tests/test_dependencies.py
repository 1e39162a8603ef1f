"""The pinned diffusers runs the blocks that the replacements stand in for."""

import pytest
import torch

from diffusers.models.attention import JointTransformerBlock
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


def test_flux_block_runs_on_cpu():
    block = FluxTransformerBlock(dim=32, num_attention_heads=2, attention_head_dim=16)
    hidden, context, temb = torch.randn(1, 6, 32), torch.randn(1, 3, 32), torch.randn(1, 32)
    context_out, hidden_out = block(hidden, context, temb)
    assert hidden_out.shape == hidden.shape and context_out.shape == context.shape
    assert torch.isfinite(hidden_out).all()


def test_joint_block_runs_on_cpu():
    block = JointTransformerBlock(dim=32, num_attention_heads=2, attention_head_dim=16, context_pre_only=False)
    hidden, context, temb = torch.randn(1, 6, 32), torch.randn(1, 3, 32), torch.randn(1, 32)
    context_out, hidden_out = block(hidden, context, temb)
    assert hidden_out.shape == hidden.shape and context_out.shape == context.shape
    assert torch.isfinite(hidden_out).all()
