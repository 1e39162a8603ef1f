"""The custom operators of torch.ops.quorvel_cuda."""

import pytest
import torch

import quorvel  # noqa: F401  (registers the operators)

FP8 = torch.float8_e4m3fn
scaled_mm = torch.ops.quorvel_cuda._scaled_mm


def one(value):
    return torch.tensor([value], dtype=torch.float32)


@pytest.fixture
def operands():
    torch.manual_seed(0)
    a = torch.randn(5, 48).to(FP8)
    weight = torch.randn(24, 48).to(FP8)
    return a, weight.t()  # rows times the transposed (column-major) weight


def test_schema_and_devices():
    assert str(scaled_mm.default._schema) == (
        "quorvel_cuda::_scaled_mm(Tensor a, Tensor b, *, Tensor? bias=None, ScalarType? out_dtype=None, "
        "Tensor? scale_a=None, Tensor? scale_b=None) -> Tensor")
    for key in ("CPU", "CUDA"):
        assert torch._C._dispatch_has_kernel_for_dispatch_key("quorvel_cuda::_scaled_mm", key)


@pytest.mark.parametrize("out_dtype", [torch.float16, torch.bfloat16, torch.float32])
@pytest.mark.parametrize("with_bias", [False, True])
def test_scaled_product_plus_bias(operands, out_dtype, with_bias):
    a, b = operands
    bias = torch.randn(24, dtype=out_dtype) if with_bias else None
    y = scaled_mm(a, b, bias=bias, out_dtype=out_dtype, scale_a=one(0.5), scale_b=one(0.25))
    expected = (a.double() @ b.double()) * 0.125
    if with_bias:
        expected = expected + bias.double()
    assert y.shape == (5, 24) and y.dtype == out_dtype and y.is_contiguous()
    torch.testing.assert_close(y, expected.to(out_dtype), rtol=1e-6, atol=1e-6)


def test_sums_are_taken_in_float32():
    """448 · 448 · 48 is far beyond float16, and exact in float32."""
    a = torch.full((2, 48), 448.0).to(FP8)
    b = torch.full((48, 3), -448.0).to(FP8)
    y = scaled_mm(a, b, out_dtype=torch.float32, scale_a=one(1.0), scale_b=one(1.0))
    assert torch.equal(y, torch.full((2, 3), -448.0 * 448 * 48))
    small = scaled_mm(a, b, out_dtype=torch.float16, scale_a=one(2.0 ** -10), scale_b=one(2.0 ** -4))
    assert torch.equal(small, torch.full((2, 3), -448.0 * 448 * 48 * 2.0 ** -14, dtype=torch.float16))


@pytest.mark.parametrize("change, message", [
    (dict(a=lambda a: a.float()), "operands must be FP8"),
    (dict(b=lambda b: b.half()), "operands must be FP8"),
    (dict(a=lambda a: a[None]), "operands must be 2-D"),
    (dict(b=lambda b: b[:40]), "cannot be multiplied"),
    (dict(scale_a=one(1.0).repeat(5)), "scale_a must be a one-element float32 tensor"),
    (dict(scale_b=one(1.0).half()), "scale_b must be a one-element float32 tensor"),
    (dict(bias=torch.zeros(23)), "bias must have 24 elements"),
])
def test_what_a_cuda_scaled_matmul_requires(operands, change, message):
    a, b = operands
    a = change.get("a", lambda t: t)(a)
    b = change.get("b", lambda t: t)(b)
    kwargs = {key: value for key, value in change.items() if key in ("scale_a", "scale_b", "bias")}
    with pytest.raises(RuntimeError, match=message):
        scaled_mm(a, b, out_dtype=torch.float16, **{"scale_a": one(1.0), "scale_b": one(1.0), **kwargs})
