"""The fused norm operators of quorvel.nn.functional and the shared scale-and-residual epilogue."""

import subprocess
import sys
import textwrap

import pytest
import torch
import torch.nn.functional as F

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.scale_residual import _quorvel_fuse_mul_bias_scale_residual_2d_or_3d
from quorvel.nn import functional

from .norm_reference import DTYPES, assert_matches, layer_norm, modulated_layer_norm, rms_norm
from .helpers import exact

N = 24  # a row length that is not a power of two, so the masked lanes matter


def randn(*shape, dtype=torch.float16):
    return torch.randn(*shape, dtype=dtype)


# skip_layer_norm

SKIP_CASES = {
    "plain": dict(),
    "weight": dict(weight=True),
    "weight_bias": dict(weight=True, bias=True),
    "residual": dict(weight=True, residual=True),
    "residual_returned": dict(weight=True, bias=True, residual=True, return_residual=True),
    "out": dict(bias=True, out=True),
    "residual_returned_out": dict(residual=True, return_residual=True, out=True),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("rms", [False, True], ids=["layer", "rms"])
@pytest.mark.parametrize("case", SKIP_CASES.values(), ids=SKIP_CASES.keys())
def test_skip_layer_norm_matches_torch(dtype, rms, case):
    x = randn(2, 3, N, dtype=dtype)
    weight = randn(N, dtype=dtype) if case.get("weight") else None
    bias = randn(N, dtype=dtype) if case.get("bias") else None
    residual = randn(2, 3, N, dtype=dtype) if case.get("residual") else None
    residual_before = None if residual is None else residual.clone()
    out = torch.empty(6, N, dtype=dtype) if case.get("out") else None
    return_residual = case.get("return_residual", False)

    result = functional.skip_layer_norm(x, N, weight, bias, 0.1, residual, return_residual, rms, out)

    h = x.float() if residual is None else x.float() + residual.float()
    expected = (rms_norm if rms else layer_norm)(h, N, weight, bias, 0.1)
    y, new_residual = result if return_residual else (result, None)
    assert y.shape == x.shape
    assert_matches(y, expected)
    if out is not None:
        assert y.data_ptr() == out.data_ptr()
        assert_matches(out.view(x.shape), expected)
    if new_residual is not None:
        assert new_residual.shape == x.shape
        assert_matches(new_residual, h)
        torch.testing.assert_close(residual, residual_before, rtol=0, atol=0)


def test_skip_layer_norm_returns_input_as_residual_when_none_is_given(record):
    x = randn(4, N)
    y, new_residual = functional.skip_layer_norm(x, N, return_residual=True)
    assert new_residual is x
    assert_matches(y, layer_norm(x, N))


@pytest.mark.parametrize("normalized_shape", [N, [N], (N,), torch.Size([N])], ids=["int", "list", "tuple", "size"])
def test_skip_layer_norm_normalized_shape_forms(normalized_shape):
    x = randn(2, 3, N)
    assert_matches(functional.skip_layer_norm(x, normalized_shape), layer_norm(x, N))


@pytest.mark.parametrize("normalized_shape", [3 * N, [3, N]], ids=["int", "list"])
def test_skip_layer_norm_over_two_trailing_dimensions(normalized_shape):
    x = randn(2, 3, N)
    assert_matches(functional.skip_layer_norm(x, normalized_shape), layer_norm(x, 3 * N))


def test_skip_layer_norm_non_contiguous_input():
    x = randn(N, 2, 5).transpose(0, 2)
    assert not x.is_contiguous()
    assert_matches(functional.skip_layer_norm(x, N, rms_norm=True), rms_norm(x, N))


def test_skip_layer_norm_launch_flags(record):
    kernel = record("_quorvel_triton_rms_norm_fwd")
    x, residual = randn(5, N), randn(5, N)
    functional.skip_layer_norm(x, N, None, randn(N), 0, residual, 1, "yes")
    (grid, args, meta), = kernel.launches
    assert grid == (5,)
    assert len(args) == 16 and args[2] is None and args[-1] == 0.0 and type(args[-1]) is float
    assert list(meta) == ["HAS_WEIGHT", "HAS_BIAS", "HAS_RESIDUAL", "RETURN_RESIDUAL", "BLOCK_SIZE", "num_warps"]
    assert meta["HAS_WEIGHT"] is False and meta["HAS_BIAS"] is True and meta["HAS_RESIDUAL"] is True
    assert meta["RETURN_RESIDUAL"] == 1 and type(meta["RETURN_RESIDUAL"]) is int


# triton_rms_norm_4d

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("affine", ["none", "weight", "weight_bias"])
def test_rms_norm_4d_non_contiguous_matches_torch(dtype, affine):
    x = randn(2, 3, 4, N, dtype=dtype).transpose(1, 2)
    weight = randn(N, dtype=dtype) if affine != "none" else None
    bias = randn(N, dtype=dtype) if affine == "weight_bias" else None
    y = functional.triton_rms_norm_4d(x, N, weight, bias, 0.1)
    assert y.shape == x.shape and y.is_contiguous()
    assert_matches(y, rms_norm(x, N, weight, bias, 0.1))


def test_rms_norm_4d_writes_into_out():
    x = randn(2, 2, 3, N)
    out = torch.zeros(2, 3, 2, N, dtype=torch.float16).transpose(1, 2)
    assert functional.triton_rms_norm_4d(x, N, out=out) is out
    assert_matches(out, rms_norm(x, N))


@pytest.mark.parametrize("normalized_shape", [N, [N], (N,), torch.Size([N]), (1, N)])
def test_rms_norm_4d_normalized_shape_forms(normalized_shape):
    x = randn(2, 3, 1, N)
    assert_matches(functional.triton_rms_norm_4d(x, normalized_shape), rms_norm(x, N))


# fuse_layer_norm_broadcast_add_mul_residual

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(5, N), (2, 5, N)], ids=["2d", "3d"])
@pytest.mark.parametrize("affine", ["none", "weight_bias"])
def test_modulated_layer_norm_matches_torch(dtype, shape, affine):
    x = randn(*shape, dtype=dtype)
    batch = 1 if len(shape) == 2 else shape[0]
    weight = randn(N, dtype=dtype) if affine != "none" else None
    bias = randn(N, dtype=dtype) if affine != "none" else None
    scale, shift = randn(batch, 1, N, dtype=dtype), randn(batch, 1, N, dtype=dtype)

    # What every caller passes: 1, the modulation scale, the modulation shift.
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, weight, bias, 1e-6, 1, scale, shift)

    rows = F.layer_norm(x.float(), (N,), None if weight is None else weight.float(),
                        None if bias is None else bias.float(), 1e-6)
    expected = rows.view(batch, -1, N) * (1 + scale.float()) + shift.float()
    assert y.shape == x.shape
    assert_matches(y, expected.view(shape))


