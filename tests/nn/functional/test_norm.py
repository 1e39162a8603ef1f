"""The fused norm operators of quorvel.nn.functional and the shared scale-and-residual epilogue."""

import re

import pytest
import torch
import torch.nn.functional as F

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.scale_residual import _quorvel_fuse_mul_bias_scale_residual_2d_or_3d
from quorvel.nn import functional

from .norm_reference import DTYPES, assert_matches, fp32, layer_norm, modulated_layer_norm, rms_norm
from .helpers import exact, run_optimised

N = 24  # a row length that is not a power of two, so the masked lanes matter

# Every kernel the four operators launch.
ALL_KERNELS = ("_quorvel_triton_layer_norm_fwd", "_quorvel_triton_rms_norm_fwd", "_quorvel_triton_rms_norm_4d_kernel",
               "_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel",
               "_quorvel_fuse_mul_bias_scale_residual_2d_or_3d")


def randn(*shape, dtype=torch.float16):
    return torch.randn(*shape, dtype=dtype)


def assert_meta(meta, **expected):
    """The launch keywords in this order, each of the expected type (True is not 1)."""
    assert list(meta) == list(expected)
    for name, value in expected.items():
        assert meta[name] == value and type(meta[name]) is type(value), name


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


def test_skip_layer_norm_returns_input_as_residual_when_none_is_given():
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


def test_skip_layer_norm_empty_normalized_shape_takes_a_zero_dimensional_input_whole():
    x, bias = torch.tensor(3.0, dtype=torch.float16), randn(1)
    y = functional.skip_layer_norm(x, [], None, bias)
    assert y.shape == () and y == bias[0]  # a single value normalizes to 0


def test_skip_layer_norm_non_contiguous_input():
    x = randn(N, 2, 5).transpose(0, 2)
    assert not x.is_contiguous()
    assert_matches(functional.skip_layer_norm(x, N, rms_norm=True), rms_norm(x, N))


@pytest.mark.parametrize("rms", [False, True], ids=["layer", "rms"])
def test_skip_layer_norm_strided_operands(rms):
    # Each two-dimensional operand is read or written through its own row and column strides.
    x, weight = randn(N, 5).t(), randn(N)
    residual = randn(5, 2 * N)[:, :N]
    out = torch.empty(N, 5, dtype=torch.float16).t()
    y, new_residual = functional.skip_layer_norm(x, N, weight, None, 1e-5, residual, True, rms, out)
    h = x.float() + residual.float()
    assert y.data_ptr() == out.data_ptr()
    assert_matches(out, (rms_norm if rms else layer_norm)(h, N, weight))
    assert_matches(new_residual, h)


SKIP_RESIDUAL_LAUNCHES = {
    "no_residual": (False, False),
    "no_residual_returned": (False, True),
    "residual": (True, False),
    "residual_returned": (True, True),
}


@pytest.mark.parametrize("has_residual, return_residual", SKIP_RESIDUAL_LAUNCHES.values(),
                         ids=SKIP_RESIDUAL_LAUNCHES.keys())
