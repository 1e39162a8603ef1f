"""The FP8 fused linear operators of quorvel.nn.functional, their fallbacks and their kernels."""

import types

import pytest
import torch
import triton

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.utils import (
    QuantType,
    _ActivationType2TorchMethod,
    act_and_fp8_quantize,
    configured,
    fp8_quantize,
)
from quorvel.nn import functional

from .linear_reference import (
    ACTIVATIONS,
    DTYPES,
    FP8,
    assert_matches,
    dequantized,
    f64,
    fp8_linear,
    fp8_weight,
    quant_type,
    quantizable,
    weight_scale,
)
from .helpers import exact

K, N = 72, 40


def randn(*shape, dtype):
    return torch.randn(*shape, dtype=dtype)


@pytest.fixture
def scaled_mm_calls(monkeypatch):
    """Records each call of the scaled matmul (its keywords and result) and runs it."""
    calls = []
    real = functional.quorvel_cuda._scaled_mm

    def spy(a, b, **kwargs):
        result = real(a, b, **kwargs)
        calls.append(dict(kwargs, result=result))
        return result

    monkeypatch.setattr(functional, "quorvel_cuda", types.SimpleNamespace(_scaled_mm=spy))
    return calls


@pytest.fixture
def fallback_calls(monkeypatch):
    """Records each call of _quant_fp8_linear_mul_residual and runs it."""
    calls = []
    real = functional._quant_fp8_linear_mul_residual

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(functional, "_quant_fp8_linear_mul_residual", spy)
    return calls


@pytest.fixture
def switch_calls(monkeypatch):
    """Counts the calls of force_torch_scaled_mm; its value is set per test."""
    calls = []

    def set_value(value):
        def switch():
            calls.append(value)
            return value

        monkeypatch.setattr(functional, "force_torch_scaled_mm", switch)
        return calls

    return set_value


PATHS = {"fused": False, "fallback": True}


def operands(x_shape, dtype, act_per_tensor, weight_per_tensor, terms, n=N):
    """Inputs of one call; the per-batch multiplier is (B, N), or (N,) for 2-D x."""
    out_shape = x_shape[:-1] + (n,)
    batch_shape = x_shape[:-2] if len(x_shape) == 3 else ()
    return dict(
        x=quantizable(x_shape, dtype),
        w=fp8_weight(n, x_shape[-1]),
        w_s=weight_scale(n, weight_per_tensor, dtype),
        b=randn(n, dtype=dtype) if "b" in terms.split() else None,
        s=randn(*batch_shape, n, dtype=dtype) if "s" in terms.split() else None,
        r=randn(*out_shape, dtype=dtype) if "r" in terms.split() else None,
        lora_states=randn(*out_shape, dtype=dtype) if "lora" in terms.split() else None,
        act_per_tensor=act_per_tensor,
        weight_per_tensor=weight_per_tensor,
    )


def linear_reference(x, w, w_s, b, s, r, lora_states, act_per_tensor, weight_per_tensor):
    """The float64 result from the quantizer's own (quantized, scale) pair."""
    quantized, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=quant_type(act_per_tensor))
    y = fp8_linear(dequantized(quantized, scale, act_per_tensor), w, w_s, b, lora_states)
    if s is not None:
        y = y * f64(s).reshape(*s.shape[:-1], *([1] * (y.dim() - s.dim())), s.shape[-1])
    if r is not None:
        y = y + f64(r)
    return y


def act_reference(x, w, w_s, b, lora_states, pre, post, act_per_tensor):
    quantized, scale = act_and_fp8_quantize(x, fp8_dtype=FP8, quant_type=quant_type(act_per_tensor), act_method=pre)
    return ACTIVATIONS[post](fp8_linear(dequantized(quantized, scale, act_per_tensor), w, w_s, b, lora_states))


def call_linear(args, **overrides):
    args = dict(args, **overrides)
    return functional.fuse_quant_fp8_linear_mul_residual(
        args["x"], args["w"], args["w_s"], args["b"], args["s"], args["r"], lora_states=args["lora_states"],
        act_per_tensor=args["act_per_tensor"], weight_per_tensor=args["weight_per_tensor"])


# fuse_quant_fp8_linear_mul_residual and its fallback _quant_fp8_linear_mul_residual

LINEAR_CASES = [
    ((2, 10, K), True, True, "b s r lora"),
    ((2, 10, K), False, False, "b s r lora"),
    ((2, 10, K), True, False, "r lora"),
    ((2, 10, K), False, True, "s"),
    ((20, K), False, True, "b s"),
    ((20, K), True, True, ""),
    ((20, K), False, False, "r lora"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("x_shape, act_per_tensor, weight_per_tensor, terms", LINEAR_CASES)
def test_fp8_linear_matches_reference(fallback_calls, dtype, path, x_shape, act_per_tensor, weight_per_tensor,
                                      terms):
    args = operands(x_shape, dtype, act_per_tensor, weight_per_tensor, terms)
    with configured(torch_scaled_mm=PATHS[path]):
        y = call_linear(args)
    assert len(fallback_calls) == (path == "fallback")
    assert y.shape == x_shape[:-1] + (N,) and y.dtype == dtype
    assert_matches(y, linear_reference(**args))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(True, True), (False, False)])