@pytest.mark.parametrize("shift", [0.5, 0.0, -2])
def test_modulated_layer_norm_shift_adds_to_scale(shift):
    x, scale, residual = randn(2, 3, N), randn(2, 1, N), randn(2, 1, N)
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, None, None, 1e-5, shift, scale, residual)
    assert_matches(y, modulated_layer_norm(x, N, None, None, 1e-5, shift, scale, residual))


def test_modulated_layer_norm_return_norm_and_out():
    x, weight, scale, residual = randn(2, 3, N), randn(N), randn(2, N), randn(2, 1, N)
    out = torch.empty(6 * N, dtype=torch.float16)
    y, norm = functional.fuse_layer_norm_broadcast_add_mul_residual(x, [N], weight, None, 1e-5, 1, scale,
                                                                    residual, out, 1)
    assert y.data_ptr() == out.data_ptr() and y.shape == norm.shape == x.shape
    assert_matches(norm, layer_norm(x, N, weight))
    assert_matches(y, modulated_layer_norm(x, N, weight, None, 1e-5, 1.0, scale[:, None], residual))
    single = functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, weight, None, 1e-5, 1.0, scale, residual)
    torch.testing.assert_close(single, y, rtol=0, atol=0)


def test_modulated_layer_norm_whole_batch_as_one_row():
    x, scale, residual = randn(2, 3, N), randn(2, 1, 3 * N), randn(2, 1, 3 * N)
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(x, [3, N], None, None, 1e-5, 1, scale, residual)
    expected = layer_norm(x, 3 * N).view(2, 1, 3 * N) * (1 + scale.float()) + residual.float()
    assert_matches(y, expected.view(x.shape))


# Left at their defaults, scale and residual drop out: n · (shift + scale) + residual.
@pytest.mark.parametrize("given", ["neither", "scale", "residual"])
def test_modulated_layer_norm_without_scale_or_residual(given):
    x = randn(2, 3, N)
    scale = randn(2, 1, N) if given == "scale" else None
    residual = randn(2, 1, N) if given == "residual" else None
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, shift=1.5, scale=scale, residual=residual)
    assert_matches(y, modulated_layer_norm(x, N, None, None, 1e-5, 1.5, scale, residual))


