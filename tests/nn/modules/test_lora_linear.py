"""LoraLinear: the inner linear layer first in the attribute and delete
fall-backs, and the LoRA term added in place to its output."""

import pytest
import torch

from quorvel.nn import modules


class LoraCarrying(torch.nn.Module):
    """A LoRA-carrying layer: an inner linear layer and a low-rank term."""

    def __init__(self, rank=2, with_term=True):
        super().__init__()
        self.linear = torch.nn.Linear(6, 4)
        self.down = torch.nn.Linear(6, rank, bias=False)
        self.up = torch.nn.Linear(rank, 4, bias=False)
        self.with_term = with_term
        self.weight = "the LoRA-carrying layer's own"
        self.seen = []

    def cal_lora_states(self, input):
        self.seen.append(input)
        return self.up(self.down(input)) if self.with_term else None


@pytest.fixture
def carrying():
    return LoraCarrying()


@pytest.fixture
def lora(carrying):
    return modules.LoraLinear(carrying)


def test_is_a_module_wrapper_printed_as_the_carrying_layer(lora):
    assert isinstance(lora, modules.QuorvelModuleWrapper)
    assert repr(lora).startswith("QuorvelWrapper.LoraCarrying(")


def test_reads_reach_the_inner_linear_layer_first(lora, carrying):
    assert lora.weight is carrying.linear.weight
    assert lora.bias is carrying.linear.bias
    assert lora.in_features == 6
    assert lora.cal_lora_states == carrying.cal_lora_states
    assert lora.linear is carrying.linear
    with pytest.raises(AttributeError, match="'LoraCarrying' object has no attribute 'missing'"):
        lora.missing


def test_an_inner_linear_attribute_shadows_the_carrying_layers_linear(lora, carrying):
    inner_linear = torch.nn.Linear(6, 4)
    carrying.linear.linear = inner_linear
    assert lora.linear is inner_linear
    x = torch.randn(3, 6)
    torch.testing.assert_close(lora(x), inner_linear(x) + carrying.cal_lora_states(x))


def test_assignment_stays_on_the_wrapper(lora, carrying):
    lora.in_features = 99
    assert lora.in_features == 99
    assert carrying.linear.in_features == 6


def test_deletes_reach_the_inner_linear_layer_first(lora, carrying):
    lora.in_features = 99
    del lora.in_features
    assert not hasattr(carrying.linear, "in_features")
    assert lora.in_features == 99
    del lora.in_features
    with pytest.raises(AttributeError):
        lora.in_features


def test_a_delete_the_inner_layer_cannot_do_falls_back_to_the_carrying_layer(lora, carrying):
    del lora.with_term
    assert not hasattr(carrying, "with_term")


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_forward_adds_the_term_in_place(carrying, lora, dtype):
    carrying.to(dtype)
    outputs = []
    carrying.linear.register_forward_hook(lambda module, args, output: outputs.append(output))
    x = torch.randn(2, 3, 6, dtype=dtype)
    result = lora(x)
    assert result is outputs[0]
    expected = torch.nn.functional.linear(x, carrying.linear.weight, carrying.linear.bias) + carrying.up(
        carrying.down(x))
    torch.testing.assert_close(result, expected)
    assert all(seen is x for seen in carrying.seen)


def test_forward_without_a_term_returns_the_inner_output_unchanged():
    carrying = LoraCarrying(with_term=False)
    x = torch.randn(2, 6)
    torch.testing.assert_close(modules.LoraLinear(carrying)(x), carrying.linear(x))


def test_extra_arguments_reach_only_the_inner_layer():
    calls = []

    class Inner(torch.nn.Module):
        def forward(self, x, *args, **kwargs):
            calls.append((args, kwargs))
            return x.clone()

    carrying = LoraCarrying()
    carrying.linear = Inner()
    x = torch.randn(2, 6)
    lora = modules.LoraLinear(carrying)
    with pytest.raises(RuntimeError):
        lora(x, "a", k="v")  # the (2, 4) term cannot be added to a (2, 6) output
    assert calls == [(("a",), {"k": "v"})]
    assert carrying.seen == [x]


def test_forward_needs_an_input(lora):
    with pytest.raises(TypeError, match=r"forward\(\) takes at least 2 positional arguments \(1 given\)"):
        lora.forward()


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2)])
def test_interrupts_in_the_inner_lookup_propagate(lora, carrying, error):
    class Interrupting(torch.nn.Module):
        def __getattr__(self, name):
            if name == "weight":
                raise error
            return super().__getattr__(name)

        def __delattr__(self, name):
            if name == "weight":
                raise error
            super().__delattr__(name)

    carrying.linear = Interrupting()
    with pytest.raises(type(error)):
        lora.__getattr__("weight")
    with pytest.raises(type(error)):
        del lora.weight
