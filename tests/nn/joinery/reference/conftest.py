"""Fixtures of the reference-layout replacement tests."""

import pytest
import torch

from quorvel.utils import checks

from .helpers import replaced


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture(scope="module")
def joinery():
    from quorvel.nn import joinery as module

    return module


@pytest.fixture(scope="module")
def replace(joinery):
    """Wraps every host layer of a module tree in its replacement."""
    return lambda module: replaced(module, joinery)


@pytest.fixture
def fp8_device(monkeypatch):
    """Makes the current device report FP8 support, so FP8 layers can be built."""
    monkeypatch.setattr(checks, "cuda_capability_compare", lambda *args: True)


@pytest.fixture
def calls(monkeypatch, joinery):
    """Records the calls of module-level names of joinery; `calls.watch(name)` starts one."""

    class Calls(list):
        def watch(self, name):
            real = getattr(joinery, name)

            def spy(*args, **kwargs):
                self.append((name, args, kwargs))
                return real(*args, **kwargs)

            monkeypatch.setattr(joinery, name, spy)

        def names(self):
            return [name for name, _, _ in self]

    return Calls()