def test_modulated_layer_norm_runs_with_its_defaults():
    # shift 0.0, no scale, no residual: n · 0
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(randn(4, N), N)
    assert torch.count_nonzero(y) == 0


def test_modulated_layer_norm_launch_without_scale_or_residual(record):
    kernel = record("_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel")
    functional.fuse_layer_norm_broadcast_add_mul_residual(randn(2, 3, N), N, return_norm=1)
    (grid, args, meta), = kernel.launches
    assert grid == (3, 2) and len(args) == 21
    assert args[5] is None and args[6] is None and args[17:19] == (0, 0)
    assert list(meta) == ["HAS_WEIGHT", "HAS_BIAS", "RETURN_NORM", "BLOCK_SIZE", "num_warps"]
    assert meta["RETURN_NORM"] == 1 and type(meta["RETURN_NORM"]) is int


# fuse_scale_residual

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("scale_shape", [(2, 1, N), (2, N)])
def test_scale_residual_3d(dtype, scale_shape):
    x, scale, residual = randn(2, 5, N, dtype=dtype), randn(*scale_shape, dtype=dtype), randn(2, 5, N, dtype=dtype)
    out = functional.fuse_scale_residual(x, scale, residual)
    assert out.shape == x.shape and out.dtype == dtype
    assert_matches(out, x.float() * scale.float().view(2, 1, N) + residual.float())


def test_scale_residual_2d_broadcasts_one_scale():
    x, scale, residual = randn(5, N), randn(N), randn(5, N)
    assert_matches(functional.fuse_scale_residual(x, scale, residual), x.float() * scale.float() + residual.float())


def test_scale_residual_non_contiguous_x_and_first_scale_row():
    x = randn(2, N, 5).transpose(1, 2)
    scale, residual = randn(2, 5, N), randn(2, 5, N)
    out = functional.fuse_scale_residual(x, scale, residual)
    assert out.is_contiguous()
    assert_matches(out, x.float() * scale[:, :1].float() + residual.float())


# Batch strides come from the views the kernel addresses, not from the shapes the caller gave.
@pytest.mark.parametrize("scale_form", ["flat", "batch_by_n"])
@pytest.mark.parametrize("residual_form", ["rows", "batched"])
def test_scale_residual_batch_strides_from_views(scale_form, residual_form):
    x, scale, residual = randn(2, 5, N), randn(2, 1, N), randn(2, 5, N)
    given_scale = scale.reshape(2 * N) if scale_form == "flat" else scale.reshape(2, N)
    given_residual = residual.reshape(10, N) if residual_form == "rows" else residual
    out = functional.fuse_scale_residual(x, given_scale, given_residual)
    assert_matches(out, x.float() * scale.float() + residual.float())


def test_scale_residual_launch_layout(record):
    kernel = record("_quorvel_fuse_mul_bias_scale_residual_2d_or_3d")
    functional.fuse_scale_residual(randn(2, 3, N), randn(2 * N), randn(6, N))
    (grid, args, meta), = kernel.launches
    assert grid == (3, 2) and len(args) == 20 and args[1:4] == (None, None, None)
    assert args[7:11] == (N, 0, N, 1)  # N, activation-scale batch stride, scale strides of the (2, 1, N) view
    assert args[14] == 3 * N  # residual batch stride of the (2, 3, N) view
    assert meta == dict(HAS_BIAS=False, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=32, num_warps=4,
                        ACTIVATION_METHOD=ActivationType.IDENTITY)


# The row-kernel launch rule, for every operator

ROW_LAUNCHES = {
    "skip_layer_norm": ("_quorvel_triton_layer_norm_fwd", lambda n: functional.skip_layer_norm(randn(2, n), n)),
    "skip_rms_norm": ("_quorvel_triton_rms_norm_fwd",
                      lambda n: functional.skip_layer_norm(randn(2, n), n, rms_norm=True)),
    "rms_norm_4d": ("_quorvel_triton_rms_norm_4d_kernel",
                    lambda n: functional.triton_rms_norm_4d(randn(1, 1, 2, n), n)),
    "modulated": ("_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel",
                  lambda n: functional.fuse_layer_norm_broadcast_add_mul_residual(
                      randn(2, n), n, None, None, 1e-5, 1, randn(1, 1, n), randn(1, 1, n))),
    "scale_residual": ("_quorvel_fuse_mul_bias_scale_residual_2d_or_3d",
                       lambda n: functional.fuse_scale_residual(randn(2, n), randn(n), randn(2, n))),
}


