"""TimestepEmbedding and PixArtAlphaTextProjection against the diffusers classes they replace."""

import pytest
import torch
from diffusers.models.embeddings import PixArtAlphaTextProjection as SrcTextProjection
from diffusers.models.embeddings import TimestepEmbedding as SrcTimestepEmbedding

from quorvel.kernels.activations import ActivationType

from .helpers import BATCHES, DTYPES, assert_close_to_reference, half, inputs, run, seeded

IN, HIDDEN, OUT, COND = 16, 32, 24, 8


def timestep_embedding(**config):
    return seeded(lambda: SrcTimestepEmbedding(IN, HIDDEN, **config))


def text_projection(act_fn):
    return seeded(lambda: SrcTextProjection(IN, HIDDEN, OUT, act_fn=act_fn))


def check_against_library(replacement_class, source, tensors, dtype):
    reference_32 = run(source, tensors)
    library = half(source, dtype)
    reference_16 = run(library, tensors, dtype)
    actual = run(replacement_class(half(source, dtype)), tensors, dtype)
    assert_close_to_reference(actual, reference_16, reference_32)
    return actual


# (diffusers configuration, shapes of sample and condition per batch size B)
TIMESTEP_CASES = {
    "sd3": (dict(), lambda b: [(b, IN)]),
    "gelu-then-silu": (dict(act_fn="gelu", post_act_fn="silu", out_dim=OUT), lambda b: [(b, IN)]),
    "condition": (dict(cond_proj_dim=COND), lambda b: [(b, IN), (b, COND)]),
    "condition-3d": (dict(cond_proj_dim=COND, post_act_fn="silu"), lambda b: [(b, 3, IN), (b, 3, COND)]),
}


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", list(TIMESTEP_CASES))
def test_timestep_embedding_matches_the_library(joinery, case, dtype, batch):
    config, shapes = TIMESTEP_CASES[case]
    check_against_library(joinery.TimestepEmbedding, timestep_embedding(**config), inputs(*shapes(batch)), dtype)


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("leave_out", ["act", "post_act", "both"])
def test_timestep_embedding_skips_an_activation_left_out(joinery, leave_out, dtype, batch):
    source = timestep_embedding(post_act_fn="silu")
    for name in ("act", "post_act") if leave_out == "both" else (leave_out,):
        setattr(source, name, None)
    replacement = joinery.TimestepEmbedding(half(source, dtype))
    assert replacement.act_method is (ActivationType.IDENTITY if leave_out != "post_act" else ActivationType.SILU)
    assert replacement.post_act_method is (ActivationType.IDENTITY if leave_out != "act" else ActivationType.SILU)
    check_against_library(joinery.TimestepEmbedding, source, inputs((batch, IN)), dtype)


@pytest.mark.parametrize(
    "act_fn, post_act_fn, act_method, post_act_method",
    [
        ("silu", None, ActivationType.SILU, ActivationType.IDENTITY),
        ("swish", "gelu", ActivationType.SILU, ActivationType.GELU),
        ("gelu", "silu", ActivationType.GELU, ActivationType.SILU),
    ],
)
def test_timestep_embedding_activation_members(joinery, act_fn, post_act_fn, act_method, post_act_method):
    source = timestep_embedding(act_fn=act_fn, post_act_fn=post_act_fn)
    replacement = joinery.TimestepEmbedding(source)
    assert replacement.act_method is act_method and replacement.post_act_method is post_act_method
    assert "act_method" in vars(replacement) and not hasattr(source, "act_method")
    # Fixed at construction: a later change of the wrapped module's activation is not followed.
    source.act = torch.nn.GELU(approximate="tanh")
    assert replacement.act_method is act_method


@pytest.mark.parametrize("config, printed", [(dict(act_fn="mish"), "Mish()"),
                                             (dict(post_act_fn="relu"), "ReLU()")])
def test_timestep_embedding_refuses_an_activation_it_cannot_fuse(joinery, config, printed):
    with pytest.raises(KeyError) as excinfo:
        joinery.TimestepEmbedding(timestep_embedding(**config))
    assert excinfo.value.args == (printed,)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "sample_shape, condition_shape",
    [((1, IN), (2, COND)), ((2, IN), (COND,)), ((2, 1, IN), (2, 3, COND))],
)
def test_timestep_embedding_broadcasts_sample_and_condition(joinery, op_calls, sample_shape, condition_shape, dtype):
    source = timestep_embedding(cond_proj_dim=COND)
    check_against_library(joinery.TimestepEmbedding, source, inputs(sample_shape, condition_shape), dtype)
    assert [name for name, _, _ in op_calls] == ["fuse_linear_mul_residual", "act_matmul_and_act",
                                                 "act_matmul_and_act"]
    assert op_calls[0][1][4] is None


def test_timestep_embedding_adds_a_same_shaped_sample_inside_the_projection(joinery, op_calls):
    source = half(timestep_embedding(cond_proj_dim=COND), torch.bfloat16)
    sample, condition = [t.bfloat16() for t in inputs((2, IN), (2, COND))]
    run(joinery.TimestepEmbedding(source), [sample, condition])
    name, args, kwargs = op_calls[0]
    assert name == "fuse_linear_mul_residual"
    assert args[0] is condition and args[1] is source.cond_proj.weight and args[2] is None
    assert args[3] is None and args[4] is sample and kwargs == {}


def test_timestep_embedding_without_condition_never_reads_cond_proj(joinery, op_calls):
    source = half(timestep_embedding(), torch.float16)
    del source.cond_proj
    run(joinery.TimestepEmbedding(source), inputs((2, IN)), torch.float16)
    assert [(name, kwargs) for name, _, kwargs in op_calls] == [
        ("act_matmul_and_act", {"post_act_method": ActivationType.SILU}),
        ("act_matmul_and_act", {"post_act_method": ActivationType.IDENTITY}),
    ]


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("caption_shape", [(IN,), (5, IN)])
@pytest.mark.parametrize("act_fn", ["gelu_tanh", "silu", "silu_fp32"])
def test_text_projection_matches_the_library(joinery, act_fn, caption_shape, dtype, batch):
    check_against_library(joinery.PixArtAlphaTextProjection, text_projection(act_fn),
                          inputs((batch, *caption_shape)), dtype)


@pytest.mark.parametrize("act_fn, member", [("gelu_tanh", ActivationType.GELU_TANH), ("silu", ActivationType.SILU),
                                            ("silu_fp32", ActivationType.SILU)])
def test_text_projection_falls_back_to_silu_for_an_activation_missing_from_the_table(joinery, act_fn, member):
    assert joinery.PixArtAlphaTextProjection(text_projection(act_fn)).act_method is member


def test_text_projection_catches_only_the_missing_entry(joinery):
    source = text_projection("silu")
    del source.act_1
    with pytest.raises(AttributeError, match="act_1"):
        joinery.PixArtAlphaTextProjection(source)


def test_text_projection_runs_its_second_layer_as_a_module(joinery, op_calls):
    source = half(text_projection("silu"), torch.bfloat16)
    seen = []
    source.linear_2.register_forward_hook(lambda module, args, output: seen.append(args[0].shape))
    run(joinery.PixArtAlphaTextProjection(source), inputs((2, IN)), torch.bfloat16)
    assert [name for name, _, _ in op_calls] == ["act_matmul_and_act"] and seen == [torch.Size([2, HIDDEN])]
