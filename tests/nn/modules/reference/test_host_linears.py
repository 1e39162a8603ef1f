"""The reference-layout Flux replacements with the host's own Linear in a linear stage: a weight cast at call time,
a weight patch or FP8 storage applies as the host applies it; a plain host Linear keeps the fused path, and a
re-packed first layer follows the weights the host sets back into it and refuses what it can no longer apply."""

import copy
import re

import pytest
import torch

from quorvel.nn import modules

from ...host_ops import ATTACHMENTS, Linear, host_linear, large_term, largest_difference, offload, set_by_path
from . import host_layers as host
from .helpers import (DTYPES, Checked, assert_matches, inner_linear_path, position_table, quantized, replacement,
                      seeded, set_sub, sub, with_lora)

HIDDEN, HEADS, TEXT, IMAGE = 64, 2, 4, 8


def double_stream_inputs(batch, dtype):
    return (torch.randn(batch, IMAGE, HIDDEN, dtype=dtype), torch.randn(batch, TEXT, HIDDEN, dtype=dtype),
            torch.randn(batch, HIDDEN, dtype=dtype), position_table(batch, TEXT + IMAGE))


def single_stream_inputs(batch, dtype):
    return (torch.randn(batch, IMAGE, HIDDEN, dtype=dtype), torch.randn(batch, HIDDEN, dtype=dtype),
            position_table(batch, IMAGE))


# Host layer -> (how it is built, its inputs for a batch and dtype).
LAYERS = {
    "DoubleStreamBlock": (lambda: seeded(host.DoubleStreamBlock, HIDDEN, HEADS, 2.0), double_stream_inputs),
    "SingleStreamBlock": (lambda: seeded(host.SingleStreamBlock, HIDDEN, HEADS, 2.0), single_stream_inputs),
    "LastLayer": (lambda: seeded(host.LastLayer, HIDDEN, 2, 3),
                  lambda batch, dtype: (torch.randn(batch, IMAGE, HIDDEN, dtype=dtype),
                                        torch.randn(batch, HIDDEN, dtype=dtype))),
    "MLPEmbedder": (lambda: seeded(host.MLPEmbedder, 16, HIDDEN),
                    lambda batch, dtype: (torch.randn(batch, 16, dtype=dtype),)),
}
# Every linear stage that a replacement runs itself, by the host layer holding it.
STAGES = [
    ("DoubleStreamBlock", "img_mod.lin"), ("DoubleStreamBlock", "img_attn.proj"), ("DoubleStreamBlock", "img_mlp.0"),
    ("SingleStreamBlock", "linear1"), ("SingleStreamBlock", "linear2"), ("SingleStreamBlock", "modulation.lin"),
    ("LastLayer", "adaLN_modulation.1"), ("MLPEmbedder", "in_layer"),
]


def host_model(name, dtype, path=None, attachment=None):
    model = LAYERS[name][0]().to(dtype)
    if path is not None:
        set_sub(model, path, host_linear(sub(model, path), attachment))
    return model