@pytest.mark.parametrize("n, block_size, num_warps", [(1000, 1024, 4), (1025, 2048, 8), (2048, 2048, 8),
                                                      (2049, 4096, 16)])
@pytest.mark.parametrize("operator", ROW_LAUNCHES.values(), ids=ROW_LAUNCHES.keys())
def test_row_kernel_launch_rule(record, operator, n, block_size, num_warps):
    name, call = operator
    kernel = record(name)
    call(n)
    (_, _, meta), = kernel.launches
    assert (meta["BLOCK_SIZE"], meta["num_warps"]) == (block_size, num_warps)
    assert type(meta["num_warps"]) is int


# Messages

def bare_assertion(call):
    with pytest.raises(AssertionError) as raised:
        call()
    assert raised.value.args == ()


def test_normalized_shape_mismatch_is_a_bare_assertion():
    x = randn(2, 3, N)
    bare_assertion(lambda: functional.skip_layer_norm(x, [4, N]))
    bare_assertion(lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(x, (N + 1,)))
    bare_assertion(lambda: functional.triton_rms_norm_4d(randn(1, 2, 3, N), (3, N)))
    bare_assertion(lambda: functional.triton_rms_norm_4d(randn(1, 2, 3, N), []))


MESSAGES = {
    "skip_residual_shape": (AssertionError, "residual shape must match input shape",
                            lambda: functional.skip_layer_norm(randn(2, 3, N), N, residual=randn(6, N))),
    "modulated_rank": (AssertionError, "Only support fuse 2d or 3d layer norm mul residual for now!",
                       lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(randn(1, 2, 3, N), N)),
    "modulated_residual": (AssertionError, "residual shape must match input shape",
                           lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
                               randn(2, 3, N), N, None, None, 1e-5, 1, randn(2, 1, N), randn(2, 1, N + 1))),
    "scale_residual_rank_1": (NotImplementedError, "Only support 2-D or 3-D tensor for now!",
                              lambda: functional.fuse_scale_residual(randn(N), randn(N), randn(N))),
    "scale_residual_rank_4": (NotImplementedError, "Only support 2-D or 3-D tensor for now!",
                              lambda: functional.fuse_scale_residual(randn(1, 2, 3, N), randn(N), randn(6, N))),
    "rms_4d_rank_3": (ValueError, "need more than 3 values to unpack",
                      lambda: functional.triton_rms_norm_4d(randn(2, 3, N), N)),
    "rms_4d_rank_5": (ValueError, "too many values to unpack (expected 4)",
                      lambda: functional.triton_rms_norm_4d(randn(1, 1, 2, 3, N), N)),
}


@pytest.mark.parametrize("error, message, call", MESSAGES.values(), ids=MESSAGES.keys())
def test_messages(error, message, call):
    with pytest.raises(error, match=exact(message)):
        call()


def test_eps_without_float_conversion_fails_first():
    with pytest.raises(TypeError):
        functional.skip_layer_norm(randn(2, 3), [5], eps=None)
    with pytest.raises(TypeError):
        functional.fuse_layer_norm_broadcast_add_mul_residual(randn(5, 3), 3, shift=[1])


# Operands too small for the rows are refused before the launch, whatever the layout.
TOO_SMALL = {
    "skip_weight": ("weight", 24, 23, lambda: functional.skip_layer_norm(randn(6, N), N, randn(N - 1))),
    "skip_expanded_bias": ("bias", 24, 1,
                           lambda: functional.skip_layer_norm(randn(6, N), N, None, randn(1).expand(N))),
    "skip_out": ("out", 6 * N, 2 * N, lambda: functional.skip_layer_norm(randn(6, N), N, out=randn(2, N))),
    "rms_4d_weight": ("weight", 24, 12, lambda: functional.triton_rms_norm_4d(randn(1, 2, 3, N), N, randn(12))),
    "rms_4d_out": ("out", 5 * N, 4 * N,
                   lambda: functional.triton_rms_norm_4d(randn(1, 2, 3, N), N, out=randn(1, 2, 2, N))),
    "modulated_bias": ("bias", 24, 8, lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, 3, N), N, None, randn(8), 1e-5, 1, randn(2, 1, N), randn(2, 1, N))),
    "modulated_out": ("out", 4 * N, 2 * N, lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, 3, N), N, None, None, 1e-5, 1, randn(2, 1, N), randn(2, 1, N), randn(2, 1, N))),
    "modulated_scale_one_batch": ("scale", 2 * N, N, lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, 3, N), N, None, None, 1e-5, 1, randn(1, 1, N), randn(2, 1, N))),
    "modulated_scale_vector": ("scale", N + 1, N, lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, 3, N), N, None, None, 1e-5, 1, randn(N), randn(2, 1, N))),
    "modulated_expanded_residual": ("residual", N + 1, 2, lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, 3, N), N, None, None, 1e-5, 1, randn(2, 1, N), randn(2, 1, 1).expand(2, 1, N))),
}