def test_fp8_linear_fused_and_fallback_agree(dtype, act_per_tensor, weight_per_tensor):
    args = operands((2, 10, K), dtype, act_per_tensor, weight_per_tensor, "b s r lora")
    fused = call_linear(args)
    with configured(torch_scaled_mm=True):
        fallback = call_linear(args)
    assert_matches(fallback, f64(fused), rtol_factor=2)


def test_fp8_linear_reads_strided_input_weight_and_residual():
    args = operands((2, 10, K), torch.float16, False, False, "b s r lora")
    args["x"] = args["x"].permute(2, 1, 0).contiguous().permute(2, 1, 0)  # its quantized form keeps these strides
    args["w"] = args["w"].t().contiguous().t()
    args["r"] = args["r"].transpose(1, 2).contiguous().transpose(1, 2)
    assert not (args["x"].is_contiguous() or args["w"].is_contiguous() or args["r"].is_contiguous())
    for force in PATHS.values():
        with configured(torch_scaled_mm=force):
            assert_matches(call_linear(args), linear_reference(**args))


def test_fallback_quantizes_a_non_contiguous_input_like_its_copy():
    args = operands((2, 10, K), torch.bfloat16, False, False, "b")
    strided = args["x"].transpose(0, 1).contiguous().transpose(0, 1)
    assert not strided.is_contiguous()
    y = functional._quant_fp8_linear_mul_residual(strided, args["w"], args["w_s"], args["b"], act_per_tensor=False,
                                                  weight_per_tensor=False)
    assert_matches(y, linear_reference(**args))


@pytest.mark.parametrize("k, fused", [(8192, True), (8193, False)])
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(True, True), (False, False)])
def test_fp8_linear_reduction_width_chooses_the_path(fallback_calls, switch_calls, k, fused, act_per_tensor,
                                                     weight_per_tensor):
    switched = switch_calls(False)
    args = operands((2, 3, k), torch.float16, act_per_tensor, weight_per_tensor, "b s r lora", n=8)
    y = call_linear(args)
    assert (len(fallback_calls), len(switched)) == ((0, 1) if fused else (1, 0))
    assert_matches(y, linear_reference(**args))


def test_fp8_linear_hands_the_fallback_its_arguments_unchanged(fallback_calls):
    args = operands((2, 10, K), torch.float16, 1, False, "b s r lora")
    args["s"] = args["s"].reshape(2, 1, N)
    with configured(torch_scaled_mm=True):
        call_linear(args)
    (positional, keywords), = fallback_calls
    assert all(a is args[name] for a, name in zip(positional, ["x", "w", "w_s", "b", "s", "r"]))
    assert keywords == {"lora_states": args["lora_states"], "act_per_tensor": 1, "weight_per_tensor": False}
    assert type(keywords["act_per_tensor"]) is int


@pytest.mark.parametrize("dtype, act_per_tensor, weight_per_tensor, product_dtype", [
    (torch.float16, True, True, torch.float16),
    (torch.bfloat16, True, True, torch.bfloat16),
    (torch.float16, False, True, torch.float32),
    (torch.float16, True, False, torch.float32),
    (torch.bfloat16, False, False, torch.bfloat16),
])
def test_fallback_product_dtype_and_scales(scaled_mm_calls, dtype, act_per_tensor, weight_per_tensor, product_dtype):
    args = operands((2, 10, K), dtype, act_per_tensor, weight_per_tensor, "b")
    y = functional._quant_fp8_linear_mul_residual(args["x"], args["w"], args["w_s"], args["b"],
                                                  act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
    (call,), unit = scaled_mm_calls, not (act_per_tensor and weight_per_tensor)
    assert call["out_dtype"] == product_dtype and call["result"].dtype == product_dtype
    assert (call["bias"] is None) == unit and (call["scale_a"] is call["scale_b"]) == unit
    assert y.dtype == dtype
    assert_matches(y, linear_reference(**dict(args, s=None, r=None, lora_states=None)))


@pytest.mark.parametrize("n, block_size, num_warps", [(1024, 1024, 4), (1025, 2048, 8), (2048, 2048, 8),
                                                      (2049, 4096, 16), (4096, 4096, 16)])
@pytest.mark.parametrize("per_tensor, kernel_name", [
    (True, "_quorvel_fuse_mul_bias_scale_residual_2d_or_3d"),
    (False, "_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d"),
])
def test_fallback_epilogue_launch_sizes(record, n, block_size, num_warps, per_tensor, kernel_name):
    kernel = record(kernel_name)
    x = quantizable((1, 16), torch.float16)
    w_s = weight_scale(n, per_tensor, torch.float16)
    functional._quant_fp8_linear_mul_residual(x, fp8_weight(n, 16), w_s, None, act_per_tensor=per_tensor,
                                              weight_per_tensor=per_tensor)
    (grid, args, meta), = kernel.launches
    assert grid == (1, 1) and (meta["BLOCK_SIZE"], meta["num_warps"]) == (block_size, num_warps)
    assert list(meta) == ["HAS_BIAS", "ACT_PER_TENSOR", "WEIGHT_PER_TENSOR", "BLOCK_SIZE", "num_warps",
                          "ACTIVATION_METHOD"]
    assert len(args) == (20 if per_tensor else 24)


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(True, True), (False, True), (True, False)])
def test_fallback_epilogue_batch_strides(record, act_per_tensor, weight_per_tensor):
    """A 3-D input: every batch stride is its tensor's stride(0); the activation scale's only when per token."""
    path_a = act_per_tensor and weight_per_tensor
    kernel = record("_quorvel_fuse_mul_bias_scale_residual_2d_or_3d" if path_a
                    else "_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d")
    args = operands((2, 10, K), torch.float16, act_per_tensor, weight_per_tensor, "b s r lora")
    functional._quant_fp8_linear_mul_residual(**args)
    (grid, launched, meta), = kernel.launches
    rows = (10 * N, N, 1)
    assert grid == (10, 2) and meta["HAS_BIAS"] is not path_a
    if path_a:  # activation-scale batch stride, s, then the product, r and out
        assert launched[8:] == (0, N, 1) + rows * 3
    else:  # activation-scale batch stride, s, then the product, the LoRA term, r and out
        assert launched[9:] == (0 if act_per_tensor else 10, N, 1) + rows * 4


