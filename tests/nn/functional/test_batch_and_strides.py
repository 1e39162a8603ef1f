"""What the fused operators take beyond the usual shapes, as PyTorch's formulas
take it: per-entry operands broadcast over the batch (an entry of one serving
every entry), strided operands, an overflowing row, the checks that hold under
python -O, and the refusal of a backward pass."""

import pytest
import torch
import torch.nn.functional as F

from quorvel.kernels.activations import ActivationType
from quorvel.kernels.utils import configured, fp8_quantize
from quorvel.nn import functional

from .helpers import exact, run_optimised
from .linear_reference import (DTYPES, FP8, assert_matches, dequantized, f64, fp8_linear, fp8_weight, linear,
                               quant_type, quantizable, weight_scale)

L, K, N = 5, 72, 40
D = 24  # row length of the norms

# (stream batch, per-entry operand batch, residual batch): each entry of one serves every entry of the result.
BATCHES = [(1, 2, 2), (1, 2, 1), (2, 1, 1), (2, 1, 2), (2, 2, 1)]


def randn(*shape, dtype=torch.bfloat16):
    return torch.randn(*shape, dtype=dtype)


def layer_norm(x, weight, bias):
    return F.layer_norm(x.double(), (x.shape[-1],), f64(weight), f64(bias), eps=1e-6)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batches", BATCHES)
def test_modulated_norm_broadcasts_stream_and_modulation(dtype, batches):
    x_batch, scale_batch, shift_batch = batches
    x, weight, bias = randn(x_batch, L, D, dtype=dtype), randn(D, dtype=dtype), randn(D, dtype=dtype)
    scale, shift = randn(scale_batch, 1, D, dtype=dtype), randn(shift_batch, 1, D, dtype=dtype)
    y, norm = functional.fuse_layer_norm_broadcast_add_mul_residual(x, D, weight, bias, 1e-6, 1, scale, shift,
                                                                    return_norm=True)
    expected = layer_norm(x, weight, bias) * (1 + f64(scale)) + f64(shift)
    assert y.shape == norm.shape == expected.shape
    assert_matches(y, expected)
    assert_matches(norm, layer_norm(x, weight, bias).expand(expected.shape))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batches", BATCHES)
def test_scale_residual_broadcasts_its_operands(dtype, batches):
    x_batch, scale_batch, residual_batch = batches
    x, scale, residual = randn(x_batch, L, D, dtype=dtype), randn(scale_batch, D, dtype=dtype), \
        randn(residual_batch, L, D, dtype=dtype)
    out = functional.fuse_scale_residual(x, scale.unsqueeze(1), residual)
    assert_matches(out, f64(x) * f64(scale).unsqueeze(1) + f64(residual))


def gated_operands(batches, dtype, lora_shape):
    x_batch, s_batch, r_batch = batches
    return (randn(x_batch, L, K, dtype=dtype), randn(s_batch, N, dtype=dtype), randn(r_batch, L, N, dtype=dtype),
            randn(*lora_shape, dtype=dtype))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batches", BATCHES)
def test_gated_linear_broadcasts_its_operands(dtype, batches):
    x, s, r, lora = gated_operands(batches, dtype, (1, L, N))
    w, b = randn(N, K, dtype=dtype), randn(N, dtype=dtype)
    y = functional.fuse_linear_mul_residual(x, w, b, s, r, lora_states=lora)
    assert_matches(y, (linear(x, w, b) + f64(lora)) * f64(s).unsqueeze(1) + f64(r))


@pytest.mark.parametrize("path", ["fused", "fallback"])
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(True, True), (False, False)])
@pytest.mark.parametrize("batches", BATCHES)
def test_fp8_gated_linear_broadcasts_its_operands(path, act_per_tensor, weight_per_tensor, batches):
    dtype = torch.bfloat16
    x_batch, s_batch, r_batch = batches
    x, w = quantizable((x_batch, L, K), dtype), fp8_weight(N, K)
    w_s, b = weight_scale(N, weight_per_tensor, dtype), randn(N, dtype=dtype)
    s, r, lora = randn(s_batch, N, dtype=dtype), randn(r_batch, L, N, dtype=dtype), randn(L, N, dtype=dtype)
    with configured(torch_scaled_mm=path == "fallback"):
        y = functional.fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, s, r, lora_states=lora,
                                                          act_per_tensor=act_per_tensor,
                                                          weight_per_tensor=weight_per_tensor)
    quantized, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=quant_type(act_per_tensor))
    expected = fp8_linear(dequantized(quantized, scale, act_per_tensor), w, w_s, b) + f64(lora)
    assert_matches(y, expected * f64(s).unsqueeze(1) + f64(r))