@pytest.mark.parametrize("name, needed, held, call", TOO_SMALL.values(), ids=TOO_SMALL.keys())
def test_operand_too_small_for_the_rows(record, name, needed, held, call):
    kernels = [record(kernel) for kernel in ("_quorvel_triton_layer_norm_fwd", "_quorvel_triton_rms_norm_4d_kernel",
                                             "_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel")]
    message = f"{name} is too small: the rows need {needed} elements, it holds {held}"
    with pytest.raises(ValueError, match=exact(message)):
        call()
    assert not any(kernel.launches for kernel in kernels)


def test_size_checks_hold_when_assertions_are_skipped():
    # Under python -O the residual shape assertion is gone; the size check still guards the kernel.
    script = textwrap.dedent("""
        import torch
        from quorvel.nn import functional
        x = torch.randn(2, 3, 8, dtype=torch.float16)
        try:
            functional.skip_layer_norm(x, 8, residual=torch.randn(1, 3, 8, dtype=torch.float16))
        except ValueError as error:
            print(error)
    """)
    result = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "residual is too small: the rows need 48 elements, it holds 24"


# The shared epilogue, as the FP8 linear fallback launches it

def strides_or_zeros(tensor, count):
    return (0,) * count if tensor is None else tensor.stride()


def launch_epilogue(x, act_scale, weight_scale, bias, scale, residual, out, act_scale_batch_stride=0, **meta):
    """The 20-argument launch of the FP8 linear fallback: grid (M, B), operands (B, M, N), scale (B, N)."""
    batch, rows, n = out.shape
    meta = dict(dict(HAS_BIAS=False, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=True,
                     ACTIVATION_METHOD=ActivationType.IDENTITY), **meta)
    _quorvel_fuse_mul_bias_scale_residual_2d_or_3d[(rows, batch)](
        x, act_scale, weight_scale, bias, scale, residual, out, n, act_scale_batch_stride,
        *strides_or_zeros(scale, 2), *x.stride(), *strides_or_zeros(residual, 3), *out.stride(),
        BLOCK_SIZE=32, num_warps=4, **meta)


def test_epilogue_skips_operands_passed_as_none_whatever_the_flags():
    mm_out, out = randn(2, 3, N), torch.empty(2, 3, N, dtype=torch.float16)
    launch_epilogue(mm_out, None, None, None, None, None, out, HAS_BIAS=True, ACT_PER_TENSOR=False,
                    WEIGHT_PER_TENSOR=False)
    assert torch.equal(out, mm_out)


ACTIVATIONS = {
    ActivationType.IDENTITY: lambda t: t,
    ActivationType.SILU: F.silu,
    ActivationType.GELU: F.gelu,
    ActivationType.GELU_TANH: lambda t: F.gelu(t, approximate="tanh"),
}


@pytest.mark.parametrize("per_tensor", [True, False], ids=["per_tensor", "per_token_channel"])
@pytest.mark.parametrize("activation", ACTIVATIONS, ids=[member.name for member in ACTIVATIONS])
def test_epilogue_dequantizes_and_activates(per_tensor, activation):
    mm_out = torch.randn(2, 3, N)  # a float16 product is held in fp32 until the epilogue
    act_scale = torch.rand(1) + 0.5 if per_tensor else torch.rand(2, 3) + 0.5
    weight_scale = torch.rand(1, dtype=torch.float16) + 0.5 if per_tensor else torch.rand(N) + 0.5
    bias, scale, residual = randn(N), randn(2, 1, N).view(2, N), randn(2, 3, N)
    out = torch.empty(2, 3, N, dtype=torch.float16)
    launch_epilogue(mm_out, act_scale, weight_scale, bias, scale, residual, out,
                    act_scale_batch_stride=0 if per_tensor else act_scale.stride(0), HAS_BIAS=True,
                    ACT_PER_TENSOR=per_tensor, WEIGHT_PER_TENSOR=per_tensor, ACTIVATION_METHOD=activation)
    xs = act_scale if per_tensor else act_scale[..., None]
    y = (mm_out * xs * weight_scale.float() + bias.float()) * scale.float()[:, None] + residual.float()
    assert_matches(out, ACTIVATIONS[activation](y))
