import pytest
import torch

from quorvel.nn import joinery as joinery_module
from quorvel.utils import checks

from .helpers import recorder

OPERATORS = [
    "act_matmul_and_act", "fuse_layer_norm_broadcast_add_mul_residual", "fuse_linear_mul_residual",
    "fuse_quant_fp8_linear_mul_residual", "fuse_scale_residual", "quant_fp8_act_matmul_and_act",
    "skip_layer_norm", "triton_rms_norm_4d",
]


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture
def joinery():
    return joinery_module


@pytest.fixture
def op_calls(monkeypatch):
    """Records every call of the module's fused operators, then runs it."""
    calls = []
    for name in OPERATORS:
        monkeypatch.setattr(joinery_module, name, recorder(getattr(joinery_module, name), calls, name))
    return calls


@pytest.fixture
def fp8_device(monkeypatch):
    """Makes the current device report FP8 support, so that FP8 layers can be built."""
    monkeypatch.setattr(checks, "cuda_capability_compare", lambda *args: True)
