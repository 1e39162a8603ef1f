"""The 16-bit fused linear operators of quorvel.nn.functional and their GEMM kernels."""

import subprocess
import sys
import textwrap

import pytest
import torch
import triton.language as tl

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.utils import configured
from quorvel.nn import functional

from .linear_reference import ACTIVATIONS, DTYPES, assert_matches, f64, linear
from .helpers import exact

K, N = 72, 40  # not multiples of the tiles, so the masked lanes matter


def randn(*shape, dtype):
    return torch.randn(*shape, dtype=dtype)


# fuse_linear_mul_residual: (x · wᵀ + b + lora) · s + r

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("x_shape, terms", [
    ((2, 10, K), "b s r lora"),
    ((20, K), ""),
    ((20, K), "b"),
    ((2, 10, K), "r lora"),
    ((3, 1, K), "s"),
    ((K,), "b s r"),
])
def test_fuse_linear_mul_residual_matches_reference(dtype, x_shape, terms):
    x = randn(*x_shape, dtype=dtype)
    w = randn(N, K, dtype=dtype)
    out_shape = x_shape[:-1] + (N,)
    b = randn(N, dtype=dtype) if "b" in terms.split() else None
    s = randn(N, dtype=dtype) if "s" in terms.split() else None
    r = randn(*out_shape, dtype=dtype) if "r" in terms.split() else None
    lora = randn(*out_shape, dtype=dtype) if "lora" in terms.split() else None

    y = functional.fuse_linear_mul_residual(x, w, b, s, r, lora_states=lora)

    expected = linear(x, w, b, lora)
    if s is not None:
        expected = expected * f64(s)
    if r is not None:
        expected = expected + f64(r)
    assert y.shape == out_shape and y.dtype == dtype
    assert_matches(y, expected)


def test_fuse_linear_mul_residual_reads_strided_operands():
    """A transposed input, weight, residual and LoRA term and a strided multiplier go in as views."""
    x = randn(K, 20, dtype=torch.float16).t()
    w = randn(K, N, dtype=torch.float16).t()
    r = randn(N, 20, dtype=torch.float16).t()
    lora = randn(N, 20, dtype=torch.float16).t()
    s = randn(N, 2, dtype=torch.float16)[:, 1]
    assert not (x.is_contiguous() or w.is_contiguous() or r.is_contiguous() or s.is_contiguous())

    y = functional.fuse_linear_mul_residual(x, w, None, s, r, lora_states=lora)

    assert_matches(y, linear(x, w, None, lora) * f64(s) + f64(r))


def test_residual_by_keyword_keeps_a_multiplier_of_one():
    x, w, b, r = randn(6, K, dtype=torch.float16), randn(N, K, dtype=torch.float16), randn(N, dtype=torch.float16), \
        randn(6, N, dtype=torch.float16)
    assert_matches(functional.fuse_linear_mul_residual(x, w, b, r=r), linear(x, w, b) + f64(r))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("x_shape, s_shape", [
    ((2, 5, K), (2, N)),
    ((2, 5, K), (2, 1, N)),
    ((3, 1, K), (3, N)),
    ((2, 2, 3, K), (2, N)),
    ((2, 5, K), (1, 1, N)),
    ((1, 5, K), (1, N)),
])
def test_multiplier_per_batch_entry_or_per_feature(dtype, x_shape, s_shape):
    """(B, N) and (B, 1, N) give each batch entry of x its own row of
    multipliers, in one launch; N values (of any shape) serve every row."""
    x, w, b = randn(*x_shape, dtype=dtype), randn(N, K, dtype=dtype), randn(N, dtype=dtype)
    s = randn(*s_shape, dtype=dtype)
    r = randn(*x_shape[:-1], N, dtype=dtype)

    y = functional.fuse_linear_mul_residual(x, w, b, s, r)

    rows = f64(s).reshape(s_shape[0], *([1] * (len(x_shape) - 2)), N)
    assert_matches(y, linear(x, w, b) * rows + f64(r))


def test_per_batch_multiplier_reads_strided_rows(record):
    kernel = record("_quorvel_fuse_linear_mul_residual_kernel")
    x, w = randn(2, 3, K, dtype=torch.float16), randn(N, K, dtype=torch.float16)
    s = randn(N, 2, dtype=torch.float16).t()
    functional.fuse_linear_mul_residual(x, w, None, s)
    (grid, args, meta), = kernel.launches
    assert args[4].data_ptr() == s.data_ptr() and args[11:14] == (3, 1, 2)


