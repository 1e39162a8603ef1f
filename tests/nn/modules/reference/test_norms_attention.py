"""RMSNorm4Comfy, RMSNorm4Comfy4D and optimize_attention_for_comfy against the host's RMS norm and attention."""

import pytest
import torch

from quorvel.nn import modules

from . import host_layers as host
from .helpers import DTYPES, Checked, assert_matches, position_table, seeded

HEAD_DIM = 32


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(2, 5, HEAD_DIM), (3, HEAD_DIM), (2, 2, 3, HEAD_DIM)])
def test_rms_norm_matches_the_host_norm(dtype, shape):
    norm = seeded(host.RMSNorm, HEAD_DIM).to(dtype)
    x = torch.randn(shape, dtype=dtype)
    checked = Checked(norm, x)
    assert_matches(modules.RMSNorm4Comfy(norm)(x), checked.reference, checked.twin)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", ["contiguous", "heads split from a projection"])
def test_rms_norm_4d_matches_the_host_norm(dtype, layout):
    norm = seeded(host.RMSNorm, HEAD_DIM).to(dtype)
    if layout == "contiguous":
        x = torch.randn(2, 3, 5, HEAD_DIM, dtype=dtype)
    else:
        x, _, _ = host.split_heads(torch.randn(2, 5, 3 * 3 * HEAD_DIM, dtype=dtype), 3)
    checked = Checked(norm, x)
    assert_matches(modules.RMSNorm4Comfy4D(norm)(x), checked.reference, checked.twin)


def test_rms_norm_4d_refuses_other_ranks():
    norm = seeded(host.RMSNorm, HEAD_DIM)
    with pytest.raises(ValueError):
        modules.RMSNorm4Comfy4D(norm)(torch.randn(5, 3, HEAD_DIM))


@pytest.mark.parametrize("cls", ["RMSNorm4Comfy", "RMSNorm4Comfy4D"])
def test_rms_norms_use_their_own_epsilon(cls):
    norm = seeded(host.RMSNorm, HEAD_DIM)
    norm.eps = 0.5  # a host epsilon of its own is not used
    x = torch.randn(2, 3, 4, HEAD_DIM) * 1e-3
    out = getattr(modules, cls)(norm)(x)
    expected = host.rms_norm(x.double(), norm.scale.double(), 1e-6)
    torch.testing.assert_close(out.double(), expected, rtol=1e-5, atol=1e-5)


def test_rms_norm_reads_the_host_scale_on_every_call():
    norm = seeded(host.RMSNorm, HEAD_DIM)
    replacement = modules.RMSNorm4Comfy(norm)
    x = torch.randn(3, HEAD_DIM)
    replacement(x)
    norm.scale = torch.nn.Parameter(torch.full((HEAD_DIM,), 2.0))
    torch.testing.assert_close(replacement(x), host.rms_norm(x, norm.scale).detach(), rtol=1e-5, atol=1e-5)


def query_key_value(batch, dtype, layout):
    if layout == "contiguous":
        return [torch.randn(batch, 2, 12, HEAD_DIM, dtype=dtype) for _ in range(3)]
    return host.split_heads(torch.randn(batch, 12, 3 * 2 * HEAD_DIM, dtype=dtype), 2)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("layout", ["contiguous", "heads split from a projection"])
def test_attention_matches_the_host_attention(dtype, batch, layout):
    q, k, v = query_key_value(batch, dtype, layout)
    pe = position_table(batch, 12)
    before = q.clone(), k.clone(), v.clone()
    reference = host.attention(q, k, v, pe)
    twin = host.attention(q.float(), k.float(), v.float(), pe)

    out = modules.optimize_attention_for_comfy(q, k, v, pe=pe)
    assert out.shape == (batch, 12, 2 * HEAD_DIM)
    assert_matches(out, reference, twin)
    for tensor, original in zip((q, k, v), before):
        assert torch.equal(tensor, original)
    assert torch.equal(modules.optimize_attention_for_comfy(q, k, v, pe), out)
