"""TimestepEmbedder and VectorEmbedder against the host's embedders."""

import math
import types

import pytest
import torch
from torch import nn

from quorvel.quantization import ingot

from . import host_layers as host
from .helpers import BATCHES, DTYPES, HostRun, quantized

HIDDEN = 32
# Timesteps spread over the sampler's range, one per batch entry.
TIMESTEPS = torch.tensor([999.0, 3.5])


def embed_timesteps(module, t):
    """The host model asks for its own dtype."""
    return module(t, module.mlp[2].weight.dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("frequency_embedding_size", [32, 33])
def test_timestep_embedder_matches_the_host(replace, dtype, batch, frequency_embedding_size):
    embedder = host.TimestepEmbedder(HIDDEN, frequency_embedding_size)
    t = TIMESTEPS[-batch:]
    run = HostRun(embedder, embed_timesteps, (t,), dtype, replace).assert_close()
    assert run.actual.shape == (batch, HIDDEN)


def test_timestep_embedder_asks_the_operator_for_the_sinusoids(joinery, monkeypatch, calls):
    """The custom operator's twelve arguments; an odd size gets the host's zero column after them."""
    received = []
    real = joinery.quorvel_cuda.cuda_timestep_embedding.default

    def spy(*args):
        received.append(args)
        return real(*args)

    monkeypatch.setattr(joinery, "quorvel_cuda",
                        types.SimpleNamespace(cuda_timestep_embedding=types.SimpleNamespace(default=spy)))
    calls.watch("act_matmul_and_act")
    embedder = host.TimestepEmbedder(HIDDEN, frequency_embedding_size=33).to(torch.bfloat16)
    t = TIMESTEPS.clone()
    joinery.TimestepEmbedder(embedder)(t, torch.bfloat16, ignored="anything")
    assert received == [(t, 2, 16, 0, 16, torch.float32, t.device, False, -math.log(10000), 16, 1, True)]
    frequencies = calls[0][1][0]
    assert frequencies.dtype == torch.bfloat16 and frequencies.shape == (2, 33)
    torch.testing.assert_close(frequencies, host.timestep_embedding(t, 33).to(torch.bfloat16))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
def test_vector_embedder_matches_the_host(replace, dtype, batch):
    embedder = host.VectorEmbedder(24, HIDDEN)
    HostRun(embedder, lambda module, y: module(y), (torch.randn(batch, 24),), dtype, replace).assert_close()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("make, call, inputs", [
    (lambda: host.TimestepEmbedder(HIDDEN, 32), embed_timesteps, (TIMESTEPS,)),
    (lambda: host.VectorEmbedder(24, HIDDEN), lambda module, y: module(y), (torch.linspace(-2, 2, 48).reshape(2, 24),)),
])
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(True, True), (False, False)])
def test_embedders_run_an_fp8_first_layer_on_the_fp8_operator(replace, fp8_device, calls, dtype, make, call, inputs,
                                                               act_per_tensor, weight_per_tensor):
    calls.watch("act_matmul_and_act")
    calls.watch("quant_fp8_act_matmul_and_act")
    run = HostRun(make(), call, inputs, dtype, replace,
                  prepare=lambda module: quantized(module, ["mlp.0"], ingot, act_per_tensor, weight_per_tensor))
    assert calls.names() == ["quant_fp8_act_matmul_and_act"]
    run.assert_close()


def test_embedders_fuse_silu_whatever_their_middle_layer(joinery):
    embedder = host.VectorEmbedder(24, HIDDEN).to(torch.float16)
    embedder.mlp[1] = nn.Tanh()
    y = torch.randn(2, 24, dtype=torch.float16)
    with torch.no_grad():
        expected = embedder.mlp[2](torch.nn.functional.silu(embedder.mlp[0](y)))
        torch.testing.assert_close(joinery.VectorEmbedder(embedder)(y), expected, rtol=4e-3, atol=4e-3)
