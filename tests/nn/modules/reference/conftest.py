import pytest
import torch

from quorvel.utils import checks


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture(autouse=True)
def fp8_device(monkeypatch):
    """FP8 layers are built on a device that reports FP8 support (the kernels run through the interpreter)."""
    monkeypatch.setattr(checks, "cuda_capability_compare", lambda *args: True)
