"""Fp8QuantLinear, the replacement of an FP8 layer of ingot: the fused
operator up to a reduction width of 8192, the scaled matmul above it or when
forced, with a row epilogue unless both scales are per tensor."""

import types

import pytest
import torch

from quorvel.kernels import triton_kernels
from quorvel.nn import modules
from quorvel.quantization import ingot

from ...nn.functional.helpers import RecordingKernel
from ...quantization.helpers import make_input, make_linear, recorder, recording_ops, relative_error

GRANULARITIES = [(True, True), (True, False), (False, True), (False, False)]


def fp8_layer(in_features=32, out_features=24, bias=True, dtype=torch.bfloat16, act_per_tensor=True,
              weight_per_tensor=True):
    return ingot.Fp8QuantLinear.from_linear(make_linear(in_features, out_features, bias, dtype),
                                            act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)


@pytest.fixture
def calls(monkeypatch):
    """Records the operator, the scaled matmul and the epilogue launches that the forward makes."""
    calls = []
    monkeypatch.setattr(modules, "quant_fp8_act_matmul_and_act",
                        recorder(modules.quant_fp8_act_matmul_and_act, calls, "fused"))
    monkeypatch.setattr(modules, "quorvel_cuda", recording_ops(calls))
    epilogue = triton_kernels._quorvel_fuse_mul_bias_scale_residual

    class Epilogue:
        def __getitem__(self, grid):
            return recorder(epilogue[grid], calls, "epilogue")

    monkeypatch.setattr(triton_kernels, "_quorvel_fuse_mul_bias_scale_residual", Epilogue())
    return calls


def names(calls):
    return [call[0] for call in calls]


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", GRANULARITIES)
@pytest.mark.parametrize("forced", [False, True])
@pytest.mark.parametrize("bias", [True, False, "strided"])
def test_matches_the_fp8_layer(fp8_device, calls, monkeypatch, dtype, act_per_tensor, weight_per_tensor, forced,
                               bias):
    monkeypatch.setattr(modules, "force_torch_scaled_mm", lambda: forced)
    layer = fp8_layer(bias=bool(bias), dtype=dtype, act_per_tensor=act_per_tensor,
                      weight_per_tensor=weight_per_tensor)
    if bias == "strided":
        # The same values, sliced out of a packed tensor as a loader may leave them.
        packed = torch.stack([layer.bias.detach(), torch.full_like(layer.bias, 100)], dim=-1).flatten()
        layer.bias = torch.nn.Parameter(packed[::2], requires_grad=False)
    x = make_input((2, 5, 32), dtype)
    expected = layer(x)
    calls.clear()

    result = modules.Fp8QuantLinear(layer)(x)

    assert result.shape == (2, 5, 24) and result.dtype == dtype
    assert relative_error(result, expected) < 2 * torch.finfo(dtype).eps
    if not forced:
        assert names(calls) == ["fused"]
    elif act_per_tensor and weight_per_tensor:
        assert names(calls) == ["_scaled_mm"] and calls[0][2]["bias"] is layer.bias
    else:
        assert names(calls) == ["_scaled_mm", "epilogue"]
        assert calls[0][2]["bias"] is None
        assert calls[0][2]["out_dtype"] == (torch.float32 if dtype == torch.float16 else dtype)
        assert calls[1][2]["HAS_BIAS"] is bool(bias)


def test_fused_call_arguments(fp8_device, calls):
    layer = fp8_layer(act_per_tensor=False)
    x = make_input((3, 32), torch.bfloat16)
    modules.Fp8QuantLinear(layer)(x)
    (name, args, kwargs), = calls
    assert args[0] is x and args[1] is layer.weight and args[3] is layer.bias
    assert args[2].dtype == torch.float32 and torch.equal(args[2], layer.w_scale.float())
    assert kwargs == {"act_per_tensor": False, "weight_per_tensor": True}


@pytest.mark.parametrize("in_features, forced, path", [
    (8192, False, "fused"),
    (8193, False, "_scaled_mm"),
    (64, True, "_scaled_mm"),
])
def test_reduction_width_threshold(fp8_device, monkeypatch, in_features, forced, path):
    calls = []
    switch = []
    monkeypatch.setattr(modules, "force_torch_scaled_mm", lambda: switch.append(1) or forced)
    monkeypatch.setattr(modules, "quant_fp8_act_matmul_and_act",
                        lambda *args, **kwargs: calls.append("fused") or torch.zeros(2, 4, dtype=torch.bfloat16))
    monkeypatch.setattr(modules, "quorvel_cuda", types.SimpleNamespace(
        _scaled_mm=lambda *args, **kwargs: calls.append("_scaled_mm") or torch.zeros(2, 4, dtype=torch.bfloat16)))
    layer = fp8_layer(in_features, 4)
    modules.Fp8QuantLinear(layer)(make_input((2, in_features), torch.bfloat16))
    assert calls == [path]
    assert switch == ([] if in_features > 8192 else [1])


@pytest.mark.parametrize("out_features, block_size, num_warps", [(1000, 1024, 4), (1536, 2048, 8), (3072, 4096, 16)])
def test_epilogue_launch_settings(fp8_device, monkeypatch, out_features, block_size, num_warps):
    kernel = RecordingKernel()
    monkeypatch.setattr(triton_kernels, "_quorvel_fuse_mul_bias_scale_residual", kernel)
    monkeypatch.setattr(modules, "force_torch_scaled_mm", lambda: True)
    layer = fp8_layer(16, out_features, act_per_tensor=False)
    modules.Fp8QuantLinear(layer)(make_input((3, 16), torch.bfloat16))
    (grid, args, meta), = kernel.launches
    assert grid == (3,) and len(args) == 15
    assert args[2] is layer.w_scale and args[3] is layer.bias and args[4] is None and args[5] is None
    assert args[7:10] == (out_features, 0, out_features) and args[11:13] == (0, 0)
    assert meta == {"HAS_BIAS": True, "ACT_PER_TENSOR": False, "WEIGHT_PER_TENSOR": True, "BLOCK_SIZE": block_size,
                    "num_warps": num_warps, "ACTIVATION_METHOD": modules.ActivationType.IDENTITY}


def test_an_fp8_input_is_cast_to_the_layer_dtype_first(fp8_device, calls):
    layer = fp8_layer()
    x = make_input((2, 32), torch.bfloat16).to(layer.weight.dtype)
    result = modules.Fp8QuantLinear(layer)(x)
    assert result.dtype == torch.bfloat16 and calls[0][1][0].dtype == torch.bfloat16


@pytest.mark.parametrize("layer_dtype, x_dtype", [(torch.float32, torch.float8_e4m3fn), (torch.bfloat16, torch.float32)])
def test_other_output_dtypes_are_refused(fp8_device, layer_dtype, x_dtype):
    layer = fp8_layer(dtype=layer_dtype)
    with pytest.raises(AssertionError):
        modules.Fp8QuantLinear(layer)(torch.randn(2, 32).to(x_dtype))


def test_constructor_needs_fp8_support(monkeypatch):
    layer = torch.nn.Linear(2, 2)
    monkeypatch.setattr(modules.checks, "cuda_capability_compare", lambda *args: False)
    with pytest.raises(AssertionError, match="^Device not support fp8 dtype!$"):
        modules.Fp8QuantLinear(layer)
    monkeypatch.setattr(modules.checks, "cuda_capability_compare", lambda *args: True)
    assert modules.Fp8QuantLinear(layer).quorvel_wrapper_model is layer
