"""What the reference-layout tests share: dtypes, the replacement of host layers
and the comparison with the host's own float32 and 16-bit results."""

import copy

import pytest
import torch

from . import host_layers as host

DTYPES = [torch.float16, torch.bfloat16]
BATCHES = [1, 2]

# Host layer class -> name of its replacement in quorvel.nn.joinery.
REPLACEMENTS = {
    host.RMSNorm: "RMSNorm4SD35",
    host.Mlp: "Mlp",
    host.SwiGLUFeedForward: "SwiGLUFeedForward",
    host.TimestepEmbedder: "TimestepEmbedder",
    host.VectorEmbedder: "VectorEmbedder",
    host.SelfAttention: "SelfAttention",
    host.SelfAttentionContext: "SelfAttentionContext",
    host.DismantledBlock: "DismantledBlock",
    host.JointBlock: "JointBlock",
}
# Query and key norms see four-dimensional (B, L, H, D) tensors.
FOUR_D_NORMS = {"ln_q", "ln_k"}


def replaced(module, joinery, name=""):
    """`module` with every host layer in it (itself included) wrapped in its replacement."""
    for child_name, child in list(module.named_children()):
        setattr(module, child_name, replaced(child, joinery, child_name))
    replacement = REPLACEMENTS.get(type(module))
    if replacement == "RMSNorm4SD35" and name in FOUR_D_NORMS:
        replacement = "RMSNorm4SD354D"
    return getattr(joinery, replacement)(module) if replacement else module


def quantized(module, names, ingot, act_per_tensor=True, weight_per_tensor=True):
    """`module` with the linear layers at the dotted `names` turned into FP8 layers."""
    for name in names:
        parent_name, _, attr = name.rpartition(".")
        parent = module.get_submodule(parent_name)
        layer = ingot.Fp8QuantLinear.from_linear(getattr(parent, attr), act_per_tensor=act_per_tensor,
                                                 weight_per_tensor=weight_per_tensor)
        setattr(parent, attr, layer)
    return module


def cast(value, dtype):
    """Floating tensors in `value` (possibly nested in tuples and lists) converted to `dtype`."""
    if isinstance(value, torch.Tensor):
        return value.to(dtype) if value.is_floating_point() else value
    if isinstance(value, (tuple, list)):
        return type(value)(cast(item, dtype) for item in value)
    return value


def leaves(value):
    """The tensors and Nones of a nested result, in order."""
    if isinstance(value, (tuple, list)):
        return [leaf for item in value for leaf in leaves(item)]
    return [value]


class HostRun:
    """One call, `call(module, *inputs)`, run on a float32 host layer, on its
    16-bit copy (made ready by `prepare`, for instance quantized) and on
    `replace` of another such copy. With FP8 layers the host's own error is
    its FP8-vs-float32 difference."""

    def __init__(self, host_module, call, inputs, dtype, replace, prepare=None):
        with torch.no_grad():
            self.host32 = call(host_module, *inputs)
            copy16 = copy.deepcopy(host_module).to(dtype)
            if prepare is not None:
                copy16 = prepare(copy16)
            inputs16 = cast(inputs, dtype)
            self.host16 = call(copy16, *inputs16)
            self.module = replace(copy.deepcopy(copy16))
            self.actual = call(self.module, *inputs16)

    def assert_close(self, factor=3.0):
        assert_close_to_host(self.actual, self.host16, self.host32, factor)
        return self


def assert_close_to_host(actual, host16, host32, factor=3.0):
    """Each tensor of `actual` is within `factor` times the host's own 16-bit
    error of the host's float32 result (at least one 16-bit step of its largest
    value), in the host's 16-bit dtype and shape."""
    actual, host16, host32 = leaves(actual), leaves(host16), leaves(host32)
    assert len(actual) == len(host16) == len(host32)
    for index, (got, low, high) in enumerate(zip(actual, host16, host32)):
        if high is None:
            assert got is None and low is None, index
            continue
        assert got.shape == high.shape and got.dtype == low.dtype, (index, got.shape, got.dtype)
        high = high.double()
        own = (low.double() - high).abs().max().item()
        floor = torch.finfo(low.dtype).eps * high.abs().max().item()
        error = (got.double() - high).abs().max().item()
        assert error <= factor * max(own, floor), f"output {index}: error {error:.3g}, host's own {own:.3g}"


def assert_only_zero_dropout(replacement_class, module, dropout_name, p):
    """Dropout is never applied: a probability that compares equal to 0 constructs,
    any other raises AssertionError naming it."""
    getattr(module, dropout_name).p = p
    if p == 0:
        replacement_class(org_model=module)
        return
    with pytest.raises(AssertionError) as excinfo:
        replacement_class(module)
    assert excinfo.value.args == (f"probability of self.{dropout_name} must be 0 in inference mode, but got {p}",)