# Batches that do not broadcast raise RuntimeError naming both shapes; an operand with several rows per entry is
# not one modulation per entry, and no row of it is picked for the others (ValueError).
REFUSED = {
    "modulated scale": (lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, L, D), D, None, None, 1e-6, 1, randn(4, 1, D), randn(2, 1, D)), RuntimeError,
        "fuse_layer_norm_broadcast_add_mul_residual: input of shape (2, 5, 24) and scale of shape (4, 1, 24) "
        "do not broadcast: batch 2 against 4"),
    "modulated shift": (lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(1, L, D), D, None, None, 1e-6, 1, randn(2, 1, D), randn(3, 1, D)), RuntimeError,
        "fuse_layer_norm_broadcast_add_mul_residual: scale of shape (2, 1, 24) and residual of shape (3, 1, 24) "
        "do not broadcast: batch 2 against 3"),
    "scale residual": (lambda: functional.fuse_scale_residual(randn(2, L, D), randn(3, 1, D), randn(2, L, D)),
                       RuntimeError,
                       "fuse_scale_residual: x of shape (2, 5, 24) and scale of shape (3, 1, 24) do not broadcast: "
                       "batch 2 against 3"),
    "gated linear residual": (lambda: functional.fuse_linear_mul_residual(
        randn(2, L, K), randn(N, K), None, randn(1, N), randn(3, L, N)), RuntimeError,
        "fuse_linear_mul_residual: x of shape (2, 5, 72) and r of shape (3, 5, 40) do not broadcast: "
        "batch 2 against 3"),
    "fp8 gate": (lambda: functional.fuse_quant_fp8_linear_mul_residual(
        quantizable((2, L, K), torch.bfloat16), fp8_weight(N, K), weight_scale(N, True, torch.bfloat16), None,
        randn(4, 1, N)), RuntimeError,
        "fuse_quant_fp8_linear_mul_residual: x of shape (2, 5, 72) and s of shape (4, 1, 40) do not broadcast: "
        "batch 2 against 4"),
    "rows per entry": (lambda: functional.fuse_scale_residual(randn(2, L, D), randn(2, L, D), randn(2, L, D)),
                       ValueError,
                       "fuse_scale_residual: scale must hold 24 values or one row of them per batch entry "
                       "((B, 24) or (B, 1, 24)), got shape (2, 5, 24)"),
    "empty scale": (lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(
        randn(2, L, D), D, None, None, 1e-5, 1, randn(0), randn(2, 1, D)), ValueError,
        "fuse_layer_norm_broadcast_add_mul_residual: scale must hold 24 values or one row of them per batch entry "
        "((B, 24) or (B, 1, 24)), got shape (0,)"),
    "batch beside 2-D rows": (lambda: functional.fuse_linear_mul_residual(
        randn(L, K), randn(N, K), None, randn(2, N)), ValueError,
        "fuse_linear_mul_residual: s must hold 40 values or one row of them per batch entry "
        "((B, 40) or (B, 1, 40)), got shape (2, 40)"),
}


@pytest.mark.parametrize("call, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_operands_that_do_not_fit_the_batch_are_refused(call, error, message):
    with pytest.raises(error, match=exact(message)):
        call()


# Strided operands: a view where the strides allow, a copy where they do not.

def test_strided_input_and_broadcast_lora_term_reach_the_gemms():
    x = randn(2, K, L).transpose(1, 2)  # no (M, K) view of it exists
    w, b = randn(N, K), randn(N)
    lora = randn(N, L).t()  # broadcast over the batch, transposed
    y = functional.act_matmul_and_act(x, w, b, lora_states=lora)
    assert_matches(y, linear(x, w, b) + f64(lora))
    r = randn(2, N, L).transpose(1, 2)
    y = functional.fuse_linear_mul_residual(x, w, b, randn(2, 1, N)[..., :N], r, lora_states=lora)
    assert y.shape == (2, L, N)


def packed_slice(n, dtype):
    """N values at stride 2, as a loader slices a bias out of a packed tensor."""
    return randn(n, 2, dtype=dtype)[:, 0]


def gated_linear(b, dtype):
    x, w, s, r = randn(2, L, K, dtype=dtype), randn(N, K, dtype=dtype), randn(2, 1, N, dtype=dtype), \
        randn(2, L, N, dtype=dtype)
    return functional.fuse_linear_mul_residual(x, w, b, s, r), linear(x, w, b) * f64(s) + f64(r)


def act_linear(b, dtype):
    x, w = randn(2, L, K, dtype=dtype), randn(N, K, dtype=dtype)
    y = functional.act_matmul_and_act(x, w, b, pre_act_method=ActivationType.SILU,
                                      post_act_method=ActivationType.GELU)
    return y, F.gelu(linear(F.silu(f64(x)), w, b))


def fp8_linear_with_bias(activated, act_per_tensor, weight_per_tensor):
    """An FP8 linear operator (quant_fp8_act_matmul_and_act with a SiLU after it when `activated`) and its
    reference from the quantizer's own values."""
    def call(b, dtype):
        x, w, w_s = quantizable((2, L, K), dtype), fp8_weight(N, K), weight_scale(N, weight_per_tensor, dtype)
        scales = dict(act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
        if activated:
            y = functional.quant_fp8_act_matmul_and_act(x, w, w_s, b, post_act_method=ActivationType.SILU, **scales)
        else:
            y = functional.fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, **scales)
        quantized, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=quant_type(act_per_tensor))
        expected = fp8_linear(dequantized(quantized, scale, act_per_tensor), w, w_s, b)
        return y, F.silu(expected) if activated else expected

    return call


