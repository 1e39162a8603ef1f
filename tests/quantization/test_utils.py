"""The quantization helpers against PyTorch references."""

import pytest
import torch

from quorvel.quantization.utils import fp8_quantize, int8_quantize, int8_quantize_symm, scaled_fp8_mm, scaled_int8_mm

from .helpers import make_input, make_linear

# Rows of very different magnitudes, a zero row among them.
SHAPES = [(5, 16), (2, 3, 8)]


def rows_with_zero(shape):
    x = make_input(shape, dtype=torch.float32)
    x.view(-1, shape[-1])[1] = 0
    return x


def expected_scale_shape(shape, per_tensor):
    return (1,) if per_tensor else (*shape[:-1], 1)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("per_tensor", [True, False])
@pytest.mark.parametrize("fp8_dtype", [torch.float8_e4m3fn, torch.float8_e5m2])
def test_fp8_quantize_round_trip(shape, per_tensor, fp8_dtype):
    x = rows_with_zero(shape).to(torch.bfloat16)
    q, scale = fp8_quantize(x, fp8_dtype, per_tensor)
    assert q.dtype == fp8_dtype and q.shape == x.shape
    assert scale.dtype == torch.float32 and scale.shape == expected_scale_shape(shape, per_tensor)
    absmax = x.float().abs().amax().reshape(1) if per_tensor else x.float().abs().amax(dim=-1, keepdim=True)
    # The largest magnitude maps to the largest finite value of the format.
    torch.testing.assert_close(scale, (absmax / torch.finfo(fp8_dtype).max).clamp(min=1e-12))
    mantissa_bits = 3 if fp8_dtype == torch.float8_e4m3fn else 2
    subnormal_step = scale * torch.finfo(fp8_dtype).smallest_normal * 2.0 ** -mantissa_bits
    error = (x.float() - scale * q.float()).abs()
    assert (error <= x.float().abs() * 2.0 ** -(mantissa_bits + 1) + subnormal_step / 2).all()


def test_fp8_quantize_saturates_instead_of_overflowing():
    x = torch.tensor([[1.0, -3.0e4, 2.0e4]])
    q, scale = fp8_quantize(x, torch.float8_e4m3fn, True)
    assert torch.isfinite(q.float()).all()
    assert q.float().abs().max() == torch.finfo(torch.float8_e4m3fn).max


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("per_tensor", [True, False])
def test_int8_quantize_symm_round_trip(shape, per_tensor):
    x = rows_with_zero(shape).to(torch.float16)
    q, scale = int8_quantize_symm(x, per_tensor)
    assert q.dtype == torch.int8 and q.shape == x.shape
    assert scale.shape == expected_scale_shape(shape, per_tensor)
    assert q.abs().max() == 127
    assert ((x.float() - scale * q.float()).abs() <= scale * 0.5001).all()


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("per_tensor", [True, False])
@pytest.mark.parametrize("offset", [0.0, 3.0, -3.0])
def test_int8_quantize_round_trip(shape, per_tensor, offset):
    x = (rows_with_zero(shape) + offset).to(torch.bfloat16)
    q, scale, zero_point = int8_quantize(x, per_tensor)
    assert q.dtype == torch.int8 and q.shape == x.shape
    assert scale.shape == zero_point.shape == expected_scale_shape(shape, per_tensor)
    assert (zero_point == zero_point.round()).all()
    assert ((-128 <= zero_point) & (zero_point <= 127)).all()
    assert ((x.float() - scale * (q.float() - zero_point)).abs() <= scale * 0.5001).all()


def test_int8_quantize_uses_the_whole_range_for_one_sided_input():
    x = torch.rand(4, 64) + 1.0
    q, scale, zero_point = int8_quantize(x, False)
    # [0, max] spread over 255 steps: half the step of the symmetric scale.
    torch.testing.assert_close(scale, x.amax(dim=-1, keepdim=True) / 255)
    assert (q.amax(dim=-1) == 127).all()


def int8_operands(m, n, k):
    return (torch.randint(-128, 128, (m, k), dtype=torch.int8), torch.randint(-128, 128, (n, k), dtype=torch.int8))


def test_scaled_int8_mm_accumulates_exactly_beyond_the_int16_range():
    # Every product is 127 · 127: 64 of them sum far beyond int8 and int16.
    x = torch.full((3, 64), 127, dtype=torch.int8)
    w = torch.full((5, 64), 127, dtype=torch.int8)
    w[1] = -128
    one = torch.ones(1)
    out = scaled_int8_mm(x, one, w, one, None, torch.float32)
    expected = (x.long() @ w.long().t()).float()
    assert torch.equal(out, expected)