# quant_fp8_act_matmul_and_act

ACT_CASES = [
    ((2, 10, K), True, True, ActivationType.IDENTITY, ActivationType.IDENTITY, "b lora"),
    ((2, 10, K), False, False, ActivationType.SILU, ActivationType.GELU_TANH, "b lora"),
    ((2, 10, K), True, False, ActivationType.GELU, ActivationType.SILU, "lora"),
    ((20, K), False, True, ActivationType.IDENTITY, ActivationType.GELU, "b"),
    ((20, K), True, True, ActivationType.GELU_TANH, ActivationType.SILU, ""),
    ((20, K), False, False, ActivationType.IDENTITY, ActivationType.IDENTITY, "lora"),
]


def call_act(args, pre, post):
    return functional.quant_fp8_act_matmul_and_act(
        args["x"], args["w"], args["w_s"], args["b"], lora_states=args["lora_states"], pre_act_method=pre,
        post_act_method=post, act_per_tensor=args["act_per_tensor"], weight_per_tensor=args["weight_per_tensor"])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("x_shape, act_per_tensor, weight_per_tensor, pre, post, terms", ACT_CASES)
def test_fp8_act_matmul_matches_reference(scaled_mm_calls, dtype, path, x_shape, act_per_tensor, weight_per_tensor,
                                          pre, post, terms):
    args = operands(x_shape, dtype, act_per_tensor, weight_per_tensor, terms)
    with configured(torch_scaled_mm=PATHS[path]):
        y = call_act(args, pre, post)
    assert len(scaled_mm_calls) == (path == "fallback")
    assert y.shape == x_shape[:-1] + (N,) and y.dtype == dtype
    expected = act_reference(args["x"], args["w"], args["w_s"], args["b"], args["lora_states"], pre, post,
                             act_per_tensor)
    assert_matches(y, expected)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(True, True), (False, True), (False, False)])
def test_fp8_act_matmul_fused_and_fallback_agree(dtype, act_per_tensor, weight_per_tensor):
    args = operands((2, 10, K), dtype, act_per_tensor, weight_per_tensor, "b lora")
    fused = call_act(args, ActivationType.SILU, ActivationType.GELU)
    with configured(torch_scaled_mm=True):
        fallback = call_act(args, ActivationType.SILU, ActivationType.GELU)
    assert_matches(fallback, f64(fused), rtol_factor=2)


@pytest.mark.parametrize("k, fused", [(8192, True), (8193, False)])
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(True, True), (False, True)])
def test_fp8_act_matmul_reduction_width_chooses_the_path(scaled_mm_calls, switch_calls, k, fused, act_per_tensor,
                                                         weight_per_tensor):
    switched = switch_calls(False)
    args = operands((2, 3, k), torch.bfloat16, act_per_tensor, weight_per_tensor, "b lora", n=8)
    y = call_act(args, ActivationType.IDENTITY, ActivationType.SILU)
    assert (len(scaled_mm_calls), len(switched)) == ((0, 1) if fused else (1, 0))
    expected = act_reference(args["x"], args["w"], args["w_s"], args["b"], args["lora_states"],
                             ActivationType.IDENTITY, ActivationType.SILU, act_per_tensor)
    assert_matches(y, expected)


@pytest.mark.parametrize("x_shape, order", [((20, K), (1, 0)), ((2, 10, K), (2, 1, 0))])
def test_fp8_act_matmul_reads_a_strided_input_and_weight(x_shape, order):
    args = operands(x_shape, torch.float16, False, False, "b")
    args["x"] = args["x"].permute(*order).contiguous().permute(*order)  # its quantized form keeps these strides
    args["w"] = args["w"].t().contiguous().t()
    expected = act_reference(args["x"], args["w"], args["w_s"], args["b"], None, ActivationType.IDENTITY,
                             ActivationType.GELU, False)
    for force in PATHS.values():
        with configured(torch_scaled_mm=force):
            assert_matches(call_act(args, ActivationType.IDENTITY, ActivationType.GELU), expected)


