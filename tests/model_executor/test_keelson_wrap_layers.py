"""QvlModelBaseWrapper._wrap_layers on a small model of real torch.nn layers."""

import types

import pytest
import torch
from torch import nn

from quorvel.model_executor.layers import (
    QvlAttentionWrapper,
    QvlLayerBaseWrapper,
    QvlLayerWrappersRegister,
)

from .conftest import TinyModelWrapper

ATTENTION, BASE = "QvlAttentionWrapper", "QvlLayerBaseWrapper"
BLOCKS = ["transformer_blocks.0", "transformer_blocks.1", "temporal_transformer_blocks.0"]


def child(model, parent, subname):
    return getattr(model.get_submodule(parent), subname)


def in_every_block(*entries):
    """(parent suffix, child name, wrapper name) entries, for each block in walk order."""
    return [(".".join(filter(None, [block, suffix])), subname, wrapper)
            for block in BLOCKS for suffix, subname, wrapper in entries]


def log_line(parent, subname, wrapper, rank=0, model_class="TinyVideoModel"):
    return f"[RANK {rank}] Wrapping {parent}.{subname} in model class {model_class} with {wrapper}"


SELECTIONS = {
    "by class": (
        dict(submodule_classes_to_wrap=[nn.MultiheadAttention]),
        in_every_block(("", "attn1", ATTENTION), ("", "attn2", ATTENTION)),
    ),
    # Name selection applies at every depth, the root's own children included.
    "by name": (
        dict(submodule_name_to_wrap=["ff", "proj_in"]),
        [("", "proj_in", BASE)] + in_every_block(("", "ff", BASE)),
    ),
    "by name and class at once": (
        dict(submodule_classes_to_wrap=[nn.Dropout, nn.LayerNorm], submodule_name_to_wrap=["norm"]),
        in_every_block(("", "norm", BASE)),
    ),
    # A wrapper's own child ("layer") is not examined even when its name is
    # listed; the modules below it are walked as usual (out_proj is a Linear).
    "below wrapped layers": (
        dict(submodule_classes_to_wrap=[nn.MultiheadAttention, nn.Linear], submodule_name_to_wrap=["layer"]),
        [("", "proj_in", BASE), ("", "proj_out", BASE)] + in_every_block(
            ("", "attn1", ATTENTION), ("", "attn2", ATTENTION),
            ("attn1.layer", "out_proj", BASE), ("attn2.layer", "out_proj", BASE),
            ("ff", "0", BASE), ("ff", "2", BASE)),
    ),
}


@pytest.mark.parametrize("selection, expected", SELECTIONS.values(), ids=SELECTIONS.keys())
def test_wrapping_replaces_the_chosen_children(wrapper, tiny_model, keelson_log, selection, expected):
    # Where each child sat before wrapping ("x.attn1.layer" was "x.attn1").
    originals = [child(tiny_model, parent.replace(".layer", ""), subname) for parent, subname, _ in expected]

    assert wrapper._wrap_layers(**selection) is None

    assert wrapper.module is tiny_model
    assert keelson_log() == [log_line(*entry) for entry in expected]
    installed = [child(tiny_model, parent, subname) for parent, subname, _ in expected]
    assert type(wrapper.wrapped_layers) is list
    assert len(wrapper.wrapped_layers) == len(expected)
    for layer, installed_layer, original, (_, _, wrapper_name) in zip(
            wrapper.wrapped_layers, installed, originals, expected):
        assert layer is installed_layer
        assert type(layer).__name__ == wrapper_name
        assert layer.layer is original
        assert not isinstance(original, QvlLayerBaseWrapper)


def test_wrapped_model_computes_as_before(wrapper, tiny_model):
    x = torch.randn(2, 5, 4)
    expected = tiny_model(x)
    wrapper._wrap_layers(submodule_classes_to_wrap=[nn.MultiheadAttention], submodule_name_to_wrap=["ff", "norm"])
    assert len(wrapper.wrapped_layers) == 12
    torch.testing.assert_close(wrapper(x), expected)
    assert all(layer.activation_cache is not None
               for layer in wrapper.wrapped_layers if isinstance(layer, QvlAttentionWrapper))


def test_temporal_first_attention_is_built_in_temporal_form(wrapper, tiny_model):
    wrapper._wrap_layers(submodule_classes_to_wrap=[nn.MultiheadAttention])
    flags = {f"{parent}.{name}": child(tiny_model, parent, name).latte_temporal_attention
             for parent in BLOCKS for name in ("attn1", "attn2")}
    assert flags == {
        "transformer_blocks.0.attn1": False, "transformer_blocks.0.attn2": False,
        "transformer_blocks.1.attn1": False, "transformer_blocks.1.attn2": False,
        "temporal_transformer_blocks.0.attn1": True, "temporal_transformer_blocks.0.attn2": False,
    }


