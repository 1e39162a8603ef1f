"""GELU, LayerNorm, RMSNorm, RMSNorm4D and Timesteps against the library
layers that they replace."""

import pytest
import torch
from diffusers.models.activations import GELU as LibraryGELU
from diffusers.models.embeddings import Timesteps as LibraryTimesteps
from diffusers.models.normalization import RMSNorm as LibraryRMSNorm

from quorvel.nn import modules

from .helpers import DTYPES, compare, seeded


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("approximate, bias, shape", [
    ("tanh", True, (2, 5, 48)),
    ("none", True, (1, 7, 48)),
    ("none", False, (6, 48)),
])
def test_gelu(dtype, approximate, bias, shape):
    library = seeded(LibraryGELU(48, 40, approximate=approximate, bias=bias))
    compare(library, modules.GELU, [torch.randn(shape)], dtype)


def test_gelu_takes_the_exact_form_for_any_other_approximation(monkeypatch):
    calls = []
    monkeypatch.setattr(modules, "act_matmul_and_act", lambda *args, **kwargs: calls.append(kwargs))
    for approximate in ("none", "tanh", "other"):
        gelu = LibraryGELU(8, 4)
        gelu.approximate = approximate
        modules.GELU(gelu)(torch.randn(2, 8))
    assert [kwargs["post_act_method"] for kwargs in calls] == [
        modules.ActivationType.GELU, modules.ActivationType.GELU_TANH, modules.ActivationType.GELU]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("affine, shape", [(True, (2, 5, 64)), (False, (1, 3, 64)), (True, (7, 64))])
def test_layer_norm(dtype, affine, shape):
    library = seeded(torch.nn.LayerNorm(64, eps=1e-6, elementwise_affine=affine))
    compare(library, modules.LayerNorm, [torch.randn(shape) * 3 + 1], dtype)


def test_layer_norm_writes_into_out():
    library = seeded(torch.nn.LayerNorm(32)).to(torch.float16)
    x = torch.randn(2, 4, 32, dtype=torch.float16)
    out = torch.empty(8, 32, dtype=torch.float16)
    result = modules.LayerNorm(library)(x, out=out)
    assert result.shape == x.shape and result.data_ptr() == out.data_ptr()
    torch.testing.assert_close(result, library(x), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("affine", [True, False])
def test_rms_norm(dtype, affine):
    library = seeded(LibraryRMSNorm(64, eps=1e-6, elementwise_affine=affine))
    compare(library, modules.RMSNorm, [torch.randn(2, 5, 64) * 2], dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("affine", [True, False])
def test_rms_norm_4d(dtype, affine):
    library = seeded(LibraryRMSNorm(32, eps=1e-6, elementwise_affine=affine))
    x = torch.randn(2, 3, 5, 32).transpose(1, 2)  # strided, as a head split leaves it
    compare(library, modules.RMSNorm4D, [x * 2], dtype)


def test_rms_norm_4d_refuses_other_ranks_and_widths():
    norm = modules.RMSNorm4D(LibraryRMSNorm(32, eps=1e-6))
    with pytest.raises(ValueError, match="need more than 3 values to unpack"):
        norm(torch.randn(2, 5, 32, dtype=torch.float16))
    with pytest.raises(AssertionError):
        norm(torch.randn(2, 1, 5, 16, dtype=torch.float16))


@pytest.mark.parametrize("num_channels, flip_sin_to_cos, downscale_freq_shift, scale", [
    (256, True, 0, 1),
    (64, False, 1, 1),
    (32, True, 1, 1000),
    (33, True, 0, 1),
    (7, False, 1, 1),
])
def test_timesteps(num_channels, flip_sin_to_cos, downscale_freq_shift, scale):
    library = LibraryTimesteps(num_channels, flip_sin_to_cos, downscale_freq_shift, scale)
    timesteps = torch.tensor([0.0, 1.0, 250.5, 999.0])
    result = modules.Timesteps(library)(timesteps)
    expected = library(timesteps)
    assert result.dtype == torch.float32 and result.shape == (4, num_channels)
    torch.testing.assert_close(result, expected, rtol=1e-6, atol=1e-6)


def test_timesteps_operator_arguments(monkeypatch):
    calls = []

    class Operator:
        def default(self, *args):
            calls.append(args)
            return torch.zeros(args[1], 2 * args[2])

    class Namespace:
        cuda_timestep_embedding = Operator()

    monkeypatch.setattr(modules, "quorvel_cuda", Namespace())
    timesteps = torch.tensor([3.0, 4.0])
    for num_channels in (16, 17):
        modules.Timesteps(LibraryTimesteps(num_channels, True, 1, 2))(timesteps)
    assert calls[0] == calls[1]
    args = calls[0]
    assert args[0] is timesteps and args[1:6] == (2, 8, 0, 8, torch.float32)
    assert args[6] == timesteps.device and args[7] is False
    assert args[8] == -torch.log(torch.tensor(10000.0, dtype=torch.float64)).item()
    assert args[9:] == (7, 2, True)


def test_timesteps_needs_a_one_dimensional_input():
    with pytest.raises(IndexError):
        modules.Timesteps(LibraryTimesteps(8, True, 0))(torch.tensor(5.0))