# The FP8 paths whose kernels read the bias: (scaled-matmul fallback forced, act_per_tensor, weight_per_tensor).
# The fallback's epilogue reads it when a scale is not per tensor; with both per tensor the scaled matmul
# takes the bias, in any layout.
FP8_BIAS_PATHS = {"fused": (False, True, True), "fallback epilogue": (True, False, False)}
# Every linear operator with a bias, on each path that reads it: (call, scaled-matmul fallback forced).
BIASED_LINEARS = {
    "gated": (gated_linear, False),
    "act": (act_linear, False),
    **{f"fp8 {name} {path}": (fp8_linear_with_bias(name == "act", *scales), fallback)
       for name in ("gated", "act") for path, (fallback, *scales) in FP8_BIAS_PATHS.items()},
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("call, fallback", BIASED_LINEARS.values(), ids=BIASED_LINEARS.keys())
def test_bias_sliced_from_a_packed_tensor_is_read_as_its_values(call, fallback, dtype):
    """A bias of N values in any layout is taken as torch.nn.Linear takes it."""
    with configured(torch_scaled_mm=fallback):
        y, expected = call(packed_slice(N, dtype), dtype)
    assert_matches(y, expected)


def test_strided_residual_of_the_norm():
    x, residual = randn(2, L, D), randn(2, D, L).transpose(1, 2)
    y, new_residual = functional.skip_layer_norm(x, D, residual=residual, return_residual=True)
    assert_matches(new_residual, f64(x) + f64(residual))
    assert_matches(y, layer_norm(x + residual, None, None))


# An overflowing row: NaN, as PyTorch's layer norm gives, not zeros.

W = 64  # rows as wide as PyTorch's layer norm needs to give NaN for every overflowing row
OVERFLOWING = {
    "skip_layer_norm": lambda x: functional.skip_layer_norm(x, W, eps=1e-6),
    "modulated": lambda x: functional.fuse_layer_norm_broadcast_add_mul_residual(
        x, W, None, None, 1e-6, 1, torch.zeros(1, 1, W, dtype=x.dtype), torch.zeros(1, 1, W, dtype=x.dtype)),
}


@pytest.mark.parametrize("norm", OVERFLOWING.values(), ids=OVERFLOWING.keys())
def test_a_row_whose_variance_overflows_is_nan_as_in_torch(norm):
    x = randn(1, 3, W)
    x[0, 1] = torch.randn(W) * 1e30
    expected = F.layer_norm(x, (W,), eps=1e-6)
    assert expected[0, 1].isnan().all()  # what the layer norm of PyTorch gives
    y = norm(x)
    assert y[0, 1].isnan().all() and not y[0, ::2].isnan().any()
    assert_matches(y[0, ::2], expected[0, ::2])


# Checks that hold under python -O

def test_checks_hold_without_assertions():
    out = run_optimised("""
        import torch
        from quorvel.nn import functional, modules

        x = torch.randn(2, 64, dtype=torch.bfloat16)
        print(outcome(lambda: modules.LayerNorm(torch.nn.LayerNorm(32).to(torch.bfloat16))(x)))
        print(outcome(lambda: functional.skip_layer_norm(x, 32)))
        print(outcome(lambda: functional.skip_layer_norm(x, [4, 16])))
        print(outcome(lambda: functional.triton_rms_norm_4d(torch.randn(1, 2, 3, 8), 24)))
        print(outcome(lambda: functional.fuse_layer_norm_broadcast_add_mul_residual(torch.randn(1, 2, 3, 8), 8)))
        print(outcome(lambda: functional.fuse_quant_fp8_linear_mul_residual(x, torch.randn(8, 64), torch.ones(1), None)))
    """)
    assert out.splitlines() == [
        "AssertionError: ",  # the layer's own shape, (32,), against rows of 64
        "ValueError: normalized_shape 32 is not the size of the last axes of input, of shape (2, 64)",
        "AssertionError: ",
        "AssertionError: ",
        "AssertionError: Only support fuse 2d or 3d layer norm mul residual for now!",
        "AssertionError: Only support fp8 quantization now, but got torch.float32 weight input!",
    ]


# Inference only

def test_backward_through_an_operator_is_refused_naming_it():
    x, w = randn(2, L, K).requires_grad_(), randn(N, K)
    y = functional.act_matmul_and_act(x, w, None)
    with torch.no_grad():
        assert torch.equal(y, functional.act_matmul_and_act(x, w, None))
    with pytest.raises(RuntimeError, match=exact(
            "act_matmul_and_act has no backward: quorvel's fused operators are for inference only; run the model "
            "under torch.no_grad() or torch.inference_mode()")):
        y.float().sum().backward()


@pytest.mark.parametrize("context", [torch.no_grad, torch.inference_mode, None])
def test_nothing_is_recorded_where_autograd_records_nothing(context):
    x = randn(2, L, D)
    weight = randn(D).requires_grad_(context is not None)
    with context() if context else torch.enable_grad():
        y = functional.skip_layer_norm(x, D, weight)
    assert y.grad_fn is None and not y.requires_grad