@pytest.mark.parametrize("act_per_tensor", [True, False])
@pytest.mark.parametrize("pre", [ActivationType.SILU, ActivationType.GELU_TANH])
def test_fp8_act_matmul_kernel_rounds_its_own_pre_activation_to_fp8(act_per_tensor, pre):
    """The kernel's fused pre-activation (the operator activates in the quantizer instead): the
    activated input goes back to FP8 under the row scale and the product stays FP8."""
    from quorvel.kernels.gemm import _quorvel_quant_fp8_act_and_matmul_and_act_kernel as kernel

    m = 20
    x = quantizable((m, K), torch.float16)
    fp8_x, x_scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=quant_type(act_per_tensor))
    w, w_s = fp8_weight(N, K), weight_scale(N, False, torch.float32)
    y = torch.empty(m, N, dtype=torch.float16)
    grid = lambda meta: (triton.cdiv(m, meta["BLOCK_M"]) * triton.cdiv(N, meta["BLOCK_N"]), 1)
    kernel[grid](fp8_x, x_scale, w, w_s, None, None, y, 32, m, N, K, 0, 0, fp8_x.stride(0), fp8_x.stride(1),
                 w.stride(1), w.stride(0), 0, 0, 0, 0, y.stride(0), y.stride(1), HAS_BIAS=False,
                 PRE_ACTIVATION_METHOD=pre, POST_ACTIVATION_METHOD=ActivationType.IDENTITY,
                 ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=False)

    row_scales = x_scale.reshape(-1, 1).double()
    activated = ACTIVATIONS[pre](dequantized(fp8_x, x_scale, act_per_tensor))
    rounded = (activated / row_scales).float().to(FP8).double() * row_scales
    assert_matches(y, fp8_linear(rounded, w, w_s))


@pytest.mark.parametrize("x_shape", [(K,), (2, 2, 3, K)])
def test_fp8_act_matmul_fallback_takes_any_number_of_leading_dimensions(x_shape):
    args = operands(x_shape, torch.float16, False, True, "b lora")
    with pytest.raises(NotImplementedError, match=exact("Only support 2-D or 3-D tensor for now!")):
        call_act(args, ActivationType.IDENTITY, ActivationType.IDENTITY)
    with configured(torch_scaled_mm=True):
        y = call_act(args, ActivationType.IDENTITY, ActivationType.IDENTITY)
    assert y.shape == x_shape[:-1] + (N,)
    assert_matches(y, act_reference(args["x"], args["w"], args["w_s"], args["b"], args["lora_states"],
                                    ActivationType.IDENTITY, ActivationType.IDENTITY, False))


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(True, True), (False, False)])
def test_fp8_results_of_many_row_and_column_tiles(act_per_tensor, weight_per_tensor):
    """More row tiles than one group of the tile order, and several column tiles, none of them full."""
    args = operands((2, 300, 24), torch.bfloat16, act_per_tensor, weight_per_tensor, "b s r lora", n=136)
    assert_matches(call_linear(args), linear_reference(**args))
    expected = act_reference(args["x"], args["w"], args["w_s"], args["b"], args["lora_states"],
                             ActivationType.IDENTITY, ActivationType.GELU, act_per_tensor)
    assert_matches(call_act(args, ActivationType.IDENTITY, ActivationType.GELU), expected)


# Mended faults

@pytest.mark.parametrize("operator", ["act", "linear"])
def test_unit_scale_fallback_keeps_a_float16_product_in_float32(scaled_mm_calls, operator):
    """Every FP8 product is 448 · 448: a float16 raw product would sum to inf."""
    x = torch.full((4, K), 448 * 2.0 ** -8, dtype=torch.float16)
    w = torch.full((N, K), 448.0).to(FP8)
    w_s = weight_scale(N, False, torch.float16) * 2.0 ** -8
    with configured(torch_scaled_mm=True):
        if operator == "act":
            y = functional.quant_fp8_act_matmul_and_act(x, w, w_s, None, act_per_tensor=False,
                                                        weight_per_tensor=False)
        else:
            y = functional.fuse_quant_fp8_linear_mul_residual(x, w, w_s, None, act_per_tensor=False,
                                                              weight_per_tensor=False)
    assert scaled_mm_calls[0]["out_dtype"] == torch.float32
    assert torch.isfinite(y).all()
    assert_matches(y, (f64(x) @ f64(w).t()) * f64(w_s))


@pytest.mark.parametrize("operator", ["act", "linear"])
@pytest.mark.parametrize("path", PATHS)
def test_lora_term_of_another_shape_with_as_many_elements(operator, path):
    """A (B·M, N) term for a (B, M, K) input gives what the (B, M, N) term gives."""
    args = operands((2, 10, K), torch.float16, False, False, "b lora")
    flat = dict(args, lora_states=args["lora_states"].reshape(20, N))
    with configured(torch_scaled_mm=PATHS[path]):
        if operator == "act":
            results = [call_act(a, ActivationType.IDENTITY, ActivationType.IDENTITY) for a in (args, flat)]
        else:
            results = [call_linear(a) for a in (args, flat)]
    torch.testing.assert_close(results[1], results[0], rtol=0, atol=0)
    expected = linear_reference(**dict(args, s=None, r=None))
    assert_matches(results[1], expected)


# Launches

def test_fp8_linear_launch_of_a_2d_input(record):
    kernel = record("_quorvel_fuse_quant_fp8_linear_mul_residual_kernel")
    args = operands((300, K), torch.float16, False, False, "")
    call_linear(args)
    (grid, launched, meta), = kernel.launches
    assert len(launched) == 30 and launched[4:8] == (None,) * 4
    assert launched[9:13] == (512, 300, N, K)
    assert [launched[i] for i in (13, 14, 15, 16, 21, 22, 23, 24, 25, 26, 27)] == [0] * 11
    assert launched[17:21] == (K, 1, 1, K) and launched[28:] == (N, 1)
    assert meta == {"HAS_BIAS": False, "ACT_PER_TENSOR": False, "WEIGHT_PER_TENSOR": False}
    assert grid({"BLOCK_M": 128, "BLOCK_N": 16}) == (9, 1)