@pytest.mark.parametrize("x_shape, s_shape", [
    ((6, K), (2, N)),
    ((2, 3, K), (N + 1,)),
    ((2, 3, K), (2, 3, N)),
])
def test_multiplier_of_another_size_is_refused(x_shape, s_shape):
    x, w = randn(*x_shape, dtype=torch.float16), randn(N, K, dtype=torch.float16)
    with pytest.raises(ValueError, match=r"s must hold 40 values or one row of them per batch entry"):
        functional.fuse_linear_mul_residual(x, w, None, randn(*s_shape, dtype=torch.float16))


# act_matmul_and_act: post(pre(x) · wᵀ + b + lora)

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("pre, post, x_shape, terms", [
    (ActivationType.IDENTITY, ActivationType.IDENTITY, (2, 10, K), "b lora"),
    (ActivationType.SILU, ActivationType.IDENTITY, (20, K), ""),
    (ActivationType.IDENTITY, ActivationType.GELU_TANH, (20, K), "b"),
    (ActivationType.GELU, ActivationType.SILU, (2, 10, K), "lora"),
    (ActivationType.GELU_TANH, ActivationType.GELU, (K,), "b"),
])
def test_act_matmul_and_act_matches_reference(dtype, pre, post, x_shape, terms):
    x = randn(*x_shape, dtype=dtype)
    w = randn(N, K, dtype=dtype) / 4
    out_shape = x_shape[:-1] + (N,)
    b = randn(N, dtype=dtype) if "b" in terms.split() else None
    lora = randn(*out_shape, dtype=dtype) if "lora" in terms.split() else None

    y = functional.act_matmul_and_act(x, w, b, lora_states=lora, pre_act_method=pre, post_act_method=post)

    expected = ACTIVATIONS[post](linear(ACTIVATIONS[pre](f64(x)), w, b, lora))
    assert y.shape == out_shape and y.dtype == dtype
    assert_matches(y, expected)


def test_act_matmul_and_act_defaults_are_identity_and_strided_operands_are_read():
    x = randn(K, 20, dtype=torch.bfloat16).t()
    w = randn(K, N, dtype=torch.bfloat16).t()
    lora = randn(N, 20, dtype=torch.bfloat16).t()
    assert_matches(functional.act_matmul_and_act(x, w, None, lora_states=lora), linear(x, w, None, lora))


GEMMS = [("fuse_linear_mul_residual", "_quorvel_fuse_linear_mul_residual_kernel"),
         ("act_matmul_and_act", "_quorvel_act_and_matmul_and_act_kernel")]


@pytest.mark.parametrize("operator, kernel_name", GEMMS)
def test_accumulator_type_follows_the_weight_and_the_switch(record, operator, kernel_name):
    kernel = record(kernel_name)
    x, w = randn(4, K, dtype=torch.float16), randn(N, K, dtype=torch.float16)
    getattr(functional, operator)(x, w, None)
    with configured(matmul_fp16_reduction=True):
        getattr(functional, operator)(x, w, None)
        getattr(functional, operator)(x, w.bfloat16(), None)
    assert [launch[2]["ACC_TYPE"] for launch in kernel.launches] == [tl.float32, tl.float16, tl.float32]


def test_float16_accumulation_still_computes_the_product():
    x, w = randn(20, K, dtype=torch.float16) / 4, randn(N, K, dtype=torch.float16) / 4
    with configured(matmul_fp16_reduction=True):
        y = functional.act_matmul_and_act(x, w, None)
    assert_matches(y, linear(x, w), rtol_factor=4)


# Launches, tuning sizes and grids