def test_skip_layer_norm_launch_arguments(record, has_residual, return_residual):
    kernel = record("_quorvel_triton_layer_norm_fwd")
    x = randn(N, 5).t()  # rows of stride 1, columns of stride 5
    weight, bias = randn(N), randn(N)
    residual = randn(5, 2 * N)[:, :N] if has_residual else None  # rows of stride 2N
    out = torch.empty(5 * N, dtype=torch.float16)

    result = functional.skip_layer_norm(x, N, weight, bias, residual=residual, return_residual=return_residual,
                                        out=out)

    (grid, args, meta), = kernel.launches
    assert grid == (5,) and len(args) == 16
    y, rows, given_weight, given_bias, old_residual, new_residual = args[:6]
    assert y.data_ptr() == out.data_ptr() and y.shape == (5, N)
    assert rows.data_ptr() == x.data_ptr() and rows.shape == (5, N)
    assert given_weight is weight and given_bias is bias
    assert args[6:10] == (N, 1, 1, 5)
    if has_residual:
        assert old_residual.data_ptr() == residual.data_ptr() and args[10:12] == (2 * N, 1)
    else:
        assert old_residual is None and args[10:12] == (0, 0)
    if has_residual and return_residual:
        assert new_residual.shape == (5, N) and args[12:14] == new_residual.stride()
    else:
        assert new_residual is None and args[12:14] == (0, 0)
    assert args[14] == N and args[15] == 1e-05 and type(args[15]) is float  # the default eps
    assert_meta(meta, HAS_WEIGHT=True, HAS_BIAS=True, HAS_RESIDUAL=has_residual, RETURN_RESIDUAL=return_residual,
                BLOCK_SIZE=32, num_warps=4)

    if not return_residual:
        assert isinstance(result, torch.Tensor) and result.data_ptr() == out.data_ptr()
    elif has_residual:
        assert result[1].shape == x.shape and result[1].data_ptr() == new_residual.data_ptr()
    else:
        assert result[1] is x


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


def test_rms_norm_4d_launch_arguments(record):
    kernel = record("_quorvel_triton_rms_norm_4d_kernel")
    x = randn(2, 4, 3, N).transpose(1, 2)
    out = torch.empty(N, 2, 3, 4, dtype=torch.float16).permute(1, 2, 3, 0)  # a layout of its own
    assert functional.triton_rms_norm_4d(x, N, eps=0, out=out) is out
    (grid, args, meta), = kernel.launches
    assert grid == (1,) and len(args) == 17  # 24 rows of 32 lanes: one program of 32 rows
    assert args[0] is out and args[1] is x and args[2] is None and args[3] is None
    assert args[4:8] == (2, 3, 4, N) and args[8:12] == out.stride() and args[12:16] == x.stride()
    assert args[16] == 0.0 and type(args[16]) is float
    assert_meta(meta, HAS_WEIGHT=False, HAS_BIAS=False, BLOCK_SIZE=32, ROWS_PER_PROGRAM=32, num_warps=4)


# fuse_layer_norm_broadcast_add_mul_residual

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(5, N), (2, 5, N)], ids=["2d", "3d"])
@pytest.mark.parametrize("affine", ["none", "weight_bias"])
def test_modulated_layer_norm_matches_torch(dtype, shape, affine):
    x = randn(*shape, dtype=dtype)
    batch = 1 if len(shape) == 2 else shape[0]
    weight = randn(N, dtype=dtype) if affine != "none" else None
    bias = randn(N, dtype=dtype) if affine != "none" else None
    # As the callers hold them: chunks of one modulation output, each (batch, 1, N) with a batch stride of 3N.
    scale, shift, _ = randn(batch, 1, 3 * N, dtype=dtype).chunk(3, dim=-1)

    # What every caller passes: 1, the modulation scale, the modulation shift.
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, weight, bias, 1e-6, 1, scale, shift)

    rows = F.layer_norm(x.float(), (N,), None if weight is None else weight.float(),
                        None if bias is None else bias.float(), 1e-6)
    expected = rows.view(batch, -1, N) * (1 + scale.float()) + shift.float()
    assert y.shape == x.shape
    assert_matches(y, expected.view(shape))


@pytest.mark.parametrize("shape", [(5, N), (2, 5, N)], ids=["2d", "3d"])
def test_modulated_layer_norm_strided_operands(shape):
    # Input, result and norm are addressed through their three strides each.
    x = randn(*shape[:-2], N, 5).transpose(-1, -2)
    batch = 1 if len(shape) == 2 else shape[0]
    out = torch.empty(*shape[:-2], N, 5, dtype=torch.float16).transpose(-1, -2)
    scale, residual, _ = randn(batch, 1, 3 * N).chunk(3, dim=-1)
    y, norm = functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, None, None, 1e-5, 1, scale, residual,
                                                                    out, True)
    assert y.data_ptr() == out.data_ptr()
    assert_matches(norm, layer_norm(x, N))
    expected = modulated_layer_norm(x.reshape(batch, -1, N), N, None, None, 1e-5, 1.0, scale, residual)
    assert_matches(out, expected.view(shape))