@pytest.mark.parametrize("act_per_tensor, scale_batch_stride", [(False, 10), (1, 0)])
def test_fp8_linear_launch_of_a_3d_input(record, act_per_tensor, scale_batch_stride):
    kernel = record("_quorvel_fuse_quant_fp8_linear_mul_residual_kernel")
    args = operands((2, 10, K), torch.float16, act_per_tensor, True, "b s r lora")
    call_linear(args)
    (grid, launched, meta), = kernel.launches
    assert launched[13] == scale_batch_stride and launched[14:17] == (N, 1, 10 * K)
    assert launched[21:24] == (10 * N, N, 1) and launched[24:27] == (10 * N, N, 1) and launched[27] == 10 * N
    assert meta == {"HAS_BIAS": True, "ACT_PER_TENSOR": act_per_tensor, "WEIGHT_PER_TENSOR": True}
    assert type(meta["ACT_PER_TENSOR"]) is type(act_per_tensor)  # passed on as received
    assert grid({"BLOCK_M": 4, "BLOCK_N": 16}) == (9, 2)


def test_fp8_act_matmul_launch(record):
    kernel = record("_quorvel_quant_fp8_act_and_matmul_and_act_kernel")
    args = operands((20, K), torch.float16, False, True, "")
    call_act(args, ActivationType.SILU, ActivationType.GELU)
    (grid, launched, meta), = kernel.launches
    assert len(launched) == 23 and launched[4:6] == (None, None)
    assert launched[7:12] == (32, 20, N, K, 1) and launched[12] == 0 and launched[17:21] == (0, 0, 0, 0)
    assert list(meta.items()) == [("HAS_BIAS", False), ("PRE_ACTIVATION_METHOD", ActivationType.IDENTITY),
                                  ("POST_ACTIVATION_METHOD", ActivationType.GELU), ("ACT_PER_TENSOR", False),
                                  ("WEIGHT_PER_TENSOR", True)]
    assert grid({"BLOCK_M": 16, "BLOCK_N": 16}) == (6, 1)


@pytest.mark.parametrize("operator, kernel_name, position", [
    ("linear", "_quorvel_fuse_quant_fp8_linear_mul_residual_kernel", 9),
    ("act", "_quorvel_quant_fp8_act_and_matmul_and_act_kernel", 7),
])
@pytest.mark.parametrize("x_shape, m_for_tune", [((1, 16), 32), ((255, 16), 256), ((2, 256, 16), 256),
                                                 ((3, 300, 16), 512), ((1793, 16), 2048)])
def test_fp8_tuning_size_follows_the_rows_of_one_batch(record, operator, kernel_name, position, x_shape, m_for_tune):
    kernel = record(kernel_name)
    args = operands(x_shape, torch.float16, True, True, "", n=8)
    call_linear(args) if operator == "linear" else call_act(args, 0, 0)
    assert kernel.launches[0][1][position:position + 2] == (m_for_tune, x_shape[-2])


def test_fp8_act_matmul_launch_of_a_3d_input(record):
    kernel = record("_quorvel_quant_fp8_act_and_matmul_and_act_kernel")
    args = operands((2, 10, K), torch.float16, False, False, "b lora")
    y = call_act(args, ActivationType.SILU, ActivationType.IDENTITY)
    (grid, launched, meta), = kernel.launches
    assert y.shape == (2, 10, N) and launched[6].data_ptr() == y.data_ptr()
    assert launched[4] is args["b"] and launched[5].shape == (2, 10, N) and launched[7:11] == (32, 10, N, K)
    assert launched[11:17] == (10, 10 * K, K, 1, 1, K)  # scale batch stride, input strides, weight strides
    assert launched[17:20] == (10 * N, N, 1) and launched[20:] == (10 * N, N, 1)
    assert meta["HAS_BIAS"] is True and meta["PRE_ACTIVATION_METHOD"] is ActivationType.IDENTITY
    assert grid({"BLOCK_M": 4, "BLOCK_N": 16}) == (9, 2)