def test_fuse_linear_mul_residual_launch_without_optional_terms(record):
    kernel = record("_quorvel_fuse_linear_mul_residual_kernel")
    x, w = randn(2, 3, 64, dtype=torch.float16), randn(32, 64, dtype=torch.float16)
    y = functional.fuse_linear_mul_residual(x, w, None)
    (grid, args, meta), = kernel.launches
    assert len(args) == 24 and list(meta) == ["HAS_BIAS", "ACC_TYPE"] and meta["HAS_BIAS"] is False
    assert args[2:6] == (None,) * 4 and [args[i] for i in (12, 13, 18, 19, 20, 21)] == [0] * 6
    assert args[7:12] == (32, 6, 32, 64, 1)
    assert args[14:18] == (64, 1, 1, 64) and args[22:] == (32, 1)
    assert y.shape == (2, 3, 32) and args[6].data_ptr() == y.data_ptr()
    assert grid({"BLOCK_M": 4, "BLOCK_N": 16}) == (4,)


@pytest.mark.parametrize("with_terms", [False, True])
def test_act_matmul_and_act_launch_arguments(record, with_terms):
    kernel = record("_quorvel_act_and_matmul_and_act_kernel")
    x, w = randn(2, 3, 64, dtype=torch.float16), randn(32, 64, dtype=torch.float16)
    if with_terms:
        y = functional.act_matmul_and_act(x, w, randn(32, dtype=torch.float16),
                                          lora_states=randn(2, 3, 32, dtype=torch.float16),
                                          post_act_method=ActivationType.GELU_TANH)
    else:
        y = functional.act_matmul_and_act(x, w, None)
    (grid, args, meta), = kernel.launches
    assert len(args) == 17 and args[5:9] == (32, 6, 32, 64) and args[9:13] == (64, 1, 1, 64) and args[15:] == (32, 1)
    assert y.shape == (2, 3, 32) and args[4].data_ptr() == y.data_ptr()
    if with_terms:
        assert args[3].shape == (6, 32) and args[13:15] == (32, 1)
    else:
        assert args[2] is None and args[3] is None and args[13:15] == (0, 0)
    assert list(meta) == ["HAS_BIAS", "PRE_ACTIVATION_METHOD", "POST_ACTIVATION_METHOD", "ACC_TYPE"]
    assert meta["HAS_BIAS"] is with_terms and meta["PRE_ACTIVATION_METHOD"] is ActivationType.IDENTITY
    post = ActivationType.GELU_TANH if with_terms else ActivationType.IDENTITY
    assert meta["POST_ACTIVATION_METHOD"] is post
    assert grid(META={"BLOCK_M": 32, "BLOCK_N": 16}) == (2,)


@pytest.mark.parametrize("operator, kernel_name", GEMMS)
@pytest.mark.parametrize("m, m_for_tune", [(1, 32), (32, 32), (33, 64), (255, 256), (256, 256), (257, 512),
                                           (1792, 1792), (1793, 2048), (2048, 2048), (3000, 2048)])
def test_tuning_size(record, operator, kernel_name, m, m_for_tune):
    kernel = record(kernel_name)
    getattr(functional, operator)(torch.empty(m, 16, dtype=torch.float16), torch.empty(8, 16, dtype=torch.float16),
                                  None)
    position = 7 if operator == "fuse_linear_mul_residual" else 5
    assert kernel.launches[0][1][position:position + 2] == (m_for_tune, m)


@pytest.mark.parametrize("dtype", DTYPES)
def test_results_of_many_row_and_column_tiles(dtype):
    """More row tiles than one group of the tile order, and several column tiles, none of them full."""
    x, w = randn(300, 24, dtype=dtype), randn(136, 24, dtype=dtype) / 4
    b, s, r = randn(136, dtype=dtype), randn(136, dtype=dtype), randn(300, 136, dtype=dtype)
    assert_matches(functional.fuse_linear_mul_residual(x, w, b, s, r), linear(x, w, b) * f64(s) + f64(r))
    assert_matches(functional.act_matmul_and_act(x, w, b, post_act_method=ActivationType.SILU),
                   ACTIVATIONS[ActivationType.SILU](linear(x, w, b)))


@pytest.mark.parametrize("operator, kernel_name, entry", [
    (*GEMMS[0], "quorvel.nn.functional.fuse_linear_mul_residual.lambda"),
    (*GEMMS[1], "quorvel.nn.functional.act_matmul_and_act.lambda2"),
])
def test_grid_function_names_and_traceback(record, operator, kernel_name, entry):
    kernel = record(kernel_name)
    getattr(functional, operator)(randn(4, 16, dtype=torch.float16), randn(8, 16, dtype=torch.float16), None)
    grid = kernel.launches[0][0]
    assert grid.__qualname__ == f"{operator}.<locals>.<lambda>"
    with pytest.raises(KeyError) as failure:
        grid({"BLOCK_M": 16})
    assert entry in [frame.name for frame in failure.traceback]


