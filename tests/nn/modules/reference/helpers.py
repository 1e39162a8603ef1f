"""Building host stand-ins with LoRA and FP8 linears, their replacements, and the tolerance rule."""

import copy

import torch
from torch import nn

from quorvel.nn import modules
from quorvel.quantization import ingot

from . import host_layers as host

DTYPES = [torch.float16, torch.bfloat16]
FP8 = torch.float8_e4m3fn

# How a layer's linears are made: with a LoRA term (or a LoRA layer whose term is None) and with FP8 weights
# (activation per tensor, weight per tensor).
LINEAR_VARIANTS = {
    "plain": dict(),
    "lora": dict(lora=True),
    "lora without a term": dict(lora=True, term=False),
    "fp8": dict(fp8=(True, True)),
    "fp8 per token and channel": dict(fp8=(False, False)),
    "fp8 with lora": dict(lora=True, fp8=(True, False)),
}


def position_table(batch, tokens, axes_dim=(8, 12, 12)):
    """A rotary table for heads of sum(axes_dim) features, with positions that differ per batch entry."""
    ids = torch.stack([torch.zeros(tokens), torch.arange(tokens) // 4, torch.arange(tokens) % 4], dim=-1)
    return host.position_table(torch.stack([ids + 3 * b for b in range(batch)]), axes_dim)


def seeded(cls, *args, seed=0, **kwargs):
    """A host layer with seeded weights; RMS-norm scales away from one, so that a lost scale shows."""
    torch.manual_seed(seed)
    layer = cls(*args, **kwargs)
    for module in layer.modules():
        if isinstance(module, host.RMSNorm):
            nn.init.normal_(module.scale, 1.0, 0.3)
    return layer


def sub(model, path):
    for name in path.split("."):
        model = getattr(model, name)
    return model


def set_sub(model, path, layer):
    parent, _, name = path.rpartition(".")
    setattr(sub(model, parent) if parent else model, name, layer)


def inner_linear_path(model, path):
    return f"{path}.linear" if isinstance(sub(model, path), host.LoraCarryingLinear) else path


def with_lora(model, paths, rank=4):
    """Gives each linear at `paths` a LoRA term (a LoRA-carrying layer around it), with seeded weights."""
    for i, path in enumerate(paths):
        torch.manual_seed(100 + i)
        linear = sub(model, path)
        lora = host.LoraCarryingLinear(linear, rank).to(linear.weight.dtype)
        # A term as large as the linear output's own variation, so that a lost or doubled term shows.
        nn.init.normal_(lora.lora_up.weight, 0.0, 0.5 / rank ** 0.5)
        set_sub(model, path, lora)
    return model


def quantized(model, paths, act_per_tensor=True, weight_per_tensor=True):
    """Replaces each linear at `paths` (or the inner linear of a LoRA-carrying layer there) by an FP8 layer."""
    for path in paths:
        path = inner_linear_path(model, path)
        set_sub(model, path, ingot.Fp8QuantLinear.from_linear(
            sub(model, path), act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor))
    return model


def dequantized_linear(layer):
    linear = nn.Linear(layer.in_features, layer.out_features, bias=layer.bias is not None)
    with torch.no_grad():
        linear.weight.copy_(layer.weight.float() * layer.w_scale.float().reshape(-1, 1))
        if layer.bias is not None:
            linear.bias.copy_(layer.bias.float())
    return linear


def float32_twin(model):
    """The same layer in float32, FP8 linears turned back into float linears with their dequantized weights."""
    twin = copy.deepcopy(model)
    for name, module in list(twin.named_modules()):
        if isinstance(module, ingot.Fp8QuantLinear):
            set_sub(twin, name, dequantized_linear(module))
    return twin.float()


def wrap_sub_layers(model):
    """Wraps the sub-layers the way the replacements are meant to meet them: LoRA-carrying layers in `LoraLinear`,
    the query-key norms' RMS norms in `RMSNorm4Comfy4D`, modulations in `Modulation`."""
    # Inner layers first, so that each is wrapped where its host parent holds it.
    for name, module in reversed(list(model.named_modules())):
        if not name:
            continue
        if isinstance(module, host.LoraCarryingLinear):
            set_sub(model, name, modules.LoraLinear(module))
        elif isinstance(module, host.QKNorm):
            module.query_norm = modules.RMSNorm4Comfy4D(module.query_norm)
            module.key_norm = modules.RMSNorm4Comfy4D(module.key_norm)
        elif isinstance(module, host.Modulation):
            set_sub(model, name, modules.Modulation(module))
    return model


def replacement(cls, model, wrap=True):
    """`cls` built around a copy of the host layer, with its sub-layers wrapped too (unless `wrap` is false)."""
    model = copy.deepcopy(model)
    if wrap:
        model = wrap_sub_layers(model)
    return cls(model)


class Modulations(nn.Module):
    """A modulation sub-layer whose result holds `count` items."""

    def __init__(self, count):
        super().__init__()
        self.count = count

    def forward(self, vec):
        return (None,) * self.count


def as_float32(values):
    return [value.float() if torch.is_tensor(value) and value.is_floating_point() else value for value in values]


class Checked:
    """The host layer's output in 16-bit (`reference`) and in float32 (`twin`) for one set of inputs."""

    def __init__(self, model, *inputs, float32_inputs=None):
        with torch.no_grad():
            self.reference = model(*inputs)
            self.twin = float32_twin(model)(*(float32_inputs or as_float32(inputs)))


def assert_matches(actual, reference, twin, factor=2.0):
    """`actual` is as close to the float32 twin as `factor` times the 16-bit reference is (its own error)."""
    assert actual.shape == reference.shape and actual.dtype == reference.dtype
    own_error = (reference.double() - twin.double()).abs().max().item()
    floor = torch.finfo(reference.dtype).eps * twin.abs().max().item()
    error = (actual.double() - twin.double()).abs().max().item()
    assert error <= factor * own_error + floor, (error, own_error)