class KeywordRecordingWrapper(QvlAttentionWrapper):
    def __init__(self, layer, **kwargs):
        super().__init__(layer)
        self.kwargs = kwargs


@pytest.fixture
def recording_attention(monkeypatch):
    monkeypatch.setitem(QvlLayerWrappersRegister._wrappers, nn.MultiheadAttention, KeywordRecordingWrapper)


def test_additional_args_by_child_name(wrapper, tiny_model, recording_attention, keelson_log):
    addition_args = {"attn1": {"heads_first": True}, "ff": {"unused": 1}}
    wrapper._wrap_layers(submodule_classes_to_wrap=[nn.MultiheadAttention], submodule_addition_args=addition_args)
    kwargs = {f"{parent}.{name}": child(tiny_model, parent, name).kwargs
              for parent in BLOCKS for name in ("attn1", "attn2")}
    assert kwargs == {
        "transformer_blocks.0.attn1": {"heads_first": True}, "transformer_blocks.0.attn2": {},
        "transformer_blocks.1.attn1": {"heads_first": True}, "transformer_blocks.1.attn2": {},
        "temporal_transformer_blocks.0.attn1": {"latte_temporal_attention": True},
        "temporal_transformer_blocks.0.attn2": {},
    }
    assert addition_args == {"attn1": {"heads_first": True}, "ff": {"unused": 1}}
    assert keelson_log()[0] == log_line("transformer_blocks.0", "attn1", "KeywordRecordingWrapper")


@pytest.mark.parametrize("value, kwargs", [
    ([("heads_first", True)], {"heads_first": True}),
    (types.MappingProxyType({"heads_first": False}), {"heads_first": False}),
])
def test_additional_args_of_other_types_go_through_dict(wrapper, tiny_model, recording_attention, value, kwargs):
    wrapper._wrap_layers(submodule_name_to_wrap=["attn2"], submodule_addition_args={"attn2": value})
    assert [layer.kwargs for layer in wrapper.wrapped_layers] == [kwargs] * 3


@pytest.mark.parametrize("value, error, message", [
    (None, TypeError, "argument after ** must be a mapping, not NoneType"),
    (5, TypeError, "'int' object is not iterable"),
    ([("heads_first",)], ValueError, "dictionary update sequence element #0 has length 1; 2 is required"),
    ({1: 2}, TypeError, "keywords must be strings"),
])
def test_unusable_additional_args_fail_when_reached(wrapper, tiny_model, keelson_log, value, error, message):
    with pytest.raises(error) as excinfo:
        wrapper._wrap_layers(submodule_name_to_wrap=["proj_in", "ff"],
                             submodule_addition_args={"ff": value, "attn1": None})
    assert str(excinfo.value) == message
    # proj_in, reached first, stays replaced; the failing child does not.
    assert isinstance(tiny_model.proj_in, QvlLayerBaseWrapper)
    assert isinstance(child(tiny_model, "transformer_blocks.0", "ff"), nn.Sequential)
    assert len(keelson_log()) == 2


@pytest.mark.parametrize("selection, error, message", [
    # The class scan stops at the first match: proj_in never meets the bad entry.
    (dict(submodule_classes_to_wrap=[nn.Linear, "not a class"]), TypeError,
     "isinstance() arg 2 must be a type, a tuple of types, or a union"),
    (dict(submodule_name_to_wrap=["proj_in", "norm"], submodule_addition_args={"norm": {"elementwise": True}}),
     TypeError, "__init__() got an unexpected keyword argument 'elementwise'"),
])
def test_failure_keeps_earlier_record(wrapper, tiny_model, selection, error, message):
    wrapper._wrap_layers(submodule_name_to_wrap=["proj_out"])
    earlier = wrapper.wrapped_layers
    with pytest.raises(error) as excinfo:
        wrapper._wrap_layers(**selection)
    assert message in str(excinfo.value)
    assert wrapper.wrapped_layers is earlier
    assert isinstance(tiny_model.proj_in, QvlLayerBaseWrapper)


