"""RMSNorm4SD35, RMSNorm4SD354D, Mlp and SwiGLUFeedForward against the host's layers."""

import pytest
import torch
from torch import nn

from quorvel.kernels.activations import ActivationType
from quorvel.quantization import ingot

from . import host_layers as host
from .helpers import BATCHES, DTYPES, HostRun, assert_only_zero_dropout, quantized

WIDTH, HIDDEN, TOKENS = 32, 64, 5


def forward(module, x):
    return module(x)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("learnable_scale", [True, False])
@pytest.mark.parametrize("shape, replacement", [
    (lambda b: (b, TOKENS, WIDTH), "RMSNorm4SD35"),
    (lambda b: (b, 2, TOKENS, WIDTH), "RMSNorm4SD35"),
    (lambda b: (b, TOKENS, 2, WIDTH), "RMSNorm4SD354D"),
])
def test_rms_norms_match_the_host(joinery, dtype, batch, learnable_scale, shape, replacement):
    norm = host.RMSNorm(WIDTH, elementwise_affine=learnable_scale, eps=1e-5)
    HostRun(norm, forward, (3 * torch.randn(shape(batch)),), dtype, getattr(joinery, replacement)).assert_close()


def test_rms_norm_4d_refuses_a_three_dimensional_input(joinery):
    norm = joinery.RMSNorm4SD354D(host.RMSNorm(WIDTH).to(torch.float16))
    with pytest.raises(ValueError, match="need more than 3 values to unpack"):
        norm(torch.randn(2, TOKENS, WIDTH, dtype=torch.float16))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("norm_layer", [None, nn.LayerNorm])
def test_mlp_matches_the_host(replace, dtype, batch, norm_layer):
    mlp = host.Mlp(WIDTH, HIDDEN, norm_layer=norm_layer)
    HostRun(mlp, forward, (torch.randn(batch, TOKENS, WIDTH),), dtype, replace).assert_close()


def test_mlp_runs_a_convolutional_first_layer_as_modules(replace, calls):
    mlp = host.Mlp(WIDTH, HIDDEN, use_conv=True)
    calls.watch("act_matmul_and_act")
    run = HostRun(mlp, forward, (torch.randn(2, WIDTH, 3, 3),), torch.bfloat16, replace).assert_close()
    assert run.module.use_conv is True and calls == []


def test_mlp_fuses_the_tanh_gelu_whatever_its_activation_module(joinery):
    mlp = host.Mlp(WIDTH, HIDDEN, act_layer=nn.GELU).to(torch.float16)
    replacement = joinery.Mlp(mlp)
    assert replacement.act_type == ActivationType.GELU_TANH and replacement.use_conv is False
    mlp.act = nn.GELU(approximate="tanh")  # what the fused kernel applies
    x = torch.randn(2, TOKENS, WIDTH, dtype=torch.float16)
    with torch.no_grad():
        torch.testing.assert_close(replacement(x), mlp(x), rtol=4e-3, atol=4e-3)


@pytest.mark.parametrize("p", [0, 0.0, 0.1])
def test_mlp_takes_only_a_zero_dropout(joinery, p):
    assert_only_zero_dropout(joinery.Mlp, host.Mlp(WIDTH, HIDDEN), "drop1", p)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
def test_swiglu_matches_the_host(replace, dtype, batch):
    feed_forward = host.SwiGLUFeedForward(WIDTH, HIDDEN, multiple_of=16)
    run = HostRun(feed_forward, forward, (torch.randn(batch, TOKENS, WIDTH),), dtype, replace).assert_close()
    assert run.module.act_type == ActivationType.SILU


def test_swiglu_takes_an_activation_set_by_the_caller(joinery):
    feed_forward = host.SwiGLUFeedForward(WIDTH, HIDDEN, multiple_of=16).to(torch.bfloat16)
    replacement = joinery.SwiGLUFeedForward(feed_forward)
    replacement.act_type = ActivationType.IDENTITY
    x = torch.randn(2, TOKENS, WIDTH, dtype=torch.bfloat16)
    with torch.no_grad():
        expected = feed_forward.w2(feed_forward.w1(x) * feed_forward.w3(x))
        torch.testing.assert_close(replacement(x), expected, rtol=3e-2, atol=3e-2)


FP8_GRANULARITIES = [(True, True), (False, False), (True, False)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", FP8_GRANULARITIES)
@pytest.mark.parametrize("make, first, operator_calls", [
    (lambda: host.Mlp(WIDTH, HIDDEN), "fc1", ["quant_fp8_act_matmul_and_act"]),
    (lambda: host.SwiGLUFeedForward(WIDTH, HIDDEN, multiple_of=16), "w1", ["quant_fp8_act_matmul_and_act"]),
])
def test_feed_forwards_run_an_fp8_first_layer_on_the_fp8_operator(replace, fp8_device, calls, dtype,
                                                                  act_per_tensor, weight_per_tensor, make, first,
                                                                  operator_calls):
    calls.watch("act_matmul_and_act")
    calls.watch("quant_fp8_act_matmul_and_act")
    run = HostRun(make(), forward, (torch.randn(2, TOKENS, WIDTH),), dtype, replace,
                  prepare=lambda module: quantized(module, [first], ingot, act_per_tensor, weight_per_tensor))
    assert calls.names() == operator_calls
    assert calls[0][2]["act_per_tensor"] is act_per_tensor and calls[0][2]["weight_per_tensor"] is weight_per_tensor
    run.assert_close()


@pytest.mark.parametrize("make, layer", [
    (lambda: host.Mlp(WIDTH, HIDDEN), "fc1"),
    (lambda: host.SwiGLUFeedForward(WIDTH, HIDDEN, multiple_of=16), "w1"),
    (lambda: host.VectorEmbedder(WIDTH, HIDDEN), "mlp.0"),
])
def test_a_first_layer_of_another_float_dtype_is_refused(replace, make, layer):
    """Only an FP8 weight may differ from the activations' dtype."""
    module = make().to(torch.bfloat16)
    module.get_submodule(layer).float()
    with pytest.raises(TypeError, match="a linear weight of dtype torch.float32 cannot serve activations of dtype "
                                        "torch.bfloat16"):
        replace(module)(torch.randn(2, WIDTH, dtype=torch.bfloat16))