@pytest.mark.parametrize("normalized_shape", [N, [N], (N,), torch.Size([N])], ids=["int", "list", "tuple", "size"])
def test_modulated_layer_norm_normalized_shape_forms(normalized_shape):
    x, scale, residual = randn(2, 3, N), randn(2, 1, N), randn(2, 1, N)
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(x, normalized_shape, None, None, 1e-5, 1, scale,
                                                              residual)
    assert_matches(y, modulated_layer_norm(x, N, None, None, 1e-5, 1.0, scale, residual))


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
    y, norm = functional.fuse_layer_norm_broadcast_add_mul_residual(randn(2, 3, N), N, return_norm=1)
    (grid, args, meta), = kernel.launches
    assert grid == (3, 2) and len(args) == 23
    assert args[1].shape == (2, 3, N) and args[11:14] == args[1].stride()
    assert norm.data_ptr() == args[1].data_ptr() and y.data_ptr() == args[0].data_ptr()
    assert args[5] is None and args[6] is None and args[17:21] == (0, 0, 0, 0)
    assert args[7] == 0.0 and args[22] == 1e-05 and type(args[7]) is type(args[22]) is float  # the defaults
    assert_meta(meta, HAS_WEIGHT=False, HAS_BIAS=False, RETURN_NORM=1, BLOCK_SIZE=32, num_warps=4)


@pytest.mark.parametrize("shape", [(5, N), (2, 5, N)], ids=["2d", "3d"])
def test_modulated_layer_norm_launch_arguments(record, shape):
    kernel = record("_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel")
    batch = 1 if len(shape) == 2 else shape[0]
    x, weight, bias = randn(*shape), randn(N), randn(N)
    scale, shift, _ = randn(batch, 1, 3 * N).chunk(3, dim=-1)

    functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, weight, bias, 0.5, 1, scale, shift)

    (grid, args, meta), = kernel.launches
    assert grid == (5, batch) and len(args) == 23
    y, norm_out, rows, given_weight, given_bias, given_scale, residual, multiplier = args[:8]
    assert y.shape == rows.shape == (batch, 5, N) and norm_out is None
    assert rows.data_ptr() == x.data_ptr()
    assert given_weight is weight and given_bias is bias
    assert given_scale.shape == residual.shape == (batch, N)  # one row per batch entry
    assert given_scale.data_ptr() == scale.data_ptr() and residual.data_ptr() == shift.data_ptr()
    assert multiplier == 1.0 and type(multiplier) is float
    assert args[8:11] == y.stride() and args[11:14] == (0, 0, 0) and args[14:17] == rows.stride()
    # Batch and column strides of the (B, N) views the kernel reads.
    assert args[17:21] == (given_scale.stride(0), 1, residual.stride(0), 1)
    if batch > 1:
        assert args[17] == args[19] == 3 * N  # the chunks keep their batch stride
    assert args[21] == N and args[22] == 0.5 and type(args[22]) is float
    assert_meta(meta, HAS_WEIGHT=True, HAS_BIAS=True, RETURN_NORM=False, BLOCK_SIZE=32, num_warps=4)


# A tensor shift goes through the same float conversion: one element only.
@pytest.mark.parametrize("shift", [1, 1.0, True, torch.tensor(1.0), torch.ones(1, 1)],
                         ids=["int", "float", "bool", "tensor", "one_element"])
def test_modulated_layer_norm_shift_reaches_the_kernel_as_a_float(record, shift):
    kernel = record("_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel")
    functional.fuse_layer_norm_broadcast_add_mul_residual(randn(2, N), N, shift=shift)
    (_, args, _), = kernel.launches
    assert args[7] == 1.0 and type(args[7]) is float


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