# Messages and argument counts

def test_incompatible_dimensions_messages():
    x, w = randn(2, 3, 64, dtype=torch.float16), randn(32, 128, dtype=torch.float16)
    with pytest.raises(AssertionError, match=exact(
            "Incompatible dimensions, x.shape=torch.Size([6, 64]) vs w.shape=torch.Size([32, 128])")):
        functional.fuse_linear_mul_residual(x, w, None)
    with pytest.raises(AssertionError, match=exact(
            "Incompatible dimensions, torch.Size([6, 64]) vs torch.Size([32, 128])")):
        functional.act_matmul_and_act(x, w, None)


@pytest.mark.parametrize("operator, args, message", [
    ("fuse_linear_mul_residual", 2, "fuse_linear_mul_residual() takes at least 3 positional arguments (2 given)"),
    ("fuse_linear_mul_residual", 6, "fuse_linear_mul_residual() takes at most 5 positional arguments (6 given)"),
    ("act_matmul_and_act", 4, "act_matmul_and_act() takes exactly 3 positional arguments (4 given)"),
])
def test_argument_counts(operator, args, message):
    with pytest.raises(TypeError, match=exact(message)):
        getattr(functional, operator)(*[None] * args)


def test_bias_of_another_size_is_refused():
    """The kernels read N bias values: a shorter or longer bias would be read wrongly."""
    x, w = randn(4, 16, dtype=torch.float16), randn(8, 16, dtype=torch.float16)
    with pytest.raises(ValueError, match=exact("b must be a contiguous tensor of 8 elements")):
        functional.fuse_linear_mul_residual(x, w, randn(7, dtype=torch.float16))
    with pytest.raises(ValueError, match=exact("b must be a contiguous tensor of 8 elements")):
        functional.act_matmul_and_act(x, w, randn(18, dtype=torch.float16)[::2])


def test_shape_tests_when_assertions_are_off():
    """Optimised, a width the kernels would overrun is refused as with assertions, with the same AssertionError."""
    code = textwrap.dedent("""
        import torch
        from quorvel.kernels.utils import configured
        from quorvel.nn import functional
        x, w = torch.zeros(6, 64, dtype=torch.float16), torch.zeros(32, 128, dtype=torch.float16)
        w8 = torch.zeros(32, 64).to(torch.float8_e4m3fn)
        narrow = w8[:, :32]

        def per_token_fallback():
            # Its row epilogue would read a per-token scale for each 32-wide row: twice as many as there are.
            with configured(torch_scaled_mm=True):
                functional.quant_fp8_act_matmul_and_act(x, narrow, torch.ones(1), None, act_per_tensor=False)

        for call in [
            lambda: functional.fuse_linear_mul_residual(x, w, None),
            lambda: functional.act_matmul_and_act(x, w, None),
            lambda: functional.fuse_quant_fp8_linear_mul_residual(x, w8, torch.ones(1), None, weight_per_tensor=False),
            lambda: functional.fuse_quant_fp8_linear_mul_residual(x, narrow, torch.ones(1), None),
            lambda: functional.quant_fp8_act_matmul_and_act(x, narrow, torch.ones(1), None),
            per_token_fallback,
        ]:
            try:
                call()
            except AssertionError as error:
                print(type(error).__name__, error)
    """)
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "AssertionError Incompatible dimensions, x.shape=torch.Size([6, 64]) vs w.shape=torch.Size([32, 128])",
        "AssertionError Incompatible dimensions, torch.Size([6, 64]) vs torch.Size([32, 128])",
        "AssertionError Incompatible dimensions, w_s.shape=torch.Size([1]) vs w.shape=torch.Size([32, 64])",
        "AssertionError Incompatible dimensions, x.shape=torch.Size([6, 64]) vs w.shape=torch.Size([32, 32])",
        "AssertionError Incompatible dimensions, torch.Size([6, 64]) vs torch.Size([32, 32])",
        "AssertionError Incompatible dimensions, torch.Size([6, 64]) vs torch.Size([32, 32])",
    ]
