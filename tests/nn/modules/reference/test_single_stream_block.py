"""SingleStreamBlock: its weight re-pack and its forward against the host block."""

import re

import pytest
import torch
from torch import nn

from quorvel.kernels.activations import ActivationType
from quorvel.nn import modules

from . import host_layers as host
from .helpers import (DTYPES, LINEAR_VARIANTS, Checked, Modulations, assert_matches, position_table, quantized,
                      replacement, seeded, sub, with_lora, wrap_sub_layers)

HIDDEN, HEADS, TOKENS = 64, 2, 10
SPLIT = 3 * HIDDEN
LINEARS = ["linear1", "linear2"]


def host_block(dtype, lora=False, term=True, fp8=None, bias=True):
    block = seeded(host.SingleStreamBlock, HIDDEN, HEADS, 2.0)
    if not bias:
        block.linear1 = nn.Linear(HIDDEN, block.linear1.out_features, bias=False)
    block = block.to(dtype)
    if lora:
        with_lora(block, LINEARS)
        for path in LINEARS:
            sub(block, path).enabled = term
    if fp8:
        quantized(block, LINEARS, *fp8)
    return block


def inputs(batch, dtype):
    return (torch.randn(batch, TOKENS, HIDDEN, dtype=dtype), torch.randn(batch, HIDDEN, dtype=dtype),
            position_table(batch, TOKENS))


def inner(layer):
    return layer.linear if isinstance(layer, host.LoraCarryingLinear) else layer


# ---------------------------------------------------------------------------
# Forward


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("variant", list(LINEAR_VARIANTS))
def test_forward_matches_the_host_block(dtype, batch, variant):
    model = host_block(dtype, **LINEAR_VARIANTS[variant])
    x, vec, pe = inputs(batch, dtype)
    checked = Checked(model, x, vec, pe)
    before = x.clone()

    out = replacement(modules.SingleStreamBlock, model)(x, vec, pe)
    assert_matches(out, checked.reference, checked.twin)
    assert torch.equal(x, before)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", ["host sub-layers", "no bias", "pre-norm of another class"])
def test_forward_matches_with_other_host_parts(dtype, case):
    model = host_block(dtype, bias=case != "no bias")
    if case == "pre-norm of another class":
        model.pre_norm = host.RMSNorm(HIDDEN).to(dtype)
        nn.init.normal_(model.pre_norm.scale, 1.0, 0.3)
    x, vec, pe = inputs(2, dtype)
    checked = Checked(model, x, vec, pe)
    block = replacement(modules.SingleStreamBlock, model, wrap=case != "host sub-layers")
    assert_matches(block(x, vec, pe), checked.reference, checked.twin)


@pytest.mark.parametrize("variant", ["lora", "lora without a term"])
def test_lora_terms_come_from_the_modulated_and_joined_inputs(variant):
    model = host_block(torch.bfloat16, **LINEAR_VARIANTS[variant])
    block = replacement(modules.SingleStreamBlock, model)
    x, vec, pe = inputs(2, torch.bfloat16)
    block(x, vec, pe)
    first, second = (block.quorvel_wrapper_model._modules[name].quorvel_wrapper_model.calls for name in LINEARS)
    assert [c.shape for c in first] == [(2, TOKENS, HIDDEN)]
    assert [c.shape for c in second] == [(2, TOKENS, HIDDEN + 2 * HIDDEN)]


@pytest.mark.parametrize("variant, torch_linear_calls, lora_terms", [
    ("plain", 1, {"mlp": False}),
    ("lora", 0, {"qkv": True, "mlp": True}),
    ("lora without a term", 1, {"mlp": False}),
])
def test_attention_projection_without_lora_term_is_torch_linear(monkeypatch, variant, torch_linear_calls, lora_terms):
    block = replacement(modules.SingleStreamBlock, host_block(torch.bfloat16, **LINEAR_VARIANTS[variant]))
    fused, torch_linear = {}, []
    real_fused, real_linear = modules.act_matmul_and_act, torch.nn.functional.linear
    parts = {id(block.qkv_w): "qkv", id(block.mlp_w): "mlp"}

    def record_fused(x, w, b, **kwargs):
        if id(w) in parts:
            fused[parts[id(w)]] = kwargs
        return real_fused(x, w, b, **kwargs)

    def record_linear(x, w, *args):
        if w is block.qkv_w:
            torch_linear.append(w)
        return real_linear(x, w, *args)

    monkeypatch.setattr(modules, "act_matmul_and_act", record_fused)
    monkeypatch.setattr(torch.nn.functional, "linear", record_linear)
    block(*inputs(1, torch.bfloat16))

    assert len(torch_linear) == torch_linear_calls
    assert {part: kwargs["lora_states"] is not None for part, kwargs in fused.items()} == lora_terms
    assert fused["mlp"]["post_act_method"] == ActivationType.GELU_TANH
    assert "post_act_method" not in fused.get("qkv", {})


def poisoned(real, values):
    """The operator, with NaN and infinities written into the first row of its result."""
    def operator(*args, **kwargs):
        out = real(*args, **kwargs)
        out[0, 0, :3] = torch.tensor(values, dtype=out.dtype)
        return out
    return operator