def test_scale_residual_non_contiguous_x():
    x = randn(2, N, 5).transpose(1, 2)
    scale, residual = randn(2, 1, N), randn(2, 5, N)
    out = functional.fuse_scale_residual(x, scale, residual)
    assert out.is_contiguous()
    assert_matches(out, x.float() * scale.float() + residual.float())


# Batch strides come from the views the kernel addresses, not from the shapes the caller gave.
@pytest.mark.parametrize("scale_form", ["batch_by_one_by_n", "batch_by_n"])
@pytest.mark.parametrize("residual_form", ["rows", "batched"])
def test_scale_residual_batch_strides_from_views(scale_form, residual_form):
    x, scale, residual = randn(2, 5, N), randn(2, 1, N), randn(2, 5, N)
    given_scale = scale if scale_form == "batch_by_one_by_n" else scale.reshape(2, N)
    given_residual = residual.reshape(10, N) if residual_form == "rows" else residual
    out = functional.fuse_scale_residual(x, given_scale, given_residual)
    assert_matches(out, x.float() * scale.float() + residual.float())


@pytest.mark.parametrize("batch", [None, 2], ids=["2d", "3d"])
def test_scale_residual_launch_arguments(record, batch):
    kernel = record("_quorvel_fuse_mul_bias_scale_residual_2d_or_3d")
    batches = batch or 1
    leading = () if batch is None else (batch,)
    x = randn(*leading, 3, 2 * N)[..., :N]  # rows of stride 2N
    scale, residual = randn(*leading, N), randn(batches * 3, N)  # the residual's view carries the batch

    out = functional.fuse_scale_residual(x, scale, residual)

    (grid, args, meta), = kernel.launches
    assert grid == (3, batches) and len(args) == 20
    assert args[0] is x and args[1:4] == (None, None, None) and args[6] is out
    assert out.shape == x.shape and out.is_contiguous()
    s, r = args[4:6]
    assert s.shape == (batches, N) and s.data_ptr() == scale.data_ptr()
    assert r.shape == (batches, 3, N) and r.data_ptr() == residual.data_ptr()
    batch_strides = (N, 6 * N, 3 * N, 3 * N) if batch else (0, 0, 0, 0)  # scale, x, residual, out
    assert args[7:11] == (N, 0, batch_strides[0], 1)
    assert args[11:20] == (batch_strides[1], 2 * N, 1, batch_strides[2], N, 1, batch_strides[3], N, 1)
    assert_meta(meta, HAS_BIAS=False, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=32, num_warps=4,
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


@pytest.mark.parametrize("n, block_size, num_warps", [(1000, 1024, 4), (1025, 2048, 8), (2047, 2048, 8),
                                                      (2048, 2048, 8), (2049, 4096, 16), (4096, 4096, 16),
                                                      (5000, 8192, 16)])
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
    bare_assertion(lambda: functional.skip_layer_norm(randn(N), []))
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


# A call that fails two checks reports the one made first ("" for a bare assertion).
FIRST_FAILURES = {
    "skip_shape_before_residual": (AssertionError, "", lambda: functional.skip_layer_norm(
        randn(2, 3, N), [4, N], residual=randn(6, N))),
    "skip_residual_before_sizes": (AssertionError, "residual shape must match input shape",
                                   lambda: functional.skip_layer_norm(randn(2, 3, N), N, randn(1),
                                                                      residual=randn(6, N))),
    "rms_4d_shape_before_rank": (AssertionError, "", lambda: functional.triton_rms_norm_4d(randn(2, 3, N), [5])),
    "rms_4d_rank_before_sizes": (ValueError, "need more than 3 values to unpack",
                                 lambda: functional.triton_rms_norm_4d(randn(2, 3, N), N, randn(1))),
    "modulated_rank_before_shape": (AssertionError, "Only support fuse 2d or 3d layer norm mul residual for now!",
                                    lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
                                        randn(1, 2, 3, N), [N + 1])),
    "modulated_shape_before_residual": (AssertionError, "",
                                        lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
                                            randn(2, 3, N), [N + 1], residual=randn(2, 1, N + 1))),
    "modulated_residual_before_sizes": (AssertionError, "residual shape must match input shape",
                                        lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
                                            randn(2, 3, N), N, randn(1), residual=randn(2, 1, N + 1))),
    "scale_residual_rank_before_views": (NotImplementedError, "Only support 2-D or 3-D tensor for now!",
                                         lambda: functional.fuse_scale_residual(randn(N), randn(1), randn(1))),
    "scale_residual_scale_before_residual": (ValueError, "fuse_scale_residual: scale must hold 24 values or one row "
                                             "of them per batch entry ((B, 24) or (B, 1, 24)), got shape (2, 25)",
                                             lambda: functional.fuse_scale_residual(randn(2, 3, N), randn(2, N + 1),
                                                                                    randn(5, N))),
}


