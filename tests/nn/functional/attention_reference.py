"""References and shared helpers for the rotary and attention operator tests."""

import torch

DTYPES = [torch.float16, torch.bfloat16]

# Both sides compute in fp32 and round once to the dtype; attention sums many terms.
TOLERANCES = {torch.float16: dict(atol=2e-3, rtol=2e-3), torch.bfloat16: dict(atol=1.6e-2, rtol=1.6e-2)}

# Flux splits its head dimension over three position axes; here a head of 16.
AXES_DIM = [4, 6, 6]
THETA = 10000


def assert_matches(actual, expected):
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    torch.testing.assert_close(actual.float(), expected.float(), **TOLERANCES[actual.dtype])


def heads(layout, count, batch, n_heads, length, head_dim, dtype):
    """``count`` tensors of (batch, heads, length, head_dim) in one of three layouts.

    "contiguous"; "transposed": dense views of (batch, length, heads, head_dim);
    "qkv": slices of one fused (batch, length, count, heads, head_dim) projection,
    whose batch and head axes cannot be walked as one axis when batch > 1.
    """
    shape = (batch, n_heads, length, head_dim)
    if layout == "contiguous":
        return [torch.randn(shape, dtype=dtype) for _ in range(count)]
    if layout == "transposed":
        return [torch.randn(batch, length, n_heads, head_dim, dtype=dtype).transpose(1, 2) for _ in range(count)]
    assert layout == "qkv"
    return list(torch.randn(batch, length, count, n_heads, head_dim, dtype=dtype).permute(2, 0, 3, 1, 4))


LAYOUTS = ["contiguous", "transposed", "qkv"]


def flux_ids(batch, length):
    """Position ids as Flux makes them: text tokens at 0, image tokens on a (row, column) grid."""
    text = torch.zeros(length // 3, 3)
    grid = torch.stack(torch.meshgrid(torch.arange(8), torch.arange(8), indexing="ij"), -1).reshape(-1, 2)
    image = torch.zeros(length - text.shape[0], 3)
    image[:, 1:] = grid.repeat(length // 64 + 1, 1)[: image.shape[0]].float()
    ids = torch.cat([text, image]).double()
    return torch.stack([ids + b for b in range(batch)])


def rope_table_0_30(ids, axes_dim=AXES_DIM, theta=THETA):
    """The rotation table of diffusers 0.30 (``EmbedND`` over ``rope``): (B, 1, M, D/2, 2, 2), float32."""

    def rope(pos, dim):
        scale = torch.arange(0, dim, 2, dtype=torch.float64) / dim
        omega = 1.0 / (theta**scale)
        batch_size, _ = pos.shape
        out = torch.einsum("...n,d->...nd", pos, omega)
        stacked = torch.stack([torch.cos(out), -torch.sin(out), torch.sin(out), torch.cos(out)], dim=-1)
        return stacked.view(batch_size, -1, dim // 2, 2, 2).float()

    emb = torch.cat([rope(ids[..., i], axes_dim[i]) for i in range(ids.shape[-1])], dim=-3)
    return emb.unsqueeze(1)


def apply_rope_reference(x, freqs_cis):
    """out_i = F[..., i, 0]·x0 + F[..., i, 1]·x1 for each pair (x0, x1), in fp32 (diffusers 0.30)."""
    pairs = x.float().reshape(*x.shape[:-1], -1, 1, 2)
    out = freqs_cis[..., 0] * pairs[..., 0] + freqs_cis[..., 1] * pairs[..., 1]
    return out.reshape(*x.shape).type_as(x)