@pytest.mark.parametrize("per_tensor, kernel_name", [
    (True, "_quorvel_fuse_mul_bias_scale_residual_2d_or_3d"),
    (False, "_quorvel_fuse_mul_bias_add_scale_residual_2d_or_3d"),
])
@pytest.mark.parametrize("with_bias", [True, False])
def test_fallback_epilogue_launch_of_a_2d_input(record, scaled_mm_calls, per_tensor, kernel_name, with_bias):
    """B is 1: batch strides are 0, and the multiplier and residual, viewed (1, N) and (1, M, N), pass their own."""
    kernel = record(kernel_name)
    args = operands((20, K), torch.float16, per_tensor, per_tensor, "b s r" if with_bias else "s r")
    functional._quant_fp8_linear_mul_residual(**args)
    (grid, launched, meta), = kernel.launches
    (call,) = scaled_mm_calls
    assert grid == (20, 1) and launched[0].data_ptr() == call["result"].data_ptr()
    if per_tensor:
        assert call["bias"] is args["b"] and launched[1:4] == (None,) * 3 and meta["HAS_BIAS"] is False
        s, r, strides = launched[4], launched[5], launched[8:]
    else:
        assert call["bias"] is None and launched[3] is args["b"] and meta["HAS_BIAS"] is with_bias
        assert launched[4] is None and launched[15:18] == (0, 0, 0)
        s, r, strides = launched[5], launched[6], launched[9:15] + launched[18:]
    assert s.shape == (1, N) and r.shape == (1, 20, N)
    assert strides == (0, N, 1, 0, N, 1, 20 * N, N, 1, 0, N, 1)


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor, terms", [(False, True, "b"), (True, False, "")])
def test_fp8_act_matmul_unit_scale_epilogue_launch(record, act_per_tensor, weight_per_tensor, terms):
    kernel = record("_quorvel_fuse_mul_bias_add_scale_residual")
    args = operands((2, 10, K), torch.float16, act_per_tensor, weight_per_tensor, terms)
    with configured(torch_scaled_mm=True):
        call_act(args, ActivationType.IDENTITY, ActivationType.GELU_TANH)
    (grid, launched, meta), = kernel.launches
    assert grid == (20,) and len(launched) == 18
    assert launched[1].shape == ((1,) if act_per_tensor else (20, 1)) and launched[2] is args["w_s"]
    assert launched[3] is args["b"] and launched[4:7] == (None,) * 3 and launched[8] == N
    assert launched[9:] == (0, N, 1, 0, 0, 0, 0, N, 1)
    assert list(meta) == ["HAS_BIAS", "ACT_PER_TENSOR", "WEIGHT_PER_TENSOR", "BLOCK_SIZE", "ACTIVATION_METHOD",
                          "num_warps"]
    assert meta["HAS_BIAS"] is (args["b"] is not None) and meta["ACTIVATION_METHOD"] is ActivationType.GELU_TANH
    assert (meta["ACT_PER_TENSOR"], meta["WEIGHT_PER_TENSOR"]) == (act_per_tensor, weight_per_tensor)


def test_fp8_act_matmul_per_tensor_fallback(record, scaled_mm_calls):
    """Both scales and no bias go to the scaled matmul; the post-activation is PyTorch's, no epilogue launch."""
    kernel = record("_quorvel_fuse_mul_bias_add_scale_residual")
    args = operands((20, K), torch.bfloat16, True, True, "")
    with configured(torch_scaled_mm=True):
        y = call_act(args, ActivationType.IDENTITY, ActivationType.GELU)
    (call,) = scaled_mm_calls
    assert kernel.launches == [] and call["bias"] is None and call["out_dtype"] == torch.bfloat16
    assert call["scale_b"].dtype == torch.float32 and call["scale_b"].item() == args["w_s"].item()
    assert call["scale_a"].item() == fp8_quantize(args["x"], fp8_dtype=FP8)[1].item()
    assert_matches(y, act_reference(args["x"], args["w"], args["w_s"], None, None, ActivationType.IDENTITY,
                                    ActivationType.GELU, True))


# Messages, argument counts and refused operands

@pytest.mark.parametrize("operator", ["linear", "act"])
def test_weight_that_is_not_fp8(operator):
    args = operands((4, K), torch.float16, True, True, "")
    args["w"] = args["w"].half()
    call = call_linear if operator == "linear" else lambda a: call_act(a, 0, 0)
    with pytest.raises(AssertionError, match=exact("Only support fp8 quantization now, but got torch.float16 "
                                                   "weight input!")):
        call(args)


@pytest.mark.parametrize("operator", ["linear", "fallback", "act"])
def test_per_feature_weight_scale_of_the_wrong_length(operator):
    args = operands((4, K), torch.float16, True, False, "")
    args["w_s"] = args["w_s"][:1]
    calls = {
        "linear": call_linear,
        "fallback": lambda a: functional._quant_fp8_linear_mul_residual(
            a["x"], a["w"], a["w_s"], None, act_per_tensor=True, weight_per_tensor=False),
        "act": lambda a: call_act(a, 0, 0),
    }
    with pytest.raises(AssertionError, match=exact("Incompatible dimensions, w_s.shape=torch.Size([1]) vs "
                                                   f"w.shape=torch.Size([{N}, {K}])")):
        calls[operator](args)


def test_input_width_messages():
    args = operands((2, 3, 64), torch.float16, True, True, "")
    args["w"] = fp8_weight(N, K)
    with pytest.raises(AssertionError, match=exact(
            f"Incompatible dimensions, x.shape=torch.Size([2, 3, 64]) vs w.shape=torch.Size([{N}, {K}])")):
        call_linear(args)
    with pytest.raises(AssertionError, match=exact(
            f"Incompatible dimensions, torch.Size([2, 3, 64]) vs torch.Size([{N}, {K}])")):
        call_act(args, 0, 0)


FP8_MESSAGE = "Only support fp8 quantization now, but got torch.float16 weight input!"
W_S_MESSAGE = f"Incompatible dimensions, w_s.shape=torch.Size([1]) vs w.shape=torch.Size([{N}, {K}])"
RANK_MESSAGE = "Only support 2-D or 3-D tensor for now!"