@pytest.mark.parametrize("dtype, expected", [
    (torch.float16, [0.0, 65504.0, -65504.0]),
    (torch.bfloat16, [float("nan"), float("inf"), float("-inf")]),
])
@pytest.mark.parametrize("variant", ["plain", "fp8"])
def test_float16_output_is_repaired(monkeypatch, dtype, expected, variant):
    model = host_block(dtype, **LINEAR_VARIANTS[variant])
    block = replacement(modules.SingleStreamBlock, model)
    name = "fuse_quant_fp8_linear_mul_residual" if variant == "fp8" else "fuse_linear_mul_residual"
    monkeypatch.setattr(modules, name, poisoned(getattr(modules, name), [float("nan"), float("inf"), float("-inf")]))
    out = block(*inputs(1, dtype))
    torch.testing.assert_close(out[0, 0, :3].float(), torch.tensor(expected), equal_nan=True)
    assert torch.isfinite(out[0, 0, 3:]).all()


# ---------------------------------------------------------------------------
# Weight re-pack


def shares_storage(part, whole, offset):
    return part.data_ptr() == whole.data_ptr() + offset * whole.stride(0) * whole.element_size()


@pytest.mark.parametrize("variant", ["plain", "lora"])
def test_repack_moves_weight_and_bias_onto_the_block(variant):
    model = wrap_sub_layers(host_block(torch.bfloat16, **LINEAR_VARIANTS[variant]))
    layer = inner(model.linear1.quorvel_wrapper_model if variant == "lora" else model.linear1)
    weight, bias = layer.weight, layer.bias
    block = modules.SingleStreamBlock(model)

    # The emptied slots keep the layer readable and printable, and stay out of the state dictionary.
    assert layer._parameters == {"weight": None, "bias": None}
    assert layer.weight is None and "bias=False" in repr(block)
    own = dict(block.named_parameters(recurse=False))
    assert list(own) == ["qkv_w", "mlp_w", "qkv_b", "mlp_b"]
    assert all(type(p) is nn.Parameter for p in own.values())
    assert block.qkv_w.shape == (SPLIT, HIDDEN) and block.mlp_w.shape == (2 * HIDDEN, HIDDEN)
    assert block.qkv_b.shape == (SPLIT,) and block.mlp_b.shape == (2 * HIDDEN,)
    # Views of what the layer held: nothing is copied.
    assert shares_storage(block.qkv_w, weight, 0) and shares_storage(block.mlp_w, weight, SPLIT)
    assert shares_storage(block.qkv_b, bias, 0) and shares_storage(block.mlp_b, bias, SPLIT)
    state = block.state_dict()
    assert {"qkv_w", "mlp_w", "qkv_b", "mlp_b"} <= set(state)
    assert not any(key.endswith(".weight") and "linear1" in key for key in state if "lora" not in key)


@pytest.mark.parametrize("variant, frozen, trainable", [
    ("plain", False, True),
    ("plain", True, False),
    ("fp8", False, False),
])
def test_repack_keeps_whether_the_weight_is_trainable(variant, frozen, trainable):
    model = host_block(torch.float16, **LINEAR_VARIANTS[variant])
    if frozen:
        model.linear1.requires_grad_(False)
    block = modules.SingleStreamBlock(model)
    for name in ("qkv_w", "mlp_w", "qkv_b", "mlp_b"):
        assert getattr(block, name).requires_grad == trainable


@pytest.mark.parametrize("weight_per_tensor", [True, False])
def test_repack_splits_the_fp8_weight_scale(weight_per_tensor):
    model = host_block(torch.bfloat16, fp8=(True, weight_per_tensor))
    w_scale = model.linear1.w_scale
    model.linear1._non_persistent_buffers_set.add("w_scale")
    block = modules.SingleStreamBlock(model)

    assert "w_scale" not in model.linear1._buffers
    assert "w_scale" not in model.linear1._non_persistent_buffers_set
    assert block.qkv_w.dtype == block.mlp_w.dtype == torch.float8_e4m3fn
    assert list(block._buffers) == ["qkv_w_s", "mlp_w_s"]
    if weight_per_tensor:
        assert block.qkv_w_s is block.mlp_w_s is w_scale
    else:
        assert torch.equal(block.qkv_w_s, w_scale[:SPLIT]) and torch.equal(block.mlp_w_s, w_scale[SPLIT:])
        assert shares_storage(block.mlp_w_s, block.qkv_w_s, SPLIT)
    assert {"qkv_w_s", "mlp_w_s"} <= set(block.state_dict())


def test_repack_without_bias_or_scale_registers_none():
    block = modules.SingleStreamBlock(host_block(torch.bfloat16, bias=False))
    assert block.qkv_b is None and block.mlp_b is None
    assert "qkv_w_s" not in dict(block.named_buffers())


def test_second_block_around_the_same_host_block_fails():
    model = host_block(torch.bfloat16)
    modules.SingleStreamBlock(model)
    with pytest.raises(AssertionError):
        modules.SingleStreamBlock(model)


# ---------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize("count, message", [
    (1, "need more than 1 value to unpack"),
    (3, "too many values to unpack (expected 2)"),
])
def test_modulation_result_must_be_a_pair(count, message):
    model = host_block(torch.bfloat16)
    model.modulation = Modulations(count)
    with pytest.raises(ValueError, match=re.escape(message)):
        modules.SingleStreamBlock(model)(*inputs(1, torch.bfloat16))


def test_a_re_packed_weight_of_another_16_bit_dtype_is_refused():
    model = host_block(torch.bfloat16)
    model.linear1.float()
    with pytest.raises(TypeError, match="cannot serve activations of dtype torch.bfloat16"):
        modules.SingleStreamBlock(model)(*inputs(1, torch.bfloat16))
