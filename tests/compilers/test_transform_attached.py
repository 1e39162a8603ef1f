"""transform_model on small diffusers Flux and SD3.5 transformers that carry what users attach to them: peft LoRA
adapters, forward hooks and accelerate's sequential CPU offload. The transformed model computes what the model
computes, batch of two."""

import copy

import accelerate
import pytest
import torch
from peft import LoraConfig
from torch import nn

from quorvel.compilers.custom_transform import transform_model

from .test_transform_models import MODELS, inputs_in, run

DTYPES = {"flux": torch.bfloat16, "sd35": torch.float16}


def relative_error(actual, expected):
    return ((actual.double() - expected).norm() / expected.norm()).item()


class Reference:
    """A model's output in float32 and in its 16-bit dtype; twice the 16-bit output's own relative error is the
    tolerance."""

    def __init__(self, model, inputs, dtype):
        self.float32 = run(copy.deepcopy(model).float(), inputs_in(inputs, torch.float32)).double()
        self.tolerance = 2 * relative_error(run(model, inputs_in(inputs, dtype)), self.float32)

    def assert_matches(self, got):
        error = relative_error(got, self.float32)
        assert error <= self.tolerance, (error, self.tolerance)

    def assert_far_from(self, other):
        """What is attached changes the output beyond twice either tolerance, so that a result without it fails."""
        assert relative_error(other.float32, self.float32) > 2 * max(self.tolerance, other.tolerance)


def model_and_inputs(name):
    make_model, make_inputs = MODELS[name]
    return make_model(seed=0).to(DTYPES[name]).eval(), make_inputs(2, seed=3)


def with_lora(model, targets):
    """A peft LoRA adapter on `targets`, its up-projections made large so that the adapter shows."""
    model.add_adapter(LoraConfig(r=4, lora_alpha=4, target_modules=targets, init_lora_weights=False))
    generator = torch.Generator().manual_seed(7)
    with torch.no_grad():
        for name, parameter in model.named_parameters():
            if "lora_B" in name:
                parameter.copy_(4 * torch.randn(parameter.shape, generator=generator))
    return model


# Every layer whose fields a fused stage reads, by model.
LORA_TARGETS = [
    ("flux", ["proj_mlp"]),
    ("flux", ["single_transformer_blocks.0.proj_out"]),
    ("flux", ["ff.net.0.proj"]),
    ("flux", ["norm_out.linear"]),
    ("flux", ["timestep_embedder.linear_1", "timestep_embedder.linear_2"]),
    ("sd35", ["ff.net.0.proj"]),
    ("sd35", ["norm_out.linear"]),
    ("sd35", ["linear_1"]),
]


@pytest.mark.parametrize("name, targets", LORA_TARGETS, ids=[f"{n}-{'+'.join(t)}" for n, t in LORA_TARGETS])
def test_a_peft_lora_applies_and_is_disabled_with_the_model(name, targets):
    model, inputs = model_and_inputs(name)
    model = with_lora(model, targets)
    dtype = DTYPES[name]
    transformed = transform_model(copy.deepcopy(model))
    with_adapter = Reference(model, inputs, dtype)
    with_adapter.assert_matches(run(transformed, inputs_in(inputs, dtype)))

    model.disable_adapters()
    transformed.disable_adapters()
    without_adapter = Reference(model, inputs, dtype)
    without_adapter.assert_matches(run(transformed, inputs_in(inputs, dtype)))
    with_adapter.assert_far_from(without_adapter)


def module_at(model, path):
    """The module at a dotted path, read attribute by attribute (through a replacement's fall-back)."""
    for name in path.split("."):
        model = getattr(model, name)
    return model


def changed(tensor):
    # Features reversed: a later norm takes away a change of scale or offset, not this one.
    return tensor.flip(-1) * 4 + 1


def changed_output(module, args, output):
    if isinstance(output, tuple):
        return tuple(None if stream is None else changed(stream) for stream in output)
    return changed(output)


def changed_linear_output(module, args, output):
    return changed_output(module, args, output) if type(module) is nn.Linear else None


# (model, the layer that gets the hook or None for a global hook on every torch.nn.Linear, whether the hook comes
# before or after the transform)
HOOKED = [
    ("flux", "single_transformer_blocks.0.proj_mlp", "before"),
    ("flux", "transformer_blocks.0.ff.net.0.proj", "after"),
    ("flux", "transformer_blocks.0.norm2", "after"),
    ("sd35", "transformer_blocks.0.attn.norm_q", "before"),
    ("sd35", "norm_out.linear", "before"),
    ("flux", None, "after"),
    # On a module that a replacement wraps and does not call: the replacement runs it as it is.
    ("flux", "transformer_blocks.0", "before"),
    ("flux", "single_transformer_blocks.0", "before"),
    ("flux", "transformer_blocks.0.ff.net.0", "before"),
    ("sd35", "transformer_blocks.0", "before"),
]


@pytest.fixture
def global_hook():
    handle = torch.nn.modules.module.register_module_forward_hook(changed_linear_output)
    yield
    handle.remove()


@pytest.mark.parametrize("name, path, when", HOOKED, ids=[f"{n}-{p or 'global'}-{w}" for n, p, w in HOOKED])
def test_a_forward_hook_that_changes_a_layer_output_applies(request, name, path, when):
    model, inputs = model_and_inputs(name)
    dtype = DTYPES[name]
    plain = Reference(model, inputs, dtype)
    transformed = copy.deepcopy(model)
    if when == "after":
        transform_model(transformed)
    if path is None:
        request.getfixturevalue("global_hook")
    else:
        module_at(model, path).register_forward_hook(changed_output)
        module_at(transformed, path).register_forward_hook(changed_output)
    transform_model(transformed)

    hooked = Reference(model, inputs, dtype)
    hooked.assert_matches(run(transformed, inputs_in(inputs, dtype)))
    hooked.assert_far_from(plain)


def offloaded(model):
    return accelerate.cpu_offload(model, execution_device=torch.device("cpu"))


@pytest.mark.parametrize("order", ["offload, transform", "transform, offload"])
@pytest.mark.parametrize("name", list(MODELS))
def test_sequential_cpu_offload(name, order):
    model, inputs = model_and_inputs(name)
    dtype = DTYPES[name]
    reference = Reference(model, inputs, dtype)
    copied = copy.deepcopy(model)
    transformed = transform_model(offloaded(copied)) if order == "offload, transform" else offloaded(
        transform_model(copied))
    assert any(parameter.is_meta for parameter in transformed.parameters())
    reference.assert_matches(run(transformed, inputs_in(inputs, dtype)))