@pytest.mark.parametrize("error, message, call", FIRST_FAILURES.values(), ids=FIRST_FAILURES.keys())
def test_first_failing_check_is_reported(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
    if error is AssertionError:
        assert raised.value.args == ((message,) if message else ())


ARGUMENT_COUNTS = [
    ("skip_layer_norm", 1, "skip_layer_norm() takes at least 2 positional arguments (1 given)"),
    ("skip_layer_norm", 10, "skip_layer_norm() takes at most 9 positional arguments (10 given)"),
    ("triton_rms_norm_4d", 1, "triton_rms_norm_4d() takes at least 2 positional arguments (1 given)"),
    ("triton_rms_norm_4d", 7, "triton_rms_norm_4d() takes at most 6 positional arguments (7 given)"),
    ("fuse_layer_norm_broadcast_add_mul_residual", 1,
     "fuse_layer_norm_broadcast_add_mul_residual() takes at least 2 positional arguments (1 given)"),
    ("fuse_layer_norm_broadcast_add_mul_residual", 11,
     "fuse_layer_norm_broadcast_add_mul_residual() takes at most 10 positional arguments (11 given)"),
    ("fuse_scale_residual", 2, "fuse_scale_residual() takes exactly 3 positional arguments (2 given)"),
]


@pytest.mark.parametrize("operator, count, message", ARGUMENT_COUNTS)
def test_argument_counts(operator, count, message):
    with pytest.raises(TypeError, match=exact(message)):
        getattr(functional, operator)(*[None] * count)


# eps and shift are converted before anything else, as a C double is: a string is no number. Each call
# would also fail a later check.
CONVERSIONS = {
    "skip_eps_str": ("str", lambda: functional.skip_layer_norm(randn(2, 3), [5], eps="0.1")),
    "skip_eps_none": ("NoneType", lambda: functional.skip_layer_norm(randn(2, 3), [5], eps=None)),
    "rms_4d_eps_str": ("str", lambda: functional.triton_rms_norm_4d(randn(2, 3), [5], eps="0")),
    "modulated_eps_str": ("str", lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(1, 2, 3, N), N, eps="1e-5", shift=None)),
    "modulated_shift_str": ("str", lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(1, 2, 3, N), N, shift="1")),
    "modulated_shift_list": ("list", lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(1, 2, 3, N), N, shift=[1])),
}


