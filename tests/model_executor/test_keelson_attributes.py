"""Construction of a model wrapper and its attribute fall-back."""

import traceback
import types

import pytest
import torch
from torch import nn

from quorvel.model_executor.pipelines.base_wrapper import BaseWrapper

from .conftest import TinyModelWrapper


class StrName(str):
    pass


def test_constructor_registers_the_model_as_child(wrapper, tiny_model):
    assert wrapper.module is tiny_model
    assert wrapper._modules["module"] is tiny_model
    assert "module" not in vars(wrapper)
    assert list(wrapper.parameters()) == list(tiny_model.parameters())
    x = torch.randn(2, 3, 4)
    torch.testing.assert_close(wrapper(x), tiny_model(x))


def test_a_model_that_is_not_a_module_is_kept_as_attribute():
    model = types.SimpleNamespace(scheduler="flow-match")
    wrapper = TinyModelWrapper(model)
    assert vars(wrapper)["module"] is model
    assert wrapper.scheduler == "flow-match"


class RecordingBase(BaseWrapper):
    calls = []

    def __init__(self, module):
        RecordingBase.calls.append(module)
        super().__init__(module)


class PositionalOnlyBase(BaseWrapper):
    def __init__(self, module, /):
        super().__init__(module)


def test_constructor_calls_the_base_after_module_by_keyword(keelson, tiny_model):
    class Recorded(keelson.QvlModelBaseWrapper, RecordingBase):
        pass

    wrapper = Recorded(tiny_model)
    assert RecordingBase.calls == [tiny_model]
    assert wrapper.module is tiny_model

    class PositionalOnly(keelson.QvlModelBaseWrapper, PositionalOnlyBase):
        pass

    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'module'"):
        PositionalOnly(tiny_model)


def test_own_parameters_buffers_and_modules_come_first(wrapper, tiny_model):
    tiny_model.scale = 3.0
    tiny_model.gate = "model gate"
    # Set through the registries: register_parameter would find the model's names.
    wrapper._parameters["scale"] = nn.Parameter(torch.ones(2))
    wrapper._parameters["gate"] = None
    shared = torch.zeros(3)
    wrapper._buffers["shared"] = shared
    wrapper._modules["shared"] = nn.Identity()
    assert isinstance(wrapper.scale, nn.Parameter)
    assert wrapper.gate is None
    assert wrapper.shared is shared


def test_other_names_are_read_from_the_model(wrapper, tiny_model):
    tiny_model.frames = 16
    assert wrapper.frames == 16
    assert wrapper.proj_in is tiny_model.proj_in
    assert wrapper.proj_in.weight is tiny_model.proj_in.weight


def test_a_name_missing_everywhere_raises_the_models_error(wrapper):
    with pytest.raises(AttributeError) as excinfo:
        wrapper.nothing
    assert str(excinfo.value) == "'TinyVideoModel' object has no attribute 'nothing'"
    names = [entry.name for entry in traceback.extract_tb(excinfo.tb)]
    assert "quorvel.model_executor.models.keelson.QvlModelBaseWrapper.__getattr__" in names


class Broken(nn.Module):
    @property
    def status(self):
        raise ValueError("status unavailable")


def test_other_errors_of_the_model_pass_unchanged():
    wrapper = TinyModelWrapper(Broken())
    with pytest.raises(ValueError, match="^status unavailable$"):
        wrapper.status


class Endless:
    """An object whose attribute lookup never ends."""

    def __getattr__(self, name):
        return getattr(self, name)


def wrapped_by_itself():
    wrapper = TinyModelWrapper(nn.Identity())
    wrapper._modules["module"] = wrapper
    return wrapper


@pytest.mark.parametrize("make_wrapper, message", [
    (lambda: TinyModelWrapper(Endless()), "module Endless has no attribute anything"),
    # The cycle runs through the fall-back alone.
    (wrapped_by_itself, "module TinyModelWrapper has no attribute anything"),
])
def test_endless_lookup_in_the_model_becomes_attribute_error(make_wrapper, message):
    wrapper = make_wrapper()
    with pytest.raises(AttributeError) as excinfo:
        wrapper.anything
    assert str(excinfo.value) == message
    assert isinstance(excinfo.value.__context__, RecursionError)
    assert excinfo.value.__cause__ is None


def test_without_a_model_reads_end_with_attribute_error():
    wrapper = TinyModelWrapper.__new__(TinyModelWrapper)
    nn.Module.__init__(wrapper)
    for name in ("anything", "module"):
        with pytest.raises(AttributeError, match="^'TinyModelWrapper' object has no attribute 'module'$"):
            getattr(wrapper, name)
    assert not hasattr(wrapper, "weight")


@pytest.mark.parametrize("name, got", [(StrName("proj_in"), "StrName"), (None, "NoneType"), (3, "int")])
def test_name_must_be_exactly_str(wrapper, name, got):
    message = f"Argument 'name' has incorrect type (expected str, got {got})"
    with pytest.raises(TypeError) as excinfo:
        wrapper.__getattr__(name)
    assert str(excinfo.value) == message
    if isinstance(name, str):
        with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
            getattr(wrapper, name)