@pytest.mark.parametrize("x_per_row", [False, True])
@pytest.mark.parametrize("w_per_channel", [False, True])
@pytest.mark.parametrize("with_bias", [False, True])
@pytest.mark.parametrize("out_dtype", [torch.float16, torch.bfloat16])
def test_scaled_int8_mm_applies_scales_and_bias(x_per_row, w_per_channel, with_bias, out_dtype):
    m, n, k = 6, 10, 32
    x, w = int8_operands(m, n, k)
    x_scale = torch.rand(m, 1) + 0.01 if x_per_row else torch.rand(1) + 0.01
    w_scale = (torch.rand(n) + 0.01 if w_per_channel else torch.rand(1) + 0.01).to(out_dtype)
    bias = torch.randn(n, dtype=out_dtype) * 100 if with_bias else None
    out = scaled_int8_mm(x, x_scale, w, w_scale, bias, out_dtype)
    expected = (x_scale * x.double()) @ (w_scale.double().reshape(-1, 1) * w.double()).t()
    if with_bias:
        expected = expected + bias.double()
    assert out.dtype == out_dtype and out.shape == (m, n) and out.is_contiguous()
    torch.testing.assert_close(out, expected.to(out_dtype))


@pytest.mark.parametrize("x_per_row", [False, True])
@pytest.mark.parametrize("w_per_channel", [False, True])
@pytest.mark.parametrize("with_bias", [False, True])
@pytest.mark.parametrize("out_dtype", [torch.float16, torch.bfloat16])
def test_scaled_fp8_mm_applies_scales_and_bias(x_per_row, w_per_channel, with_bias, out_dtype):
    m, n, k = 6, 10, 32
    x = torch.randn(m, k).to(torch.float8_e4m3fn)
    w = torch.randn(n, k).to(torch.float8_e4m3fn)
    x_scale = torch.rand(m, 1) + 0.01 if x_per_row else torch.rand(1) + 0.01
    w_scale = (torch.rand(n) + 0.01 if w_per_channel else torch.rand(1) + 0.01).to(out_dtype)
    bias = torch.randn(n, dtype=out_dtype) if with_bias else None
    out = scaled_fp8_mm(x, x_scale, w, w_scale, bias, out_dtype)
    expected = (x_scale * x.double()) @ (w_scale.double().reshape(-1, 1) * w.double()).t()
    if with_bias:
        expected = expected + bias.double()
    assert out.dtype == out_dtype and out.shape == (m, n) and out.is_contiguous()
    torch.testing.assert_close(out, expected.to(out_dtype))


def test_quantizing_a_parameter_records_no_autograd_graph():
    weight = torch.nn.Parameter(torch.randn(4, 8))
    for result in (fp8_quantize(weight, torch.float8_e4m3fn, False), int8_quantize_symm(weight, False),
                   int8_quantize(weight, False)):
        assert not any(t.requires_grad for t in result)


@pytest.mark.parametrize("m, k, n", [(1, 13, 5), (3, 8, 8), (17, 16, 24), (40, 9, 3)])
def test_int8_product_padded_for_the_cuda_matmul_is_exact(m, k, n):
    from quorvel.quantization.utils import _int8_product

    x = torch.randint(-128, 128, (m, k), dtype=torch.int8)
    w = torch.randint(-128, 128, (n, k), dtype=torch.int8)
    product = _int8_product(x, w, pad=True)
    assert product.shape == (m, n) and torch.equal(product, x.long().matmul(w.long().t()).int())


# Batches without rows: every layer mode returns the float layer's empty result.

EMPTY_BATCH_LAYERS = {
    "int8_symmetric_per_tensor": ("Int8QuantLinear", dict(symm_quant_act=True, act_per_tensor=True)),
    "int8_asymmetric_per_tensor": ("Int8QuantLinear", dict(symm_quant_act=False, act_per_tensor=True,
                                                           weight_per_tensor=False)),
    "int8_symmetric_per_token": ("Int8QuantLinear", dict(symm_quant_act=True, act_per_tensor=False)),
    "fp8_per_tensor": ("Fp8QuantLinear", dict(act_per_tensor=True, weight_per_tensor=True)),
    "fp8_per_tensor_activation": ("Fp8QuantLinear", dict(act_per_tensor=True, weight_per_tensor=False)),
    "fp8_per_token": ("Fp8QuantLinear", dict(act_per_tensor=False, weight_per_tensor=False)),
}


@pytest.mark.parametrize("shape", [(0, 32), (2, 0, 32)], ids=["no_rows", "batch_of_empty_sequences"])
@pytest.mark.parametrize("layer_class, flags", EMPTY_BATCH_LAYERS.values(), ids=EMPTY_BATCH_LAYERS.keys())
def test_a_batch_without_rows_gives_the_empty_result(ingot, fp8_device, layer_class, flags, shape):
    linear = make_linear(dtype=torch.float16)
    layer = getattr(ingot, layer_class).from_linear(linear, **flags)
    x = torch.empty(shape, dtype=torch.float16)
    out = layer(x)
    with torch.no_grad():
        expected = linear(x)
    assert (out.shape, out.dtype) == (expected.shape, expected.dtype) == ((*shape[:-1], 24), torch.float16)
