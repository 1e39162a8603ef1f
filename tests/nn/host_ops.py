"""A stand-in for the host application's Linear, written from its public behaviour.

The host's Linear is a ``torch.nn.Linear`` whose class carries a cast switch, ``comfy_cast_weights``, and two lists
of functions, ``weight_function`` and ``bias_function``. With the switch off and both lists empty it is the plain
layer. Otherwise, at each call, it casts its weight and bias to the input's dtype and device and passes them through
the functions: this is how the host runs weights stored in another dtype (FP8 among them) and applies weight patches
such as LoRA in its low-memory mode.

When it loads a model whole, the host merges the patches into the weights instead, and sets the originals back when
it unloads them; when another model needs memory, it offloads layers by turning their cast switch on.
"""

import torch
import torch.nn.functional as F
from torch import nn


class Linear(nn.Linear):
    comfy_cast_weights = False
    weight_function = []
    bias_function = []

    def forward(self, input):
        if self.comfy_cast_weights or self.weight_function or self.bias_function:
            return F.linear(input, *self.cast_weight_and_bias(input))
        return super().forward(input)

    def cast_weight_and_bias(self, input):
        weight = self.weight.to(device=input.device, dtype=input.dtype)
        for function in self.weight_function:
            weight = function(weight)
        bias = self.bias
        if bias is not None:
            bias = bias.to(device=input.device, dtype=input.dtype)
            for function in self.bias_function:
                bias = function(bias)
        return weight, bias


# What the host attaches to a Linear of a 16-bit model: a weight kept in float32 and cast at each call, a weight
# patch, or a weight stored in FP8 (no scale) and cast to the input's dtype at each call.
ATTACHMENTS = ["cast", "patch", "fp8"]


def large_term(tensor, seed=0):
    """A float32 term for `tensor`, larger than the tensor itself, so that a patch left out shows far above
    rounding."""
    term = torch.randn(tensor.shape, generator=torch.Generator().manual_seed(seed))
    return 3 * term * tensor.detach().float().std()


class AddTerm:
    """A weight patch: adds a fixed term, in the patched weight's dtype."""

    def __init__(self, term):
        self.term = term

    def __call__(self, weight):
        return weight + self.term.to(weight.dtype)


def host_linear(linear, attachment, seed=0):
    """A host Linear holding `linear`'s weight and bias, with `attachment` (one of ATTACHMENTS) on it."""
    layer = Linear(linear.in_features, linear.out_features, bias=linear.bias is not None,
                   device=linear.weight.device, dtype=linear.weight.dtype)
    layer.load_state_dict(linear.state_dict())
    if attachment == "patch":
        layer.weight_function = [AddTerm(large_term(layer.weight, seed))]
    elif attachment == "cast":
        layer.comfy_cast_weights = True
        layer.float()
    else:
        layer.comfy_cast_weights = True
        layer.weight = nn.Parameter(layer.weight.detach().to(torch.float8_e4m3fn), requires_grad=False)
    return layer


def set_by_path(model, path, tensor):
    """How the host sets a weight it has merged patches into, or the original it restores: by attribute path from
    the model, as a new frozen parameter."""
    owner, _, name = path.rpartition(".")
    for part in owner.split("."):
        model = getattr(model, part)
    setattr(model, name, nn.Parameter(tensor, requires_grad=False))


def offload(layer):
    """How the host offloads a layer when another model needs memory: its cast switch on, the previous setting
    kept."""
    layer.prev_comfy_cast_weights = layer.comfy_cast_weights
    layer.comfy_cast_weights = True


def largest_difference(first, second):
    """The largest difference between two results, tensors or tuples of tensors (None where both have none)."""
    pairs = zip(first, second, strict=True) if isinstance(first, tuple) else [(first, second)]
    return max((a.double() - b.double()).abs().max().item() for a, b in pairs if a is not None)