@pytest.mark.parametrize("operator, x_shape, fp8, short_w_s, error, message, quantized", [
    ("linear", (4, K), False, True, AssertionError, FP8_MESSAGE, False),
    ("linear", (1, 2, 3, K), True, True, AssertionError, W_S_MESSAGE, False),
    ("linear", (1, 2, 3, 64), True, False, NotImplementedError, RANK_MESSAGE, True),
    ("act", (4, 64), False, True, AssertionError, FP8_MESSAGE, False),
    ("act", (4, 64), True, True, AssertionError,
     f"Incompatible dimensions, torch.Size([4, 64]) vs torch.Size([{N}, {K}])", False),
    ("act", (1, 2, 3, K), True, True, AssertionError, W_S_MESSAGE, True),
    ("act", (1, 2, 3, K), True, False, NotImplementedError, RANK_MESSAGE, True),
    ("fallback", (K,), True, True, ValueError, "need more than 1 value to unpack", False),
    ("fallback", (4, 2 * K), True, True, AssertionError,
     f"Incompatible dimensions, x.shape=torch.Size([4, {2 * K}]) vs w.shape=torch.Size([{N}, {K}])", True),
])
def test_which_check_fails_first(monkeypatch, operator, x_shape, fp8, short_w_s, error, message, quantized):
    """Several faults at once: the first check in the operator's order reports, before or after quantizing."""
    quantizer = "act_and_fp8_quantize" if operator == "act" else "fp8_quantize"
    calls, real = [], getattr(functional, quantizer)
    monkeypatch.setattr(functional, quantizer, lambda *a, **kw: calls.append(a) or real(*a, **kw))
    args = operands(x_shape, torch.float16, True, False, "")
    args["w"] = fp8_weight(N, K) if fp8 else fp8_weight(N, K).half()
    if short_w_s:
        args["w_s"] = args["w_s"][:1]
    call = {"linear": call_linear, "act": lambda a: call_act(a, 0, 0),
            "fallback": lambda a: functional._quant_fp8_linear_mul_residual(**a)}[operator]
    with pytest.raises(error, match=exact(message)):
        call(args)
    assert len(calls) == quantized


@pytest.mark.parametrize("operator, w_shape, error, message", [
    ("linear", (N, K, 1), ValueError, "too many values to unpack (expected 2)"),
    ("linear", (K,), ValueError, "need more than 1 value to unpack"),
    ("act", (N, K, 1), ValueError, "too many values to unpack (expected 2)"),
    ("act", (K,), IndexError, "tuple index out of range"),
])
def test_weight_that_is_not_two_dimensional(operator, w_shape, error, message):
    args = dict(operands((4, K), torch.float16, True, True, ""), w=torch.zeros(w_shape).to(FP8))
    with pytest.raises(error, match=exact(message)):
        call_linear(args) if operator == "linear" else call_act(args, 0, 0)


@pytest.mark.parametrize("operator, quantizer", [("linear", "fp8_quantize"), ("fallback", "fp8_quantize"),
                                                 ("act", "act_and_fp8_quantize")])
def test_quantizer_result_must_be_a_pair(monkeypatch, operator, quantizer):
    args = operands((4, K), torch.float16, True, True, "")
    monkeypatch.setattr(functional, quantizer, lambda *a, **kw: (args["x"], None, None))
    with pytest.raises(ValueError, match=exact("too many values to unpack (expected 2)")):
        if operator == "linear":
            call_linear(args)
        elif operator == "act":
            call_act(args, 0, 0)
        else:
            functional._quant_fp8_linear_mul_residual(**args)


@pytest.mark.parametrize("x_shape, force, error, message", [
    ((K,), False, NotImplementedError, "Only support 2-D or 3-D tensor for now!"),
    ((1, 2, 3, K), False, NotImplementedError, "Only support 2-D or 3-D tensor for now!"),
    ((K,), True, ValueError, "need more than 1 value to unpack"),
    ((1, 2, 3, K), True, ValueError, "too many values to unpack (expected 2)"),
])
def test_fp8_linear_input_ranks(x_shape, force, error, message):
    args = operands(x_shape, torch.float16, True, True, "")
    with configured(torch_scaled_mm=force), pytest.raises(error, match=exact(message)):
        call_linear(args)


@pytest.mark.parametrize("operator, count, message", [
    ("fuse_quant_fp8_linear_mul_residual", 7,
     "fuse_quant_fp8_linear_mul_residual() takes at most 6 positional arguments (7 given)"),
    ("fuse_quant_fp8_linear_mul_residual", 3,
     "fuse_quant_fp8_linear_mul_residual() takes at least 4 positional arguments (3 given)"),
    ("_quant_fp8_linear_mul_residual", 7,
     "_quant_fp8_linear_mul_residual() takes at most 6 positional arguments (7 given)"),
    ("quant_fp8_act_matmul_and_act", 5, "quant_fp8_act_matmul_and_act() takes exactly 4 positional arguments "
                                        "(5 given)"),
])
def test_argument_counts(operator, count, message):
    with pytest.raises(TypeError, match=exact(message)):
        getattr(functional, operator)(*[None] * count)


