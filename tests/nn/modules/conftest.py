"""Fixtures shared by the replacement-module tests."""

import pytest
import torch


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture
def fp8_device(monkeypatch):
    """Makes the current device report FP8 support, for FP8 layers built on the CPU."""
    from quorvel.utils import checks

    monkeypatch.setattr(checks, "cuda_capability_compare", lambda *args: True)
