"""modulate and the four stages of DismantledBlock against the host's block."""

import pytest
import torch

from quorvel.quantization import ingot

from . import host_layers as host
from .helpers import BATCHES, DTYPES, HostRun, assert_close_to_host, cast, quantized

WIDTH, HEADS, TOKENS = 32, 2, 5


def conditioning(batch):
    """A different conditioning vector per batch entry."""
    return torch.randn(batch, WIDTH) * torch.arange(1, batch + 1).reshape(-1, 1)


def stream(batch):
    return torch.randn(batch, TOKENS, WIDTH)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("with_shift", [True, False])
def test_modulate_matches_the_host(joinery, dtype, with_shift):
    x, scale = stream(2), torch.randn(2, WIDTH)
    shift = torch.randn(2, WIDTH) if with_shift else None
    low = cast((x, shift, scale), dtype)
    assert_close_to_host(joinery.modulate(*low), host.modulate(*low), host.modulate(x, shift, scale))


def test_modulate_with_zero_scale_and_shift_returns_the_input(joinery):
    x = stream(2).to(torch.bfloat16)
    zeros = torch.zeros(2, WIDTH, dtype=torch.bfloat16)
    assert torch.equal(joinery.modulate(x, zeros, zeros), x)


# The modulation split of each pre-attention stage: block settings, the stage,
# and how many parts of width N adaLN_modulation gives.
SPLITS = [
    pytest.param(dict(), "pre_attention", 6, id="6-parts"),
    pytest.param(dict(scale_mod_only=True), "pre_attention", 4, id="4-scale-only"),
    pytest.param(dict(pre_only=True), "pre_attention", 2, id="2-pre-only"),
    pytest.param(dict(pre_only=True, scale_mod_only=True), "pre_attention", 1, id="whole-scale"),
    pytest.param(dict(x_block_self_attn=True), "pre_attention_x", 9, id="9-second-attention"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("rmsnorm", [False, True])
@pytest.mark.parametrize("settings, stage, parts", SPLITS)
def test_pre_attention_stages_match_the_host(replace, calls, dtype, batch, rmsnorm, settings, stage, parts):
    block = host.DismantledBlock(WIDTH, HEADS, rmsnorm=rmsnorm, qk_norm="rms", **settings)
    assert block.adaLN_modulation[1].out_features == parts * WIDTH
    calls.watch("fuse_layer_norm_broadcast_add_mul_residual")
    HostRun(block, lambda module, x, c: getattr(module, stage)(x, c), (stream(batch), conditioning(batch)), dtype,
            replace).assert_close()
    # A layer norm is fused with the first modulation, in one launch.
    assert len(calls) == (0 if rmsnorm else 1)


@pytest.mark.parametrize("dtype", DTYPES)
def test_second_attention_modulates_the_bare_normalized_stream(joinery, dtype):
    block = host.DismantledBlock(WIDTH, HEADS, x_block_self_attn=True).to(dtype)
    seen = []
    block.attn2.qkv.register_forward_pre_hook(lambda module, args: seen.append(args[0]))
    x, c = stream(2).to(dtype), conditioning(2).to(dtype)
    with torch.no_grad():
        joinery.DismantledBlock(block).pre_attention_x(x, c)
        parts = block.adaLN_modulation(c).chunk(9, dim=1)
        normalized = torch.nn.functional.layer_norm(x.float(), (WIDTH,), eps=1e-6)
    expected = host.modulate(normalized, parts[6].float(), parts[7].float())
    torch.testing.assert_close(seen[0].float(), expected, rtol=2e-2, atol=2e-2)


def test_pre_attention_hands_on_the_input_object_and_no_mlp_shift_when_scale_only(joinery):
    block = joinery.DismantledBlock(host.DismantledBlock(WIDTH, HEADS, scale_mod_only=True).to(torch.bfloat16))
    x = stream(2).to(torch.bfloat16)
    with torch.no_grad():
        _, (first, _, shift_mlp, _, _) = block.pre_attention(x, conditioning(2).to(torch.bfloat16))
    assert first is x and shift_mlp is None


def test_scale_only_layer_norm_gets_a_zero_shift(joinery, calls):
    block = joinery.DismantledBlock(host.DismantledBlock(WIDTH, HEADS, scale_mod_only=True).to(torch.float16))
    calls.watch("fuse_layer_norm_broadcast_add_mul_residual")
    with torch.no_grad():
        block.pre_attention(stream(2).to(torch.float16), conditioning(2).to(torch.float16))
    (_, args, kwargs), = calls
    assert len(args) == 8 and kwargs == {} and args[5] == 1
    assert args[7].shape == (2, 1, WIDTH) and not args[7].any()


@pytest.mark.parametrize("stage, width, message", [
    ("pre_attention", 5, "need more than 5 values to unpack"),
    ("pre_attention_x", 1, "need more than 1 value to unpack"),
])
def test_a_modulation_of_too_few_parts_is_refused_before_the_norm(joinery, stage, width, message):
    block = host.DismantledBlock(WIDTH, HEADS, x_block_self_attn=True)
    block.adaLN_modulation[1] = torch.nn.Linear(WIDTH, width)  # chunk() gives one part per element
    block.norm1.register_forward_hook(lambda *args: pytest.fail("norm1 ran"))
    with pytest.raises(ValueError) as excinfo:
        getattr(joinery.DismantledBlock(block), stage)(stream(2), conditioning(2))
    assert str(excinfo.value) == message


def test_pre_attention_x_needs_a_second_attention(joinery):
    with pytest.raises(AssertionError):
        joinery.DismantledBlock(host.DismantledBlock(WIDTH, HEADS)).pre_attention_x(stream(2), conditioning(2))


def post_attention_inputs(batch, with_shift=True, second_attention=False):
    """Attention output(s), then the intermediates: x, gate_msa, shift_mlp, scale_mlp, gate_mlp (, gate_msa2)."""
    rows = lambda: torch.randn(batch, WIDTH)  # noqa: E731
    attentions = (stream(batch), stream(batch)) if second_attention else (stream(batch),)
    gates = (rows(), rows() if with_shift else None, rows(), rows())
    return attentions + (stream(batch),) + gates + ((rows(),) if second_attention else ())


def post_attention(module, *inputs):
    return module.post_attention(*inputs)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("settings, with_shift", [
    (dict(), True),
    (dict(scale_mod_only=True), False),
    (dict(rmsnorm=True), True),
    (dict(rmsnorm=True, scale_mod_only=True), False),
    (dict(swiglu=True), True),
])
def test_post_attention_matches_the_host(replace, dtype, batch, settings, with_shift):
    block = host.DismantledBlock(WIDTH, HEADS, **settings)
    HostRun(block, post_attention, post_attention_inputs(batch, with_shift), dtype, replace).assert_close()


def only_the_block(joinery):
    """Replaces the block alone: its feed-forward stays the host's."""
    return lambda module: joinery.DismantledBlock(module)


# FP8 layers of the block -> the fused operators that post_attention calls, in order.
FP8_PATHS = [
    pytest.param(dict(), ["attn.proj"], ["fuse_quant_fp8_linear_mul_residual", "fuse_scale_residual"],
                 id="proj"),
    pytest.param(dict(), ["mlp.fc2"], ["fuse_scale_residual", "act_matmul_and_act",
                                       "fuse_quant_fp8_linear_mul_residual"], id="fc2-inline"),
    pytest.param(dict(), ["attn.proj", "mlp.fc1", "mlp.fc2"],
                 ["fuse_quant_fp8_linear_mul_residual", "quant_fp8_act_matmul_and_act",
                  "fuse_quant_fp8_linear_mul_residual"], id="all-inline"),
    pytest.param(dict(swiglu=True), ["attn.proj", "mlp.w1"],
                 ["fuse_quant_fp8_linear_mul_residual", "quant_fp8_act_matmul_and_act", "fuse_scale_residual"],
                 id="swiglu"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("settings, layers, operators", FP8_PATHS)
def test_post_attention_fuses_fp8_layers_into_the_residuals(replace, fp8_device, calls, dtype, settings, layers,
                                                            operators):
    block = host.DismantledBlock(WIDTH, HEADS, **settings)
    for name in set(operators):
        calls.watch(name)
    run = HostRun(block, post_attention, post_attention_inputs(2), dtype, replace,
                  prepare=lambda module: quantized(module, layers, ingot, act_per_tensor=False))
    assert calls.names() == operators
    run.assert_close()


def test_post_attention_calls_a_host_feed_forward_with_an_fp8_second_layer(joinery, fp8_device, calls):
    block = host.DismantledBlock(WIDTH, HEADS)
    for name in ("fuse_scale_residual", "fuse_quant_fp8_linear_mul_residual"):
        calls.watch(name)
    run = HostRun(block, post_attention, post_attention_inputs(2), torch.bfloat16, only_the_block(joinery),
                  prepare=lambda module: quantized(module, ["mlp.fc1", "mlp.fc2"], ingot))
    assert calls.names() == ["fuse_scale_residual", "fuse_scale_residual"]
    run.assert_close()


def test_post_attention_refuses_a_projection_of_another_float_dtype(joinery):
    block = host.DismantledBlock(WIDTH, HEADS).to(torch.float16)
    block.attn.proj.float()
    with pytest.raises(TypeError, match="a linear weight of dtype torch.float32 cannot serve activations of dtype "
                                        "torch.float16"):
        joinery.DismantledBlock(block).post_attention(*cast(post_attention_inputs(2), torch.float16))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", BATCHES)
def test_post_attention_x_matches_the_host(replace, dtype, batch):
    block = host.DismantledBlock(WIDTH, HEADS, x_block_self_attn=True)
    inputs = post_attention_inputs(batch, second_attention=True)
    HostRun(block, lambda module, *inputs: module.post_attention_x(*inputs), inputs, dtype, replace).assert_close()


def test_post_attention_x_runs_fp8_layers_as_modules(replace, fp8_device, calls):
    block = host.DismantledBlock(WIDTH, HEADS, x_block_self_attn=True)
    for name in ("fuse_quant_fp8_linear_mul_residual", "quant_fp8_act_matmul_and_act", "fuse_scale_residual"):
        calls.watch(name)
    layers = ["attn.proj", "attn2.proj", "mlp.fc2"]
    run = HostRun(block, lambda module, *inputs: module.post_attention_x(*inputs),
                  post_attention_inputs(2, second_attention=True), torch.bfloat16, replace,
                  prepare=lambda module: quantized(module, layers, ingot))
    assert calls.names() == ["fuse_scale_residual"] * 3
    run.assert_close()


def test_post_attention_x_with_zero_gates_returns_the_stream(joinery):
    block = joinery.DismantledBlock(host.DismantledBlock(WIDTH, HEADS, x_block_self_attn=True).to(torch.bfloat16))
    attn, attn2, x, _, shift, scale, _, _ = cast(post_attention_inputs(2, second_attention=True), torch.bfloat16)
    zero = torch.zeros(2, WIDTH, dtype=torch.bfloat16)
    with torch.no_grad():
        assert torch.equal(block.post_attention_x(attn, attn2, x, zero, shift, scale, zero, zero), x)


@pytest.mark.parametrize("stage, second_attention", [("post_attention", False), ("post_attention_x", True)])
def test_post_attention_stages_refuse_a_pre_only_block(joinery, stage, second_attention):
    block = joinery.DismantledBlock(host.DismantledBlock(WIDTH, HEADS, pre_only=True))
    with pytest.raises(AssertionError) as excinfo:
        getattr(block, stage)(*post_attention_inputs(2, second_attention=second_attention))
    assert excinfo.value.args == ()