@pytest.mark.parametrize("operator", ["linear", "act"])
@pytest.mark.parametrize("name, value, weight_per_tensor, message", [
    ("b", torch.zeros(N - 1, dtype=torch.float16), False, f"b must be a contiguous tensor of {N} elements"),
    ("w_s", torch.ones(2 * N, dtype=torch.float16)[::2], False, f"w_s must be a contiguous tensor of {N} elements"),
    ("w_s", torch.ones(0, dtype=torch.float16), True, "w_s must hold a scale"),
])
@pytest.mark.parametrize("path", PATHS)
def test_vectors_the_kernels_cannot_read_are_refused(operator, name, value, weight_per_tensor, message, path):
    """Kernels read the bias and a per-feature scale as N values at unit stride, a per-tensor scale as one value."""
    args = dict(operands((4, K), torch.float16, False, weight_per_tensor, ""), **{name: value})
    call = call_linear if operator == "linear" else lambda a: call_act(a, 0, 0)
    with configured(torch_scaled_mm=PATHS[path]), pytest.raises(ValueError, match=exact(message)):
        call(args)


# The quantization helpers these operators rely on

@pytest.mark.parametrize("member, formula", [
    (ActivationType.IDENTITY, lambda t: t),
    (ActivationType.SILU, lambda t: t / (1 + torch.exp(-t))),
    (ActivationType.GELU, lambda t: 0.5 * t * (1 + torch.erf(t / 2 ** 0.5))),
    (ActivationType.GELU_TANH, lambda t: 0.5 * t * (1 + torch.tanh((2 / torch.pi) ** 0.5 * (t + 0.044715 * t ** 3)))),
])
def test_activation_methods_and_act_and_fp8_quantize(member, formula):
    x = torch.linspace(-6, 6, 64, dtype=torch.float64).reshape(4, 16)
    torch.testing.assert_close(_ActivationType2TorchMethod[member](x), formula(x))
    x16 = x.to(torch.bfloat16).t()  # strided: the quantized rows must still be viewable as (-1, K)
    for mode in (QuantType.PER_TENSOR, QuantType.PER_TOKEN):
        quantized, scale = act_and_fp8_quantize(x16, fp8_dtype=FP8, quant_type=mode, act_method=member)
        expected_q, expected_scale = fp8_quantize(_ActivationType2TorchMethod[member](x16), fp8_dtype=FP8,
                                                  quant_type=mode)
        assert quantized.dtype == FP8 and quantized.is_contiguous()
        assert torch.equal(quantized.float(), expected_q.float())
        torch.testing.assert_close(scale, expected_scale)


# Kernels

def test_kernels_never_read_a_none_operand():
    """Flags that ask for a bias or for scales leave the term out when its tensor is None."""
    from quorvel.kernels.epilogue import _quorvel_fuse_mul_bias_add_scale_residual
    from quorvel.kernels.gemm import _quorvel_fuse_quant_fp8_linear_mul_residual_kernel

    mm, lora = randn(4, N, dtype=torch.float32), randn(4, N, dtype=torch.float16)
    y = torch.empty(4, N, dtype=torch.float16)
    _quorvel_fuse_mul_bias_add_scale_residual[(4,)](
        mm, None, None, None, lora, None, None, y, N, 0, N, 1, N, 1, 0, 0, N, 1, HAS_BIAS=True, ACT_PER_TENSOR=False,
        WEIGHT_PER_TENSOR=False, BLOCK_SIZE=64, ACTIVATION_METHOD=ActivationType.IDENTITY)
    assert_matches(y, f64(mm) + f64(lora))

    x, w = quantizable((6, K), torch.float16).to(FP8), fp8_weight(N, K)
    out = torch.empty(6, N, dtype=torch.bfloat16)

    def tiles(meta):
        return triton.cdiv(6, meta["BLOCK_M"]) * triton.cdiv(N, meta["BLOCK_N"]), 1

    _quorvel_fuse_quant_fp8_linear_mul_residual_kernel[tiles](
        x, None, w, None, None, None, None, None, out, 32, 6, N, K, 0, 0, 0, 0, K, 1, 1, K, 0, 0, 0, 0, 0, 0, 0, N, 1,
        HAS_BIAS=True, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False)
    assert_matches(out, f64(x) @ f64(w).t())


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor, with_bias", [(False, False, True), (True, False, False),
                                                                          (False, True, True), (True, True, True)])
def test_row_epilogue_of_the_fp8_linear_replacement(act_per_tensor, weight_per_tensor, with_bias):
    """The launch of the FP8 linear replacement: a unit-scale product, its scales and bias, row by row."""
    from quorvel.kernels.epilogue import _quorvel_fuse_mul_bias_scale_residual

    x = quantizable((6, K), torch.float16)
    quantized, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=quant_type(act_per_tensor))
    w, w_s = fp8_weight(N, K), weight_scale(N, weight_per_tensor, torch.float16)
    bias = randn(N, dtype=torch.float16) if with_bias else None
    mm_out = (quantized.float() @ w.float().t()).t().contiguous().t()  # strided rows
    output = torch.empty(6, N, dtype=torch.float16)
    _quorvel_fuse_mul_bias_scale_residual[(6,)](
        mm_out, scale.view(-1, 1), w_s, bias, None, None, output, N, 0, mm_out.stride(0), mm_out.stride(1), 0, 0,
        output.stride(0), output.stride(1), HAS_BIAS=with_bias, ACT_PER_TENSOR=act_per_tensor,
        WEIGHT_PER_TENSOR=weight_per_tensor, BLOCK_SIZE=64, num_warps=4, ACTIVATION_METHOD=ActivationType.IDENTITY)
    assert_matches(output, fp8_linear(dequantized(quantized, scale, act_per_tensor), w, w_s, bias))
