"""Fp8QuantLinear: construction, forward against the float layer, and its class-method constructors."""

import types

import pytest
import torch

from quorvel.quantization.utils import fp8_quantize

from .helpers import make_input, make_linear, recorder, recording_ops, relative_error, run_python, traceback_names

FILE = "src/quorvel/quantization/ingot"
GRANULARITIES = [(True, True), (True, False), (False, True), (False, False)]


def dequantized_reference(layer, x):
    """The layer's product recomputed in float64 from the quantizer's own values."""
    rows = x.reshape(-1, x.shape[-1])
    fp8_x, fp8_scale = fp8_quantize(rows, layer.fp8_dtype, layer.act_per_tensor)
    weight = layer.w_scale.double().reshape(-1, 1) * layer.weight.double()
    out = (fp8_scale.double() * fp8_x.double()) @ weight.t()
    if layer.bias is not None:
        out = out + layer.bias.double()
    return out.reshape(*x.shape[:-1], -1).to(x.dtype)


# ---------------------------------------------------------------------------
# Constructor


@pytest.mark.parametrize("reported", [False, 0, None])
def test_constructor_asserts_fp8_support(ingot, monkeypatch, reported):
    calls = []
    # `checks` is looked up in the module namespace at each construction.
    monkeypatch.setattr(ingot, "checks", types.SimpleNamespace(
        cuda_capability_compare=lambda *args: calls.append(args) or reported))
    with pytest.raises(AssertionError) as excinfo:
        ingot.Fp8QuantLinear(in_features=4, out_features=8)
    assert excinfo.value.args == ("Device not support fp8 dtype!",)
    assert calls == [("ge", 8, 9)]


def test_constructor_on_an_fp8_device_asks_once(ingot, fp8_device):
    ingot.Fp8QuantLinear(in_features=4, out_features=8)
    assert fp8_device == [("ge", 8, 9)]


def test_capability_errors_propagate_unchanged(ingot, monkeypatch):
    def broken(*args):
        raise RuntimeError("no driver")

    monkeypatch.setattr(ingot.checks, "cuda_capability_compare", broken)
    with pytest.raises(RuntimeError, match="^no driver$"):
        ingot.Fp8QuantLinear(in_features=4, out_features=8)


