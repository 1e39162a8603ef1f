import pytest
import torch

from quorvel.quantization import ingot as ingot_module
from quorvel.utils import checks


@pytest.fixture
def ingot():
    return ingot_module


@pytest.fixture
def fp8_device(monkeypatch):
    """Makes the current device report FP8 support; returns the recorded capability queries."""
    calls = []

    def cuda_capability_compare(*args):
        calls.append(args)
        return True

    monkeypatch.setattr(checks, "cuda_capability_compare", cuda_capability_compare)
    return calls


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)