@pytest.mark.parametrize("type_name, call", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_number_without_float_conversion_fails_first(type_name, call):
    with pytest.raises(TypeError, match=exact(f"must be real number, not {type_name}")):
        call()


def test_shift_tensor_of_two_elements_fails_in_its_conversion(record):
    kernel = record("_quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel")
    with pytest.raises(ValueError, match="one element tensors"):
        functional.fuse_layer_norm_broadcast_add_mul_residual(randn(2, N), N, shift=torch.ones(2))
    assert not kernel.launches


# Sizes and layouts that PyTorch's reshape, view or torch.Size refuse, before any launch.
TORCH_ERRORS = {
    "skip_out_view": (RuntimeError, "view size is not compatible",
                      lambda: functional.skip_layer_norm(randn(2, 3, N), N, out=randn(2, N, 3).transpose(1, 2))),
    "rms_4d_shape_of_floats": (TypeError, "torch.Size() takes an iterable of 'int' (item 0 is 'float')",
                               lambda: functional.triton_rms_norm_4d(randn(1, 1, 2, N), [float(N)])),
    "modulated_out_view": (RuntimeError, "view size is not compatible",
                           lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
                               randn(2, 3, N), [3, N], out=randn(2, N, 3).transpose(1, 2))),
    "scale_residual_residual_view": (RuntimeError, "shape '[2, 3, 24]' is invalid for input of size 120",
                                     lambda: functional.fuse_scale_residual(randn(2, 3, N), randn(2, N),
                                                                            randn(5, N))),
}


@pytest.mark.parametrize("error, message, call", TORCH_ERRORS.values(), ids=TORCH_ERRORS.keys())
def test_torch_errors_propagate_before_the_launch(record, error, message, call):
    kernels = [record(kernel) for kernel in ALL_KERNELS]
    with pytest.raises(error, match=re.escape(message)):
        call()
    assert not any(kernel.launches for kernel in kernels)


# Operands too small for the rows are refused before the launch, whatever the layout.
TOO_SMALL = {
    "skip_weight": ("weight", 24, 23, lambda: functional.skip_layer_norm(randn(6, N), N, randn(N - 1))),
    "skip_out": ("out", 6 * N, 2 * N, lambda: functional.skip_layer_norm(randn(6, N), N, out=randn(2, N))),
    "rms_4d_weight": ("weight", 24, 12, lambda: functional.triton_rms_norm_4d(randn(1, 2, 3, N), N, randn(12))),
    "modulated_bias": ("bias", 24, 8, lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, 3, N), N, None, randn(8), 1e-5, 1, randn(2, 1, N), randn(2, 1, N))),
    "modulated_out": ("out", 4 * N, 2 * N, lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, 3, N), N, None, None, 1e-5, 1, randn(2, 1, N), randn(2, 1, N), randn(2, 1, N))),
}


@pytest.mark.parametrize("name, needed, held, call", TOO_SMALL.values(), ids=TOO_SMALL.keys())
def test_operand_too_small_for_the_rows(record, name, needed, held, call):
    kernels = [record(kernel) for kernel in ALL_KERNELS]
    message = f"{name} is too small: the rows need {needed} elements, it holds {held}"
    with pytest.raises(ValueError, match=exact(message)):
        call()
    assert not any(kernel.launches for kernel in kernels)


# Operands in layouts and sizes beyond the usual ones: each result against PyTorch.

def modulated_by(scale, residual, shape=(2, 3, N)):
    """The modulated norm of a fresh input with these operands, and its reference."""
    x = randn(*shape)
    batch = 1 if len(shape) == 2 else shape[0]
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, None, None, 1e-5, 1, scale, residual)
    rows = layer_norm(x, N).view(batch, -1, N)
    expected = rows * (1 + scale.float().reshape(batch, 1, N)) + residual.float().reshape(batch, 1, N)
    return y, expected.view(shape)


def modulation_pair():
    emb = randn(2, 1, N, 2)  # scale and shift interleaved: each has a column stride of 2
    return emb[..., 0], emb[..., 1]


def packed_weight_and_bias():
    """Weight and bias sliced out of one packed tensor: each has a stride of 2."""
    packed = randn(N, 2)
    return packed[:, 0], packed[:, 1]


def skip_against_torch(weight, bias):
    x = randn(6, N)
    return functional.skip_layer_norm(x, N, weight, bias), layer_norm(x, N, weight, bias)


def modulated_against_torch(weight, bias):
    x, scale, residual = randn(2, 3, N), randn(2, 1, N), randn(2, 1, N)
    y = functional.fuse_layer_norm_broadcast_add_mul_residual(x, N, weight, bias, 1e-5, 1, scale, residual)
    return y, modulated_layer_norm(x, N, weight, bias, 1e-5, 1, scale, residual)