@pytest.mark.parametrize("kwargs, message", [
    (dict(in_features=True, out_features=8), "Argument 'in_features' has incorrect type (expected int, got bool)"),
    (dict(in_features=None, out_features=8), "Argument 'in_features' has incorrect type (expected int, got NoneType)"),
    (dict(in_features=4, out_features=8.0), "Argument 'out_features' has incorrect type (expected int, got float)"),
    (dict(in_features=4.0, out_features="8"), "Argument 'in_features' has incorrect type (expected int, got float)"),
    (dict(out_features=8), "__init__() needs keyword-only argument in_features"),
    (dict(in_features=4, out_features=8, bias_=True), "__init__() got an unexpected keyword argument 'bias_'"),
])
def test_constructor_argument_errors_come_before_the_capability_test(ingot, fp8_device, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        ingot.Fp8QuantLinear(**kwargs)
    assert str(excinfo.value) == message
    assert fp8_device == []


def test_constructor_takes_no_positional_arguments(ingot, fp8_device):
    with pytest.raises(TypeError) as excinfo:
        ingot.Fp8QuantLinear(4, 8)
    assert str(excinfo.value) == "__init__() takes exactly 1 positional argument (3 given)"


@pytest.mark.parametrize("kwargs, dtype_field, scale_dtype, scale_shape, has_bias", [
    (dict(), torch.float32, torch.float32, (1,), False),
    (dict(dtype=torch.bfloat16, bias=True), torch.bfloat16, torch.bfloat16, (1,), True),
    (dict(dtype=torch.float16, weight_per_tensor=False, bias=1), torch.float16, torch.float16, (8,), True),
    (dict(weight_per_tensor=0), torch.float32, torch.float32, (8,), False),
    (dict(weight_per_tensor=None, bias=0), torch.float32, torch.float32, (8,), False),
])
def test_constructor_fields(ingot, fp8_device, kwargs, dtype_field, scale_dtype, scale_shape, has_bias):
    layer = ingot.Fp8QuantLinear(in_features=4, out_features=8, **kwargs)
    assert layer.dtype == dtype_field
    assert (layer.in_features, layer.out_features, layer.fp8_dtype) == (4, 8, torch.float8_e4m3fn)
    assert layer.act_per_tensor is True
    assert layer.weight_per_tensor is kwargs.get("weight_per_tensor", True)
    assert isinstance(layer.weight, torch.nn.Parameter) and not layer.weight.requires_grad
    assert (layer.weight.shape, layer.weight.dtype) == ((8, 4), torch.float8_e4m3fn)
    assert (layer.w_scale.shape, layer.w_scale.dtype) == (scale_shape, scale_dtype)
    assert [name for name, _ in layer.named_buffers()] == ["w_scale"]
    if has_bias:
        assert isinstance(layer.bias, torch.nn.Parameter) and not layer.bias.requires_grad
        assert (layer.bias.shape, layer.bias.dtype) == ((8,), scale_dtype)
        assert list(layer.state_dict()) == ["weight", "bias", "w_scale"]
    else:
        assert layer.bias is None and "bias" in layer._parameters
        assert list(layer.state_dict()) == ["weight", "w_scale"]


def test_constructor_stores_its_arguments_unchanged(ingot, fp8_device):
    layer = ingot.Fp8QuantLinear(in_features=0, out_features=3, fp8_dtype=torch.float16, act_per_tensor="yes",
                                 device="meta", bias=True)
    assert layer.act_per_tensor == "yes"
    assert (layer.weight.shape, layer.weight.dtype) == ((3, 0), torch.float16)
    assert {t.device.type for t in (layer.weight, layer.w_scale, layer.bias)} == {"meta"}


# ---------------------------------------------------------------------------
# Forward


@pytest.fixture
def quantized(ingot, fp8_device):
    def make(act_per_tensor=True, weight_per_tensor=True, bias=True, dtype=torch.bfloat16, **kwargs):
        linear = make_linear(bias=bias, dtype=dtype)
        layer = ingot.Fp8QuantLinear.from_linear(linear, act_per_tensor=act_per_tensor,
                                                 weight_per_tensor=weight_per_tensor, **kwargs)
        return linear, layer

    return make


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", GRANULARITIES)
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
@pytest.mark.parametrize("bias", [True, False])
def test_forward_matches_the_float_layer(quantized, act_per_tensor, weight_per_tensor, dtype, bias):
    linear, layer = quantized(act_per_tensor, weight_per_tensor, bias, dtype)
    x = make_input((2, 5, 32), dtype)
    out = layer(x)
    assert (out.shape, out.dtype) == ((2, 5, 24), dtype)
    torch.testing.assert_close(out, dequantized_reference(layer, x), rtol=1e-2, atol=1e-2)
    # Three mantissa bits: each element carries up to 6% error.
    with torch.no_grad():
        assert relative_error(out, linear(x)) < 0.08


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", GRANULARITIES)
def test_only_per_tensor_scales_use_the_custom_scaled_mm(ingot, quantized, monkeypatch, act_per_tensor,
                                                         weight_per_tensor):
    _, layer = quantized(act_per_tensor, weight_per_tensor)
    calls = []
    monkeypatch.setattr(ingot, "quorvel_cuda", recording_ops(calls))
    monkeypatch.setattr(ingot, "scaled_fp8_mm", recorder(ingot.scaled_fp8_mm, calls, "scaled_fp8_mm"))
    monkeypatch.setattr(ingot, "fp8_quantize", recorder(ingot.fp8_quantize, calls, "fp8_quantize"))
    x = make_input((3, 32))
    layer(x)
    (_, (rows, fp8_dtype, per_tensor), _), (name, args, kwargs) = calls
    assert torch.equal(rows, x) and fp8_dtype is layer.fp8_dtype and per_tensor is act_per_tensor
    if act_per_tensor and weight_per_tensor:
        assert name == "_scaled_mm"
        fp8_x, weight_t = args
        assert weight_t.shape == (32, 24) and weight_t.data_ptr() == layer.weight.data_ptr()
        assert list(kwargs) == ["bias", "out_dtype", "scale_a", "scale_b"]
        assert kwargs["bias"] is layer.bias and kwargs["out_dtype"] == torch.bfloat16
        assert kwargs["scale_b"].dtype == torch.float32 and kwargs["scale_b"] == layer.w_scale.float()
    else:
        assert name == "scaled_fp8_mm" and kwargs == {}
        fp8_x, fp8_scale, weight, w_scale, bias, out_dtype = args
        assert weight is layer.weight and w_scale is layer.w_scale and bias is layer.bias
        assert out_dtype == torch.bfloat16


def test_weight_granularity_is_read_only_for_a_per_tensor_activation(quantized):
    _, layer = quantized(act_per_tensor=False, weight_per_tensor=False)
    x = make_input((3, 32))
    expected = layer(x)
    del layer.weight_per_tensor
    assert torch.equal(layer(x), expected)


@pytest.mark.parametrize("shape, out_shape", [((2, 3, 32), (2, 3, 24)), ((5, 32), (5, 24)), ((32,), (24,))])
def test_forward_keeps_the_leading_dimensions(quantized, shape, out_shape):
    _, layer = quantized(act_per_tensor=False)
    x = make_input(shape)
    out = layer(x)
    assert out.shape == out_shape
    torch.testing.assert_close(out, dequantized_reference(layer, x), rtol=1e-2, atol=1e-2)


def test_non_contiguous_input_gives_the_values_of_its_contiguous_copy(quantized):
    _, layer = quantized(act_per_tensor=False, weight_per_tensor=False)
    x = make_input((3, 4, 32)).transpose(0, 1)
    assert not x.is_contiguous()
    assert torch.equal(layer(x), layer(x.contiguous()))


def test_input_in_the_weight_type_is_cast_to_the_layer_dtype(quantized):
    _, layer = quantized(dtype=torch.float16)
    x = make_input((4, 32), torch.float16)
    fp8_x = x.to(torch.float8_e4m3fn)
    out = layer(fp8_x)
    assert out.dtype == torch.float16
    assert torch.equal(out, layer(fp8_x.to(torch.float16)))


@pytest.mark.parametrize("make_x", [
    lambda layer: torch.randn(4, 32),
    lambda layer: torch.randn(4, 32).to(layer.weight.dtype),
], ids=["float32 input", "FP8 input to a float32 layer"])
def test_forward_asserts_a_half_precision_result(ingot, fp8_device, make_x):
    layer = ingot.Fp8QuantLinear(in_features=32, out_features=8)
    with pytest.raises(AssertionError) as excinfo:
        layer(make_x(layer))
    assert excinfo.value.args == ()


def test_zero_dimensional_input_has_no_last_dimension(quantized):
    _, layer = quantized()
    with pytest.raises(IndexError):
        layer(torch.tensor(1.0, dtype=torch.bfloat16))


def test_forward_errors_carry_the_method_in_the_traceback(ingot, quantized, monkeypatch):
    _, layer = quantized()

    def broken(*args):
        raise ValueError("bad")

    monkeypatch.setattr(ingot, "fp8_quantize", broken)
    with pytest.raises(ValueError) as excinfo:
        layer(make_input((2, 32)))
    assert ("quorvel.quantization.ingot.Fp8QuantLinear.forward", FILE) in traceback_names(excinfo.value)


@pytest.mark.parametrize("result", [(1,), (1, 2, 3)])
def test_forward_unpacks_exactly_two_values(ingot, quantized, monkeypatch, result):
    _, layer = quantized()
    monkeypatch.setattr(ingot, "fp8_quantize", lambda *args: result)
    with pytest.raises(ValueError, match="to unpack"):
        layer(make_input((2, 32)))


# ---------------------------------------------------------------------------
# from_linear and from_meta


@pytest.mark.parametrize("weight_per_tensor", [True, False])
@pytest.mark.parametrize("fp8_dtype", [torch.float8_e4m3fn, torch.float8_e5m2])
def test_from_linear_quantizes_the_weight(quantized, weight_per_tensor, fp8_dtype):
    linear, layer = quantized(weight_per_tensor=weight_per_tensor, dtype=torch.float16, fp8_dtype=fp8_dtype)
    weight, scale = fp8_quantize(linear.weight, fp8_dtype, per_tensor=weight_per_tensor)
    assert layer.fp8_dtype is fp8_dtype and layer.weight.dtype == fp8_dtype
    assert torch.equal(layer.weight.float(), weight.float())
    assert layer.w_scale.dtype == torch.float16 and layer.dtype == torch.float16
    assert torch.equal(layer.w_scale, scale.flatten().to(torch.float16))
    assert (layer.in_features, layer.out_features) == (32, 24)


def test_from_linear_shares_the_bias_and_leaves_the_source_alone(ingot, fp8_device):
    linear = make_linear()
    source = {name: tensor.clone() for name, tensor in linear.state_dict().items()}
    layer = ingot.Fp8QuantLinear.from_linear(linear)
    assert all(torch.equal(source[name], tensor) for name, tensor in linear.state_dict().items())
    assert layer.bias.data_ptr() == linear.bias.data_ptr() and not layer.bias.requires_grad
    x = torch.randn(2, 32, dtype=torch.bfloat16)
    out = layer(x)
    with torch.no_grad():
        linear.bias += 1
    torch.testing.assert_close(layer(x), out + 1, rtol=0, atol=0.25)


def test_from_linear_without_bias(quantized):
    _, layer = quantized(bias=False)
    assert layer.bias is None and list(layer.state_dict()) == ["weight", "w_scale"]


def test_from_linear_accepts_subclasses_and_builds_the_class_it_is_called_on(ingot, fp8_device):
    class MyLinear(torch.nn.Linear):
        pass

    class MyFp8(ingot.Fp8QuantLinear):
        pass

    linear = MyLinear(8, 4, dtype=torch.bfloat16)
    for method in (MyFp8.from_linear, MyFp8.from_meta):
        assert type(method(linear)) is MyFp8


@pytest.mark.parametrize("method", ["from_linear", "from_meta"])
@pytest.mark.parametrize("name, shown", [(None, "LayerNorm"), ("blocks.0.norm", "blocks.0.norm")])
def test_class_methods_refuse_other_modules(ingot, fp8_device, method, name, shown):
    with pytest.raises(AssertionError) as excinfo:
        getattr(ingot.Fp8QuantLinear, method)(torch.nn.LayerNorm(8), name=name)
    assert str(excinfo.value) == (
        f"input module {shown} must be Linear object, but got type of "
        "<class 'torch.nn.modules.normalization.LayerNorm'>!")
    assert fp8_device == []


@pytest.mark.parametrize("method", ["from_linear", "from_meta"])
@pytest.mark.parametrize("name, got", [(b"fc", "bytes"), (3, "int"), (type("Name", (str,), {})("fc"), "Name")])
def test_name_must_be_exactly_a_string(ingot, fp8_device, method, name, got):
    with pytest.raises(TypeError) as excinfo:
        getattr(ingot.Fp8QuantLinear, method)(make_linear(), name=name)
    assert str(excinfo.value) == f"Argument 'name' has incorrect type (expected str, got {got})"


def test_construction_errors_pass_through_from_linear(ingot, monkeypatch):
    monkeypatch.setattr(ingot.checks, "cuda_capability_compare", lambda *args: False)
    with pytest.raises(AssertionError, match="^Device not support fp8 dtype!$") as excinfo:
        ingot.Fp8QuantLinear.from_linear(make_linear(), name="fc")
    names = traceback_names(excinfo.value)
    assert names[-2:] == [("quorvel.quantization.ingot.Fp8QuantLinear.from_linear", FILE),
                          ("quorvel.quantization.ingot.Fp8QuantLinear.__init__", FILE)]


@pytest.mark.parametrize("bias", [True, False])
@pytest.mark.parametrize("weight_per_tensor", [True, False])
def test_from_meta_builds_an_unfilled_layer_of_the_same_shape(ingot, fp8_device, monkeypatch, bias,
                                                              weight_per_tensor):
    calls = []
    monkeypatch.setattr(ingot, "fp8_quantize", recorder(ingot.fp8_quantize, calls, "fp8_quantize"))
    linear = make_linear(bias=bias, dtype=torch.float16)
    source = {name: tensor.clone() for name, tensor in linear.state_dict().items()}
    layer = ingot.Fp8QuantLinear.from_meta(linear, weight_per_tensor=weight_per_tensor, act_per_tensor=False)
    assert calls == []
    assert (layer.in_features, layer.out_features, layer.dtype) == (32, 24, torch.float16)
    assert layer.act_per_tensor is False and layer.weight_per_tensor is weight_per_tensor
    expected = {"weight": ((24, 32), torch.float8_e4m3fn), "w_scale": ((1,) if weight_per_tensor else (24,),
                                                                      torch.float16)}
    if bias:
        expected["bias"] = ((24,), torch.float16)
        assert layer.bias.data_ptr() != linear.bias.data_ptr()
    state = layer.state_dict()
    assert list(state) == [key for key in ("weight", "bias", "w_scale") if key in expected]
    assert {key: (tuple(t.shape), t.dtype) for key, t in state.items()} == expected
    assert all(torch.equal(source[name], tensor) for name, tensor in linear.state_dict().items())


def test_from_meta_layer_loads_a_quantized_state_dict(quantized, ingot):
    linear, filled = quantized(weight_per_tensor=False)
    empty = ingot.Fp8QuantLinear.from_meta(linear, weight_per_tensor=False)
    empty.load_state_dict(filled.state_dict())
    x = make_input((3, 32))
    assert torch.equal(empty(x), filled(x))


# ---------------------------------------------------------------------------
# Optimised interpreter


def test_optimised_interpreter_skips_the_assertions():
    result = run_python("""
        import torch
        from quorvel.utils import checks
        from quorvel.quantization import ingot

        def never(*args):
            raise RuntimeError("capability queried")

        checks.cuda_capability_compare = never
        layer = ingot.Fp8QuantLinear.from_linear(torch.nn.Linear(8, 4))
        out = layer(torch.randn(3, 8))
        print(out.dtype, tuple(out.shape))
        try:
            ingot.Fp8QuantLinear.from_linear(torch.nn.LayerNorm(8))
        except AttributeError as error:
            print("AttributeError", error)
    """, "-O")
    assert result.stdout.splitlines() == [
        "torch.float32 (3, 4)", "AttributeError 'LayerNorm' object has no attribute 'in_features'"], result.stderr