def outputs(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("attachment", ATTACHMENTS)
@pytest.mark.parametrize("name, path", STAGES)
def test_what_the_host_attaches_to_a_linear_applies(name, path, attachment, dtype):
    model = host_model(name, dtype, path, attachment)
    inputs = LAYERS[name][1](2, dtype)
    checked = Checked(model, *inputs)

    result = replacement(getattr(modules, name), model)(*inputs)
    for out, reference, twin in zip(outputs(result), outputs(checked.reference), outputs(checked.twin), strict=True):
        assert_matches(out, reference, twin)
    if attachment == "patch":
        # The patch changes the result far beyond the rounding allowed above.
        plain = Checked(host_model(name, dtype), *inputs)
        assert largest_difference(checked.reference, plain.reference) > 10 * largest_difference(checked.reference,
                                                                                                 checked.twin)


def plain_host_linear1(dtype=torch.bfloat16):
    """A single-stream block whose first layer is a host Linear with nothing attached."""
    model = host_model("SingleStreamBlock", dtype, "linear1", "patch")
    model.linear1.weight_function = []
    return model


def test_a_plain_host_linear_is_re_packed_and_an_attached_one_is_called():
    attached = modules.SingleStreamBlock(host_model("SingleStreamBlock", torch.bfloat16, "linear1", "patch"))
    assert "qkv_w" not in attached._parameters and attached.linear1.weight is not None
    plain = plain_host_linear1()
    assert type(plain.linear1) is Linear
    assert "qkv_w" in modules.SingleStreamBlock(plain)._parameters


def test_a_model_holding_a_re_packed_block_prints():
    lora_block = host_model("SingleStreamBlock", torch.bfloat16)
    lora_block.linear1 = modules.LoraLinear(host.LoraCarryingLinear(lora_block.linear1))
    for block in (host_model("SingleStreamBlock", torch.bfloat16), lora_block):
        model = torch.nn.ModuleList([modules.SingleStreamBlock(block)])
        assert "(linear1): " in repr(model)
        assert not any(key.endswith(("linear1.weight", "linear1.bias", "linear.weight", "linear.bias"))
                       for key in model.state_dict())


# The host's patch cycle around a block built while patches were merged into its first layer: the fields that it
# merged them into and sets back to the originals after the block is built, and whether it then offloads the layer.
CYCLES = {
    "weight restored": (["weight"], False),
    "bias restored": (["bias"], False),
    "weight and bias restored": (["weight", "bias"], False),
    "offloaded": ([], True),
    "weight restored, then offloaded": (["weight"], True),
}
# The block's parameters that hold the rows of each field of the first layer.
PARTS = {"weight": ("qkv_w", "mlp_w"), "bias": ("qkv_b", "mlp_b")}
# How the first layer holds its weight; an FP8 layer has no cast switch for the host to turn on.
FIRST_LAYERS = {
    "host Linear": lambda model: model,
    "host Linear with LoRA": lambda model: with_lora(model, ["linear1"]),
    "FP8": lambda model: quantized(model, ["linear1"], act_per_tensor=False, weight_per_tensor=False),
}


def merged(tensor, seed):
    """`tensor` with a patch merged into it, in its own dtype."""
    return (tensor.detach().float() + large_term(tensor, seed)).to(tensor.dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layer, cycle", [(layer, cycle) for layer in FIRST_LAYERS for cycle in CYCLES
                                          if not (layer == "FP8" and CYCLES[cycle][1])])
def test_a_re_packed_first_layer_follows_the_hosts_patch_cycle(layer, cycle, dtype):
    model = FIRST_LAYERS[layer](plain_host_linear1(dtype))
    path = inner_linear_path(model, "linear1")
    inputs = single_stream_inputs(2, dtype)
    unpatched = Checked(model, *inputs)
    fields, offloaded = CYCLES[cycle]
    originals = {name: sub(model, f"{path}.{name}").detach() for name in fields}
    patched = copy.deepcopy(model)
    for seed, name in enumerate(fields):
        set_by_path(patched, f"{path}.{name}", merged(originals[name], seed))

    block = replacement(modules.SingleStreamBlock, patched)
    for name, original in originals.items():
        set_by_path(block, f"{path}.{name}", original)
    if offloaded:
        offload(sub(block, path))
    assert_matches(block(*inputs), unpatched.reference, unpatched.twin)
    # Re-packed again as views of what the host set, the layer's slots emptied.
    assert sub(block, path)._parameters == {"weight": None, "bias": None}
    for name, original in originals.items():
        for part in PARTS[name]:
            assert getattr(block, part).untyped_storage().data_ptr() == original.untyped_storage().data_ptr()


# What the host may give a re-packed first layer later that the re-packed parts cannot apply.
LATER = {
    "a weight patch": lambda layer: setattr(layer, "weight_function", [lambda weight: weight * 2]),
    "a bias patch": lambda layer: setattr(layer, "bias_function", [lambda bias: bias * 2]),
    "a forward hook": lambda layer: layer.register_forward_hook(lambda *args: None),
    "a forward pre-hook": lambda layer: layer.register_forward_pre_hook(lambda *args: None),
}


@pytest.mark.parametrize("lora", [False, True])
@pytest.mark.parametrize("later", list(LATER))
def test_a_re_packed_first_layer_refuses_what_it_receives_later(later, lora):
    model = plain_host_linear1()
    if lora:
        model.linear1 = modules.LoraLinear(host.LoraCarryingLinear(model.linear1))
    block = modules.SingleStreamBlock(model)
    inputs = single_stream_inputs(1, torch.bfloat16)
    block(*inputs)
    LATER[later](model.linear1.linear if lora else model.linear1)
    with pytest.raises(RuntimeError, match=re.escape(
            f"linear1 ({type(model.linear1).__name__}) of this SingleStreamBlock was re-packed into qkv_w and mlp_w when the block was built "
            "and cannot apply the weight patches or forward hooks it has received since; give them to the "
            "host block before building SingleStreamBlock")):
        block(*inputs)
