"""Int8QuantLinear: construction, symmetric and asymmetric forward against the float layer, class methods."""

import copy

import pytest
import torch
from diffusers.models import attention_processor

from quorvel.nn import lookout
from quorvel.quantization.utils import int8_quantize, int8_quantize_symm

from ..nn.lookout.reference import cos_sin_table, flux_attention, flux_ids, states
from .helpers import make_input, make_linear, recorder, relative_error, run_python, traceback_names

FILE = "src/quorvel/quantization/ingot"
GRANULARITIES = [(True, True), (True, False), (False, True), (False, False)]


def assert_matches_dequantized_reference(layer, x, out):
    """Recomputes the layer's result in float64 from the quantizer's own values:
    X · (w_scale × weight)ᵀ + bias, plus, in asymmetric mode, the part of the
    zero-point correction that the float row sums `w_acc` leave over. The layer
    rounds the product and, in asymmetric mode, the correction to the output
    dtype before it subtracts them; that rounding is what may differ."""
    rows = x.reshape(-1, x.shape[-1])
    weight = layer.w_scale.double().reshape(-1, 1) * layer.weight.double()
    bias = layer.bias.double() if layer.bias is not None else 0
    if layer.symm_quant_act:
        quant_x, x_scale = int8_quantize_symm(rows, layer.act_per_tensor)
        product = (x_scale.double() * quant_x.double()) @ weight.t() + bias
        correction = torch.zeros_like(product)
        expected = product
    else:
        quant_x, x_scale, zero_point = int8_quantize(rows, layer.act_per_tensor)
        product = (x_scale.double() * quant_x.double()) @ weight.t() + bias
        correction = x_scale.double() * zero_point.double() * layer.w_acc.double()
        dequantized = x_scale.double() * (quant_x.double() - zero_point.double())
        leftover = weight.sum(dim=-1) - layer.w_acc.double()
        expected = dequantized @ weight.t() + bias + x_scale.double() * zero_point.double() * leftover
    rounding = torch.finfo(x.dtype).eps * (product.abs() + correction.abs()) + 1e-4
    assert out.shape == (*x.shape[:-1], layer.out_features)
    assert ((out.double().reshape(expected.shape) - expected).abs() <= rounding).all()