def rms_4d_against_torch(x, weight=None):
    n = x.shape[-1]
    return functional.triton_rms_norm_4d(x, n, weight), F.rms_norm(x.float(), (n,), fp32(weight), 1e-5)


LAYOUTS = {
    "modulation_column_stride_2": lambda: modulated_by(*modulation_pair()),
    "modulation_expanded_over_the_batch": lambda: modulated_by(randn(1, N).expand(2, N), randn(1, N).expand(2, N)),
    "modulation_2d_input": lambda: modulated_by(randn(1, N, 2)[..., 1], randn(N), shape=(5, N)),
    "residual_broadcast_along_the_row": lambda: modulated_by(randn(2, 1, N), randn(2, 1, 1).expand(2, 1, N)),
    "skip_weight_of_the_trailing_dimensions": lambda: (
        functional.skip_layer_norm(x := randn(2, 3, N), [3, N], w := randn(3, N), b := randn(3, N)),
        layer_norm(x, 3 * N, w.view(-1), b.view(-1)).view(2, 3, N)),
    "skip_packed_weight_and_bias": lambda: skip_against_torch(*packed_weight_and_bias()),
    "skip_expanded_bias": lambda: skip_against_torch(None, randn(1).expand(N)),
    "modulated_packed_weight_and_bias": lambda: modulated_against_torch(*packed_weight_and_bias()),
    "rms_4d_packed_weight": lambda: rms_4d_against_torch(randn(1, 2, 3, N), packed_weight_and_bias()[0]),
    "rms_4d_empty_rows": lambda: rms_4d_against_torch(randn(2, 3, 4, 0)),
    "rms_4d_no_rows": lambda: rms_4d_against_torch(randn(2, 0, 4, N)),
    "rms_4d_one_row_per_program": lambda: rms_4d_against_torch(randn(1, 3, 2, 1100).transpose(1, 2), randn(1100)),
    "rms_4d_rows_past_the_last_program": lambda: rms_4d_against_torch(randn(3, 7, 5, N).transpose(1, 2), randn(N)),
    "rms_4d_65536_tokens": lambda: rms_4d_against_torch(randn(1, 2, 65536, 4)),
}