def test_default_arguments_select_nothing(wrapper, tiny_model, keelson_log):
    wrapper._wrap_layers(submodule_name_to_wrap=["proj_in"])
    earlier = wrapper.wrapped_layers
    children_before = [(name, module) for name, module in tiny_model.named_modules()]

    assert wrapper._wrap_layers() is None

    assert wrapper.wrapped_layers == [] and wrapper.wrapped_layers is not earlier
    assert wrapper.module is tiny_model
    assert [(name, module) for name, module in tiny_model.named_modules()] == children_before
    assert len(keelson_log()) == 1


def test_explicit_model_is_returned_and_module_kept(wrapper, tiny_model, keelson_log):
    other = nn.Sequential(nn.Linear(4, 4), nn.ReLU())
    assert wrapper._wrap_layers(other, [nn.Linear]) is other
    assert wrapper.module is tiny_model
    assert isinstance(other[0], QvlLayerBaseWrapper)
    assert wrapper.wrapped_layers == [other[0]]
    assert keelson_log() == [log_line("", "0", BASE, model_class="Sequential")]
    # The wrapper's own model, given explicitly, is worked on in the same way.
    assert wrapper._wrap_layers(tiny_model, [], ["proj_out"]) is tiny_model
    assert wrapper.wrapped_layers == [tiny_model.proj_out]


def test_second_call_wraps_the_first_calls_wrappers(wrapper, tiny_model):
    wrapper._wrap_layers(submodule_name_to_wrap=["attn1"])
    first = wrapper.wrapped_layers
    wrapper._wrap_layers(submodule_name_to_wrap=["attn1"])
    second = wrapper.wrapped_layers
    assert len(first) == len(second) == 3
    for old, new, parent in zip(first, second, BLOCKS):
        assert child(tiny_model, parent, "attn1") is new
        assert type(new) is QvlLayerBaseWrapper  # the registry's choice for a wrapper
        assert new.layer is old
    assert second[2].latte_temporal_attention


def test_rank_and_names_are_read_at_call_time(keelson, wrapper, monkeypatch, keelson_log):
    monkeypatch.setattr(keelson, "get_world_group", lambda: types.SimpleNamespace(rank=3))
    wrapper._wrap_layers(submodule_name_to_wrap=["proj_in"])
    assert keelson_log() == [log_line("", "proj_in", BASE, rank=3)]


@pytest.mark.parametrize("argument, value, got", [
    ("submodule_classes_to_wrap", (nn.Linear,), "tuple"),
    ("submodule_classes_to_wrap", None, "NoneType"),
    ("submodule_name_to_wrap", type("Names", (list,), {})(["proj_in"]), "Names"),
    ("submodule_name_to_wrap", "proj_in", "str"),
    ("submodule_addition_args", None, "NoneType"),
    ("submodule_addition_args", type("Args", (dict,), {})(), "Args"),
])
def test_argument_types_are_exact(wrapper, tiny_model, keelson_log, argument, value, got):
    expected = "list" if argument != "submodule_addition_args" else "dict"
    selection = {"submodule_name_to_wrap": ["proj_in"], argument: value}
    with pytest.raises(TypeError) as excinfo:
        wrapper._wrap_layers(**selection)
    assert str(excinfo.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"
    assert isinstance(tiny_model.proj_in, nn.Linear)
    assert "wrapped_layers" not in vars(wrapper)
    assert keelson_log() == []


def test_first_wrong_type_is_reported(wrapper):
    with pytest.raises(TypeError, match="^Argument 'submodule_classes_to_wrap' has incorrect type"):
        wrapper._wrap_layers(None, (), (), ())


class OddPairs(nn.Module):
    """A module whose walk yields the items given (by default the usual root pair)."""

    def __init__(self, modules=None, children=()):
        super().__init__()
        self._odd_modules, self._odd_children = modules, children

    def named_modules(self):
        return iter([("", self)] if self._odd_modules is None else self._odd_modules)

    def named_children(self):
        return iter(self._odd_children)


@pytest.mark.parametrize("walk, message", [
    (dict(modules=[("", None, "extra")]), "too many values to unpack (expected 2)"),
    (dict(modules=[("",)]), "need more than 1 value to unpack"),
    (dict(modules=[()]), "need more than 0 values to unpack"),
    (dict(children=["abc"]), "too many values to unpack (expected 2)"),
    (dict(children=[("attn1",)]), "need more than 1 value to unpack"),
])
def test_pairs_of_the_walk_must_have_two_items(walk, message):
    wrapper = TinyModelWrapper(nn.Identity())
    with pytest.raises(ValueError) as excinfo:
        wrapper._wrap_layers(OddPairs(**walk))
    assert str(excinfo.value) == message