@pytest.fixture
def quantized(ingot):
    def make(symm_quant_act=True, act_per_tensor=True, weight_per_tensor=True, bias=True, dtype=torch.bfloat16):
        linear = make_linear(bias=bias, dtype=dtype)
        layer = ingot.Int8QuantLinear.from_linear(linear, symm_quant_act=symm_quant_act,
                                                  act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
        return linear, layer

    return make


# ---------------------------------------------------------------------------
# Constructor


@pytest.mark.parametrize("kwargs, message", [
    (dict(in_features=True, out_features=8), "Argument 'in_features' has incorrect type (expected int, got bool)"),
    (dict(in_features=4.0, out_features=None), "Argument 'in_features' has incorrect type (expected int, got float)"),
    (dict(in_features=4, out_features=None), "Argument 'out_features' has incorrect type (expected int, got NoneType)"),
    (dict(in_features=4), "__init__() needs keyword-only argument out_features"),
])
def test_constructor_argument_errors(ingot, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        ingot.Int8QuantLinear(**kwargs)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("kwargs, scale_shape, keys", [
    (dict(), (1,), ["weight", "w_scale"]),
    (dict(bias=True, weight_per_tensor=False), (8,), ["weight", "bias", "w_scale"]),
    (dict(symm_quant_act=False), (1,), ["weight", "w_scale", "w_acc"]),
    (dict(symm_quant_act=0, weight_per_tensor=None, bias=1), (8,), ["weight", "bias", "w_scale", "w_acc"]),
])
@pytest.mark.parametrize("dtype", [None, torch.float16])
def test_constructor_fields(ingot, kwargs, scale_shape, keys, dtype):
    layer = ingot.Int8QuantLinear(in_features=4, out_features=8, dtype=dtype, **kwargs)
    float_dtype = dtype or torch.get_default_dtype()
    assert (layer.in_features, layer.out_features) == (4, 8)
    assert layer.symm_quant_act is kwargs.get("symm_quant_act", True)
    assert layer.weight_per_tensor is kwargs.get("weight_per_tensor", True)
    assert not hasattr(layer, "dtype") and not hasattr(layer, "fp8_dtype")
    assert (layer.weight.shape, layer.weight.dtype, layer.weight.requires_grad) == ((8, 4), torch.int8, False)
    assert (layer.w_scale.shape, layer.w_scale.dtype) == (scale_shape, float_dtype)
    assert list(layer.state_dict()) == keys
    if "w_acc" in keys:
        assert (layer.w_acc.shape, layer.w_acc.dtype) == ((8,), float_dtype)
    else:
        assert not hasattr(layer, "w_acc")
    if "bias" in keys:
        assert (layer.bias.shape, layer.bias.dtype, layer.bias.requires_grad) == ((8,), float_dtype, False)
    else:
        assert layer.bias is None


def test_constructor_asks_nothing_of_the_device(ingot, monkeypatch):
    def never(*args):
        raise AssertionError("capability queried")

    monkeypatch.setattr(ingot.checks, "cuda_capability_compare", never)
    layer = ingot.Int8QuantLinear(in_features=4, out_features=8, act_per_tensor="yes", device="meta")
    assert layer.act_per_tensor == "yes" and layer.weight.device.type == "meta"


# ---------------------------------------------------------------------------
# Forward


@pytest.mark.parametrize("symm_quant_act", [True, False])
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", GRANULARITIES)
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
@pytest.mark.parametrize("bias", [True, False])
def test_forward_matches_the_float_layer(quantized, symm_quant_act, act_per_tensor, weight_per_tensor, dtype, bias):
    linear, layer = quantized(symm_quant_act, act_per_tensor, weight_per_tensor, bias, dtype)
    x = make_input((2, 5, 32), dtype)
    out = layer(x)
    assert (out.shape, out.dtype) == ((2, 5, 24), dtype)
    assert_matches_dequantized_reference(layer, x, out)
    with torch.no_grad():
        assert relative_error(out, linear(x)) < 0.05


@pytest.mark.parametrize("symm_quant_act", [True, False])
def test_finer_scales_give_smaller_errors(quantized, symm_quant_act):
    x = make_input((8, 32))
    errors = {}
    for act_per_tensor, weight_per_tensor in GRANULARITIES:
        linear, layer = quantized(symm_quant_act, act_per_tensor, weight_per_tensor)
        with torch.no_grad():
            errors[act_per_tensor, weight_per_tensor] = relative_error(layer(x), linear(x))
    assert errors[False, False] < min(errors[True, False], errors[False, True])
    assert max(errors[True, False], errors[False, True]) < errors[True, True]


@pytest.mark.parametrize("symm_quant_act, quantizer", [(True, "int8_quantize_symm"), (False, "int8_quantize")])
def test_activation_mode_chooses_the_quantizer(ingot, quantized, monkeypatch, symm_quant_act, quantizer):
    _, layer = quantized(symm_quant_act, act_per_tensor=False)
    calls = []
    for name in ("int8_quantize_symm", "int8_quantize", "scaled_int8_mm"):
        monkeypatch.setattr(ingot, name, recorder(getattr(ingot, name), calls, name))
    x = make_input((3, 32))
    layer(x)
    (name, (rows, per_tensor), _), (_, args, kwargs) = calls
    assert name == quantizer and torch.equal(rows, x) and per_tensor is False
    quant_x, x_scale, weight, w_scale, bias, out_dtype = args
    assert weight is layer.weight and w_scale is layer.w_scale and bias is layer.bias
    assert out_dtype == torch.bfloat16 and kwargs == {}


# Inputs of any rank and layout; attention hands its output projections a slice of the tokens, which no view
# flattens into rows.
INPUTS = {
    "3-D": lambda: make_input((2, 3, 32)),
    "2-D": lambda: make_input((5, 32)),
    "1-D": lambda: make_input((32,)),
    "token slice": lambda: make_input((2, 7, 32))[:, 3:],
    "transposed batch": lambda: make_input((3, 4, 32)).transpose(0, 1),
    "column-major rows": lambda: make_input((4, 32)).t().contiguous().t(),
}


@pytest.mark.parametrize("make", INPUTS.values(), ids=INPUTS.keys())
def test_forward_keeps_the_leading_dimensions_of_any_layout(quantized, make):
    _, layer = quantized(symm_quant_act=False, act_per_tensor=False)
    x = make()
    assert_matches_dequantized_reference(layer, x, layer(x))


@pytest.mark.parametrize("processor", [attention_processor.FluxAttnProcessor2_0, lookout.FluxAttnProcessor2_0],
                         ids=["diffusers", "quorvel"])
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_output_projections_of_a_flux_attention(ingot, processor, dtype):
    """The attention hands to_out.0 the image tokens and to_add_out the text tokens of its joint output, slices
    that no view flattens; quantized, both stay within the layer's error of the float projections."""
    attn = flux_attention(heads=2, head_dim=16).to(dtype)
    quantized = copy.deepcopy(attn)
    quantized.to_out[0] = ingot.Int8QuantLinear.from_linear(quantized.to_out[0])
    quantized.to_add_out = ingot.Int8QuantLinear.from_linear(quantized.to_add_out)
    for module in (attn, quantized):
        module.set_processor(processor())
    image, context = states(2, 12, 32, dtype), states(2, 5, 32, dtype)
    rotary = cos_sin_table(flux_ids(5, 12), 16)
    with torch.no_grad():
        expected = attn(image, encoder_hidden_states=context, image_rotary_emb=rotary)
        got = quantized(image, encoder_hidden_states=context, image_rotary_emb=rotary)
    for output, reference in zip(got, expected):
        assert output.shape == reference.shape
        assert relative_error(output, reference) < 0.05


def test_forward_asserts_a_half_precision_input(quantized):
    _, layer = quantized()
    with pytest.raises(AssertionError) as excinfo:
        layer(torch.randn(4, 32))
    assert excinfo.value.args == ()


def test_a_layer_built_symmetric_has_no_row_sums_for_asymmetric_input(quantized):
    _, layer = quantized(symm_quant_act=True)
    layer.symm_quant_act = False
    with pytest.raises(AttributeError, match="w_acc") as excinfo:
        layer(make_input((2, 32)))
    assert ("quorvel.quantization.ingot.Int8QuantLinear.forward", FILE) in traceback_names(excinfo.value)


@pytest.mark.parametrize("symm_quant_act, result", [(True, (1, 2, 3)), (False, (1, 2))])
def test_forward_unpacks_the_quantizer_result_exactly(ingot, quantized, monkeypatch, symm_quant_act, result):
    _, layer = quantized(symm_quant_act)
    monkeypatch.setattr(ingot, "int8_quantize_symm" if symm_quant_act else "int8_quantize", lambda *args: result)
    with pytest.raises(ValueError, match="to unpack"):
        layer(make_input((2, 32)))


# ---------------------------------------------------------------------------
# from_linear and from_meta


@pytest.mark.parametrize("symm_quant_act", [True, False])
@pytest.mark.parametrize("weight_per_tensor", [True, False])
def test_from_linear_quantizes_the_weight_symmetrically(quantized, symm_quant_act, weight_per_tensor):
    linear, layer = quantized(symm_quant_act, weight_per_tensor=weight_per_tensor, dtype=torch.float16)
    weight, scale = int8_quantize_symm(linear.weight, per_tensor=weight_per_tensor)
    assert torch.equal(layer.weight, weight)
    assert torch.equal(layer.w_scale, scale.flatten().to(torch.float16))
    if symm_quant_act:
        assert not hasattr(layer, "w_acc")
    else:
        assert torch.equal(layer.w_acc, linear.weight.detach().sum(dim=-1))


@pytest.mark.parametrize("symm_quant_act, sums", [(True, []), (False, [{"dim": -1}])])
def test_from_linear_sums_the_weight_rows_only_for_asymmetric_input(quantized, monkeypatch, symm_quant_act, sums):
    calls = []
    monkeypatch.setattr(torch.nn.Parameter, "sum", recorder(torch.Tensor.sum, calls, "sum"), raising=False)
    quantized(symm_quant_act)
    assert [kwargs for _, _, kwargs in calls] == sums


def test_from_linear_shares_the_bias_and_leaves_the_source_alone(ingot):
    linear = make_linear()
    source = {name: tensor.clone() for name, tensor in linear.state_dict().items()}
    layer = ingot.Int8QuantLinear.from_linear(linear, symm_quant_act=False)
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


def test_class_methods_build_the_class_they_are_called_on(ingot):
    class MyLinear(torch.nn.Linear):
        pass

    class MyInt8(ingot.Int8QuantLinear):
        pass

    linear = MyLinear(8, 4, dtype=torch.bfloat16)
    for method in (MyInt8.from_linear, MyInt8.from_meta):
        assert type(method(linear)) is MyInt8


@pytest.mark.parametrize("method", ["from_linear", "from_meta"])
@pytest.mark.parametrize("name, shown", [(None, "LayerNorm"), ("blocks.0.norm", "blocks.0.norm")])
def test_class_methods_refuse_other_modules(ingot, method, name, shown):
    with pytest.raises(AssertionError) as excinfo:
        getattr(ingot.Int8QuantLinear, method)(torch.nn.LayerNorm(8), name=name)
    assert excinfo.value.args == (f"input module {shown} must be Linear object",)


@pytest.mark.parametrize("method", ["from_linear", "from_meta"])
@pytest.mark.parametrize("name, got", [(b"fc", "bytes"), (1.5, "float"), (type("Name", (str,), {})("fc"), "Name")])
def test_name_must_be_exactly_a_string(ingot, method, name, got):
    with pytest.raises(TypeError) as excinfo:
        getattr(ingot.Int8QuantLinear, method)(make_linear(), name=name)
    assert str(excinfo.value) == f"Argument 'name' has incorrect type (expected str, got {got})"


def test_quantizer_errors_carry_the_class_method_in_the_traceback(ingot, monkeypatch):
    def broken(*args, **kwargs):
        raise ValueError("bad")

    monkeypatch.setattr(ingot, "int8_quantize_symm", broken)
    with pytest.raises(ValueError) as excinfo:
        ingot.Int8QuantLinear.from_linear(make_linear())
    assert traceback_names(excinfo.value)[-2:] == [
        ("quorvel.quantization.ingot.Int8QuantLinear.from_linear", FILE), ("broken", __file__)]


@pytest.mark.parametrize("symm_quant_act", [True, False])
@pytest.mark.parametrize("bias", [True, False])
def test_from_meta_builds_an_unfilled_layer_of_the_same_shape(ingot, monkeypatch, symm_quant_act, bias):
    calls = []
    monkeypatch.setattr(ingot, "int8_quantize_symm", recorder(ingot.int8_quantize_symm, calls, "quantize"))
    linear = make_linear(bias=bias, dtype=torch.float16)
    source = {name: tensor.clone() for name, tensor in linear.state_dict().items()}
    layer = ingot.Int8QuantLinear.from_meta(linear, symm_quant_act=symm_quant_act, weight_per_tensor=False)
    assert calls == []
    assert (layer.in_features, layer.out_features) == (32, 24)
    expected = {"weight": ((24, 32), torch.int8), "bias": ((24,), torch.float16),
                "w_scale": ((24,), torch.float16), "w_acc": ((24,), torch.float16)}
    if not bias:
        del expected["bias"]
    if symm_quant_act:
        del expected["w_acc"]
    state = layer.state_dict()
    assert {key: (tuple(t.shape), t.dtype) for key, t in state.items()} == expected
    assert list(state) == list(expected)
    assert all(torch.equal(source[name], tensor) for name, tensor in linear.state_dict().items())


def test_from_meta_layer_loads_a_quantized_state_dict(ingot, quantized):
    linear, filled = quantized(symm_quant_act=False, weight_per_tensor=False)
    empty = ingot.Int8QuantLinear.from_meta(linear, symm_quant_act=False, weight_per_tensor=False)
    empty.load_state_dict(filled.state_dict())
    x = make_input((3, 32))
    assert torch.equal(empty(x), filled(x))


# ---------------------------------------------------------------------------
# Optimised interpreter


def test_optimised_interpreter_skips_the_assertions():
    result = run_python("""
        import torch
        from quorvel.quantization import ingot

        layer = ingot.Int8QuantLinear.from_linear(torch.nn.Linear(8, 4), symm_quant_act=False)
        out = layer(torch.randn(3, 8))
        print(out.dtype, tuple(out.shape))
        try:
            ingot.Int8QuantLinear.from_meta(torch.nn.LayerNorm(8), name="norm")
        except AttributeError as error:
            print("AttributeError", error)
    """, "-O")
    assert result.stdout.splitlines() == [
        "torch.float32 (3, 4)", "AttributeError 'LayerNorm' object has no attribute 'in_features'"], result.stderr
