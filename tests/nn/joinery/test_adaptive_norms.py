"""AdaLayerNormContinuous and SD35AdaLayerNormZeroX against the diffusers classes they replace."""

import pytest
import torch
from diffusers.models.normalization import AdaLayerNormContinuous as SrcContinuous
from diffusers.models.normalization import RMSNorm
from diffusers.models.normalization import SD35AdaLayerNormZeroX as SrcZeroX

from quorvel.kernels.activations import ActivationType
from quorvel.nn import modules

from .helpers import (BATCHES, DTYPES, assert_all_close_to_reference, assert_close_to_reference, half, inputs, run,
                      seeded)

D, COND, TOKENS = 32, 24, 6

CONTINUOUS = {
    # The context norm of the last joint block and the output norm of the transformer.
    "sd3": dict(elementwise_affine=False, eps=1e-6),
    "affine": dict(elementwise_affine=True, bias=True),
    "rms-norm": dict(norm_type="rms_norm", eps=1e-6),
}


def continuous(case):
    return seeded(lambda: SrcContinuous(D, COND, **CONTINUOUS[case]))


def zero_x():
    return seeded(lambda: SrcZeroX(D))


def fused_norm_calls(op_calls):
    return [(args, kwargs) for name, args, kwargs in op_calls if name == "fuse_layer_norm_broadcast_add_mul_residual"]


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", list(CONTINUOUS))
def test_continuous_matches_the_library(joinery, op_calls, case, dtype, batch):
    source = continuous(case)
    tensors = inputs((batch, TOKENS, D), (batch, COND))
    reference_32 = run(source, tensors)
    reference_16 = run(half(source, dtype), tensors, dtype)
    actual = run(joinery.AdaLayerNormContinuous(half(source, dtype)), tensors, dtype)
    assert_close_to_reference(actual, reference_16, reference_32)
    assert [name for name, _, _ in op_calls if name != "fuse_layer_norm_broadcast_add_mul_residual"] == [
        "act_matmul_and_act"]
    assert op_calls[0][2] == {"pre_act_method": ActivationType.SILU}
    assert len(fused_norm_calls(op_calls)) == (0 if case == "rms-norm" else 1)


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_continuous_brings_a_float32_conditioning_to_the_input_dtype(joinery, op_calls, dtype, batch):
    source = continuous("sd3")
    x, conditioning = inputs((batch, TOKENS, D), (batch, COND))
    reference_32 = run(source, [x, conditioning])
    library = half(source, dtype)
    reference_16 = run(library, [x.to(dtype), conditioning])
    actual = run(joinery.AdaLayerNormContinuous(library), [x.to(dtype), conditioning])
    assert_close_to_reference(actual, reference_16, reference_32)
    assert op_calls[0][0] == "act_matmul_and_act" and op_calls[0][1][0].dtype == dtype


def test_continuous_passes_the_modulation_rows_as_views(joinery, op_calls):
    source = half(continuous("sd3"), torch.bfloat16)
    run(joinery.AdaLayerNormContinuous(source), inputs((2, TOKENS, D), (2, COND)), torch.bfloat16)
    (args, kwargs), = fused_norm_calls(op_calls)
    norm = source.norm
    assert args[1:6] == (norm.normalized_shape, None, None, norm.eps, 1) and kwargs == {}
    emb = op_calls[0][1][0]
    scale, shift = args[6], args[7]
    assert scale.shape == shift.shape == (2, 1, D)
    # The first half of the projection's columns is the scale, the second the shift, without a copy.
    assert shift.data_ptr() - scale.data_ptr() == D * scale.element_size()
    assert emb.shape == (2, COND)


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("norm", ["layer-norm", "replaced-layer-norm", "rms-norm"])
def test_zero_x_matches_the_library(joinery, op_calls, norm, dtype, batch):
    source = zero_x()
    if norm == "rms-norm":
        source.norm = RMSNorm(D, eps=1e-6, elementwise_affine=False)
    tensors = inputs((batch, TOKENS, D), (batch, D))
    reference_32 = run(source, tensors[:1], emb=tensors[1])
    library = half(source, dtype)
    reference_16 = run(library, tensors[:1], dtype, emb=tensors[1].to(dtype))
    if norm == "replaced-layer-norm":
        library.norm = modules.LayerNorm(library.norm)
    actual = run(joinery.SD35AdaLayerNormZeroX(library), tensors[:1], dtype, emb=tensors[1].to(dtype))
    assert len(actual) == 7
    assert_all_close_to_reference(actual, reference_16, reference_32)
    calls = fused_norm_calls(op_calls)
    assert len(calls) == (0 if norm == "rms-norm" else 1)
    if calls:
        (args, kwargs), = calls
        assert len(args) == 8 and args[5] == 1 and kwargs == {"return_norm": True}


def test_zero_x_without_emb_fails_in_silu(joinery):
    with pytest.raises(TypeError):
        joinery.SD35AdaLayerNormZeroX(zero_x())(torch.randn(1, TOKENS, D))


def test_zero_x_needs_nine_rows(joinery):
    source = zero_x()
    source.linear = torch.nn.Linear(D, 2 * D)
    with pytest.raises(ValueError, match="^need more than 8 values to unpack$"):
        joinery.SD35AdaLayerNormZeroX(source)(torch.randn(1, TOKENS, D), emb=torch.randn(1, D))
