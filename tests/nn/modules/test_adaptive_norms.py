"""AdaLayerNormZero and AdaLayerNormZeroSingle against the library norms:
the modulation of each batch entry from its own conditioning row, the fused
and the unfused norm."""

import pytest
import torch
from diffusers.models.normalization import AdaLayerNormZero as LibraryAdaLayerNormZero
from diffusers.models.normalization import AdaLayerNormZeroSingle as LibraryAdaLayerNormZeroSingle

from quorvel.nn import modules

from .helpers import DTYPES, compare, seeded, transform

D = 64


def norm_variants():
    """The norm sub-layer: as the library builds it, replaced, or of another class."""
    return {
        "library": lambda norm: norm,
        "replaced": modules.LayerNorm,
        "affine": lambda norm: seeded(torch.nn.LayerNorm(D, eps=1e-6)),
        "rms": lambda norm: seeded(torch.nn.RMSNorm(D, eps=1e-6)),
    }


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch, conditioning_batch", [(1, 1), (2, 2), (2, 1)])
@pytest.mark.parametrize("norm", ["library", "replaced", "affine", "rms"])
@pytest.mark.parametrize("library_class, parts", [
    (LibraryAdaLayerNormZero, 5),
    (LibraryAdaLayerNormZeroSingle, 2),
])
def test_matches_the_library_norm(dtype, batch, conditioning_batch, norm, library_class, parts):
    library = seeded(library_class(D))
    library.norm = norm_variants()[norm](library.norm)
    x = torch.randn(batch, 6, D) * 2 + 0.5
    emb = torch.randn(conditioning_batch, D) * 2  # a different row for each entry
    result = compare(library, getattr(modules, library_class.__name__),
                     [x, None, None, None, emb] if parts == 5 else [x, emb], dtype)
    assert len(result) == parts and result[0].shape == x.shape
    assert all(part.shape == (conditioning_batch, D) for part in result[1:])


def test_each_batch_entry_is_modulated_by_its_own_row():
    library = seeded(LibraryAdaLayerNormZeroSingle(D)).to(torch.bfloat16)
    replacement = modules.AdaLayerNormZeroSingle(library)
    x = torch.randn(2, 6, D, dtype=torch.bfloat16)
    emb = torch.randn(2, D, dtype=torch.bfloat16)
    together, _ = replacement(x, emb)
    for entry in range(2):
        alone, _ = replacement(x[entry:entry + 1], emb[entry:entry + 1])
        torch.testing.assert_close(together[entry:entry + 1], alone)


@pytest.mark.parametrize("dtype", DTYPES)
def test_embedding_sub_module_takes_timestep_and_class_labels(dtype):
    library = seeded(LibraryAdaLayerNormZero(D, num_embeddings=10))
    x = torch.randn(2, 6, D)
    timestep = torch.tensor([3.0, 700.0])
    class_labels = torch.tensor([1, 7])
    ignored = torch.randn(2, D)
    compare(library, lambda module: modules.AdaLayerNormZero(transform(module)),
            [x, timestep, class_labels, dtype, ignored], dtype)


def test_returned_parts_are_the_chunks_in_order():
    library = seeded(LibraryAdaLayerNormZero(D)).to(torch.float16)
    emb = torch.randn(2, D, dtype=torch.float16)
    _, *parts = modules.AdaLayerNormZero(library)(torch.randn(2, 3, D, dtype=torch.float16), emb=emb)
    chunks = library.linear(library.silu(emb)).chunk(6, dim=1)
    for part, chunk in zip(parts, (chunks[2], chunks[3], chunks[4], chunks[5])):
        torch.testing.assert_close(part, chunk)


def test_a_layer_norm_is_fused_and_not_called(monkeypatch):
    calls = []
    library = seeded(LibraryAdaLayerNormZeroSingle(D)).to(torch.float16)
    layer_norm_forward = torch.nn.LayerNorm.forward
    monkeypatch.setattr(torch.nn.LayerNorm, "forward",
                        lambda *args: calls.append("norm called") or layer_norm_forward(*args))
    original = modules.fuse_layer_norm_broadcast_add_mul_residual
    monkeypatch.setattr(modules, "fuse_layer_norm_broadcast_add_mul_residual",
                        lambda *args: calls.append(args[5:]) or original(*args))
    modules.AdaLayerNormZeroSingle(library)(torch.randn(2, 3, D, dtype=torch.float16),
                                            torch.randn(2, D, dtype=torch.float16))
    (one, scale, shift), = calls
    assert one == 1 and scale.shape == shift.shape == (2, 1, D)


@pytest.mark.parametrize("library_class, width", [(LibraryAdaLayerNormZero, 5), (LibraryAdaLayerNormZeroSingle, 2)])
def test_a_projection_of_too_few_parts_is_an_unpack_error(library_class, width):
    library = library_class(D)
    library.linear = torch.nn.Linear(D, width)
    expected = 6 if library_class is LibraryAdaLayerNormZero else 3
    with pytest.raises(ValueError, match=f"need more than {expected - 1} values to unpack"):
        getattr(modules, library_class.__name__)(library)(torch.randn(1, 2, D), emb=torch.randn(1, D))