@pytest.mark.parametrize("case", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_operand_layouts_match_torch(case):
    y, expected = case()
    assert y.shape == expected.shape
    assert_matches(y, expected)


def test_rms_norm_4d_grid_stays_within_cuda_limits(record):
    # 65,536 tokens: more than the 65,535 programs that CUDA allows on a grid's second and third axes.
    kernel = record("_quorvel_triton_rms_norm_4d_kernel")
    functional.triton_rms_norm_4d(torch.empty(2, 3, 65536, 128, dtype=torch.float16), 128)
    (grid, _, meta), = kernel.launches
    assert grid == (2 * 3 * 65536 // 8,) and meta["ROWS_PER_PROGRAM"] == 8


LONGEST_ROW = 2 ** 20  # the largest block Triton allows


# Operands the kernels cannot read as they are, refused before the launch. `out` holds 7 rows of N, one more
# than the input has; a case that passes it, or part of it, finds it unwritten.
REFUSED = {
    "skip_bias_too_large": ("bias is too large: the rows need 24 elements, it holds 25",
                            lambda out: functional.skip_layer_norm(randn(6, N), N, None, randn(N + 1), out=out[:6])),
    "skip_out_too_large": ("out is too large: the rows need 144 elements, it holds 168",
                           lambda out: functional.skip_layer_norm(randn(6, N), N, out=out)),
    "rms_4d_weight_too_large": ("weight is too large: the rows need 24 elements, it holds 48",
                                lambda out: functional.triton_rms_norm_4d(randn(1, 2, 3, N), N, randn(2, N))),
    "rms_4d_out_of_another_shape": ("out must have the shape of x, (1, 2, 3, 24), not (1, 3, 2, 24)",
                                    lambda out: functional.triton_rms_norm_4d(randn(1, 2, 3, N), N,
                                                                              out=out[:6].view(1, 3, 2, N))),
    "rms_4d_out_of_more_rows": ("out must have the shape of x, (1, 2, 3, 24), not (1, 2, 4, 24)",
                                lambda out: functional.triton_rms_norm_4d(randn(1, 2, 3, N), N,
                                                                          out=torch.zeros(1, 2, 4, N))),
    "modulated_weight_too_large": ("weight is too large: the rows need 24 elements, it holds 25",
                                   lambda out: functional.fuse_layer_norm_broadcast_add_mul_residual(
                                       randn(2, 3, N), N, randn(N + 1), out=out[:6])),
    "modulated_out_too_large": ("out is too large: the rows need 144 elements, it holds 168",
                                lambda out: functional.fuse_layer_norm_broadcast_add_mul_residual(
                                    randn(6, N), N, out=out)),
    "skip_row_too_long": ("rows of 1048577 elements are longer than the largest block a kernel can hold (1048576)",
                          lambda out: functional.skip_layer_norm(randn(1, LONGEST_ROW + 1), LONGEST_ROW + 1)),
    "rms_4d_row_too_long": ("rows of 1048577 elements are longer than the largest block a kernel can hold "
                            "(1048576)", lambda out: functional.triton_rms_norm_4d(randn(1, 1, 1, LONGEST_ROW + 1),
                                                                                   LONGEST_ROW + 1)),
    "modulated_row_too_long": ("rows of 1048577 elements are longer than the largest block a kernel can hold "
                               "(1048576)", lambda out: functional.fuse_layer_norm_broadcast_add_mul_residual(
                                   randn(1, LONGEST_ROW + 1), LONGEST_ROW + 1)),
    "scale_residual_row_too_long": ("rows of 1048577 elements are longer than the largest block a kernel can hold "
                                    "(1048576)", lambda out: functional.fuse_scale_residual(
                                        *[randn(1, LONGEST_ROW + 1)] * 3)),
}


@pytest.mark.parametrize("message, call", REFUSED.values(), ids=REFUSED.keys())
def test_unreadable_operands_are_refused_before_the_launch(record, message, call):
    kernels = [record(kernel) for kernel in ALL_KERNELS]
    out = torch.zeros(7, N, dtype=torch.float16)
    with pytest.raises(ValueError, match=exact(message)):
        call(out)
    assert not any(kernel.launches for kernel in kernels)
    assert torch.count_nonzero(out) == 0


def test_rows_as_long_as_the_largest_block_are_taken(record):
    kernel = record("_quorvel_triton_layer_norm_fwd")
    functional.skip_layer_norm(torch.empty(1, LONGEST_ROW, dtype=torch.float16), LONGEST_ROW)
    (_, _, meta), = kernel.launches
    assert meta["BLOCK_SIZE"] == LONGEST_ROW


def test_without_assertions():
    """Under python -O the shape checks hold as they do with assertions."""
    out = run_optimised("""
        import torch
        from quorvel.nn import functional

        x = torch.randn(2, 3, 8, dtype=torch.float16)
        print(outcome(lambda: functional.skip_layer_norm(x, 8, residual=torch.randn(1, 3, 8, dtype=torch.float16))))
        print(outcome(lambda: functional.skip_layer_norm(x, [4, 8])))
        print(outcome(lambda: functional.triton_rms_norm_4d(torch.randn(1, 2, 3, 8), (3, 8))))
        print(outcome(lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
            x, 8, residual=torch.randn(2, 1, 9, dtype=torch.float16))))
    """)
    assert out.splitlines() == [
        "AssertionError: residual shape must match input shape",
        "AssertionError: ",
        "AssertionError: ",  # (3, 8) is 24 values a row; the 4-D norm takes rows of the last axis
        "AssertionError: residual shape must match input shape",
    ]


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
