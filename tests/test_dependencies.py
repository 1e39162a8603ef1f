"""The pins: the requirement files and the package agree, and the pinned diffusers runs the blocks that the
replacements stand in for."""

import pathlib
import tomllib

import pytest
import torch

from diffusers.models.attention import JointTransformerBlock
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock


ROOT = pathlib.Path(__file__).resolve().parent.parent


def requirement_lines(name):
    lines = (line.strip() for line in (ROOT / name).read_text().splitlines())
    return [line for line in lines if line and not line.startswith("#")]


def test_requirement_files_pin_what_the_package_declares():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    library = project["project"]["dependencies"] + project["build-system"]["requires"]
    assert sorted(requirement_lines("requirements.txt")) == sorted(library)
    test_lines = requirement_lines("requirements-test.txt")
    assert test_lines[0] == "-r requirements.txt"
    assert sorted(test_lines[1:]) == sorted(project["project"]["optional-dependencies"]["test"])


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
