"""Helpers of the replacement-module tests: seeded library modules, the
float32 reference and the tolerance taken from the library module itself."""

import copy

import torch
from diffusers.models.activations import GELU as LibraryGELU
from diffusers.models.embeddings import Timesteps as LibraryTimesteps
from diffusers.models.normalization import AdaLayerNormZero as LibraryAdaLayerNormZero
from diffusers.models.normalization import AdaLayerNormZeroSingle as LibraryAdaLayerNormZeroSingle
from diffusers.models.normalization import RMSNorm as LibraryRMSNorm
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as LibrarySingleBlock
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as LibraryBlock

from quorvel.nn import modules

DTYPES = [torch.float16, torch.bfloat16]


def seeded(module, scale=0.3):
    """Gives every parameter seeded random values (norm weights around one),
    so that no weight is left at a neutral initial value."""
    with torch.no_grad():
        for name, parameter in module.named_parameters():
            values = torch.randn_like(parameter) * scale
            parameter.copy_(values + 1 if "norm" in name and name.endswith("weight") else values)
    return module


def cast(values, dtype):
    """Floating-point tensors in `dtype`; a dtype argument becomes `dtype` too."""
    if isinstance(values, torch.dtype):
        return dtype
    if isinstance(values, torch.Tensor):
        return values.to(dtype) if values.is_floating_point() else values
    if isinstance(values, (tuple, list)):
        return type(values)(cast(value, dtype) for value in values)
    return values


def copy_in(module, dtype):
    return copy.deepcopy(module).to(dtype)


# The library classes and their replacements, as a model transformation maps them.
CLASS_MAP = {
    LibraryGELU: modules.GELU,
    torch.nn.LayerNorm: modules.LayerNorm,
    LibraryRMSNorm: modules.RMSNorm4D,
    LibraryTimesteps: modules.Timesteps,
    LibraryAdaLayerNormZero: modules.AdaLayerNormZero,
    LibraryAdaLayerNormZeroSingle: modules.AdaLayerNormZeroSingle,
    LibraryBlock: modules.FluxTransformerBlock,
    LibrarySingleBlock: modules.FluxSingleTransformerBlock,
}


def transform(module, class_map=CLASS_MAP):
    """Replaces `module` and every library layer below it by its replacement,
    innermost first, each built from the library layer alone."""
    for name, child in list(module.named_children()):
        setattr(module, name, transform(child, class_map))
    replacement = class_map.get(type(module))
    return replacement(module) if replacement else module


def relative_error(actual, expected):
    actual, expected = actual.double(), expected.double()
    return ((actual - expected).norm() / expected.norm()).item()


def assert_like_library(actual, reference32, library16, factor=2.0):
    """`actual` is as close to the float32 result as the library module run in
    `actual`'s dtype (`library16`), within `factor` (and one rounding)."""
    assert actual.dtype == library16.dtype and actual.shape == reference32.shape
    allowed = factor * relative_error(library16, reference32) + torch.finfo(actual.dtype).eps
    error = relative_error(actual, reference32)
    assert error <= allowed, f"relative error {error:.2e} above {allowed:.2e}"


def compare(library_module, make_replacement, inputs, dtype, factor=2.0):
    """Runs the library module in float32 and in `dtype`, and the replacement
    built by `make_replacement` from a `dtype` copy; every output is checked."""
    reference32 = library_module.float()(*cast(inputs, torch.float32))
    library16 = copy_in(library_module, dtype)(*cast(inputs, dtype))
    actual = make_replacement(copy_in(library_module, dtype))(*cast(inputs, dtype))
    pairs = zip(actual, reference32, library16) if isinstance(actual, tuple) else [(actual, reference32, library16)]
    for actual_part, reference_part, library_part in pairs:
        assert_like_library(actual_part, reference_part.float(), library_part, factor)
    return actual
