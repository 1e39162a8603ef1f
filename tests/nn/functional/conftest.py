"""Fixtures shared by the operator tests."""

import pytest
import torch

from quorvel.nn import functional

from .helpers import RecordingKernel


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture
def record(monkeypatch):
    """Rebinds a kernel name in the module to a recording kernel."""

    def rebind(name):
        kernel = RecordingKernel()
        monkeypatch.setattr(functional, name, kernel)
        return kernel

    return rebind
