"""reset_activation_cache and _register_cache on the layers that _wrap_layers recorded."""

import pytest
import torch
from torch import nn
from torch.nn import functional as F

from quorvel.distributed import CacheManager
from quorvel.model_executor.layers import (
    QvlAttentionWrapper,
    QvlLayerBaseWrapper,
    QvlLayerWrappersRegister,
    QvlMochiAttentionWrapper,
)

NO_CACHE = "layer {} has no attribute activation_cache, do not need to reset"


class JointAttention(nn.Module):
    """Attention over an image and a text stream that returns both."""

    def __init__(self, dim: int = 8):
        super().__init__()
        self.to_qkv = nn.Linear(dim, 3 * dim)

    def forward(self, x, context):
        q, k, v = self.to_qkv(torch.cat([x, context], dim=1)).chunk(3, dim=-1)
        out = F.scaled_dot_product_attention(q, k, v)
        return out[:, : x.shape[1]], out[:, x.shape[1]:]


@pytest.fixture
def joint_attention_registered(monkeypatch):
    monkeypatch.setitem(QvlLayerWrappersRegister._wrappers, JointAttention, QvlMochiAttentionWrapper)


@pytest.fixture
def mixed_layers(wrapper, tiny_model, joint_attention_registered):
    """Attention, joint-attention and plain wrappers, with their caches filled by a forward pass."""
    tiny_model.transformer_blocks[1].attn2 = JointAttention()
    wrapper._wrap_layers(submodule_classes_to_wrap=[nn.MultiheadAttention, JointAttention],
                         submodule_name_to_wrap=["ff"])
    block = tiny_model.transformer_blocks[1]
    block.attn2(torch.randn(1, 3, 8), torch.randn(1, 2, 8))
    for attention in (block.attn1, tiny_model.temporal_transformer_blocks[0].attn1):
        x = torch.randn(1, 3, 8)
        attention(x, x, x)
    return wrapper


@pytest.fixture
def cache_manager(keelson, monkeypatch):
    """A new cache manager; counts the calls of get_cache_manager."""
    manager = CacheManager()
    manager.lookups = 0

    def get_cache_manager():
        manager.lookups += 1
        return manager

    monkeypatch.setattr(keelson, "get_cache_manager", get_cache_manager)
    return manager


def wrapper_kinds(layers):
    return [type(layer).__name__ for layer in layers]


def test_reset_empties_caches_and_logs_layers_without_one(mixed_layers, keelson_log):
    layers = mixed_layers.wrapped_layers
    assert wrapper_kinds(layers) == [
        "QvlAttentionWrapper", "QvlAttentionWrapper", "QvlLayerBaseWrapper",
        "QvlAttentionWrapper", "QvlMochiAttentionWrapper", "QvlLayerBaseWrapper",
        "QvlAttentionWrapper", "QvlAttentionWrapper", "QvlLayerBaseWrapper",
    ]
    assert sum(getattr(layer, "activation_cache", None) is not None for layer in layers) == 3
    before = len(keelson_log())

    assert mixed_layers.reset_activation_cache() is None

    assert all(layer.activation_cache is None for layer in layers if type(layer) is not QvlLayerBaseWrapper)
    assert all("activation_cache" not in vars(layer) for layer in layers if type(layer) is QvlLayerBaseWrapper)
    # One line per layer without a cache, naming its class, not its place.
    assert keelson_log()[before:] == [NO_CACHE.format(QvlLayerBaseWrapper)] * 3


class FailingCache(QvlLayerBaseWrapper):
    """Its cache cannot be read, nor assigned."""

    @property
    def activation_cache(self):
        raise RuntimeError("cache is on another device")


def test_reset_treats_any_failed_read_as_no_cache(wrapper, keelson_log):
    failing = FailingCache(nn.Identity())
    plain = QvlAttentionWrapper(nn.Identity())
    wrapper.wrapped_layers = (failing, plain)
    wrapper.reset_activation_cache()
    assert keelson_log() == [NO_CACHE.format(FailingCache)]
    assert plain.activation_cache is None


class InterruptedCache(QvlLayerBaseWrapper):
    @property
    def activation_cache(self):
        raise KeyboardInterrupt


def test_reset_lets_an_interrupt_through(wrapper, keelson_log):
    wrapper.wrapped_layers = [InterruptedCache(nn.Identity())]
    with pytest.raises(KeyboardInterrupt):
        wrapper.reset_activation_cache()
    assert keelson_log() == []


def test_reset_stops_at_a_failed_assignment(wrapper, keelson_log):
    class ReadOnlyCache(QvlLayerBaseWrapper):
        activation_cache = property(lambda self: "cached")

    first, last = QvlAttentionWrapper(nn.Identity()), QvlAttentionWrapper(nn.Identity())
    first.activation_cache = last.activation_cache = "cached"
    wrapper.wrapped_layers = iter([first, ReadOnlyCache(nn.Identity()), last])
    with pytest.raises(AttributeError):
        wrapper.reset_activation_cache()
    assert (first.activation_cache, last.activation_cache) == (None, "cached")


def test_register_records_attention_wrappers_only(mixed_layers, cache_manager):
    attention_layers = [layer for layer in mixed_layers.wrapped_layers if type(layer) is not QvlLayerBaseWrapper]
    assert len(attention_layers) == 6

    assert mixed_layers._register_cache() is None

    assert [entry.layer for entry in cache_manager.entries] == attention_layers
    assert {(entry.layer_type, entry.cache_type) for entry in cache_manager.entries} == {("attn", "naive_cache")}
    assert cache_manager.lookups == 6
    # Nothing is remembered between calls.
    mixed_layers._register_cache()
    assert [entry.layer for entry in cache_manager.entries] == attention_layers * 2


def test_register_passes_the_types_by_keyword_in_order(wrapper, keelson, monkeypatch):
    calls = []

    class KeywordRecordingManager:
        def register_cache_entry(self, *args, **kwargs):
            calls.append((args, list(kwargs.items())))

    monkeypatch.setattr(keelson, "get_cache_manager", KeywordRecordingManager)
    layer = QvlAttentionWrapper(nn.Identity())
    wrapper.wrapped_layers = [layer]
    wrapper._register_cache()
    assert calls == [((layer,), [("layer_type", "attn"), ("cache_type", "naive_cache")])]


def test_a_layer_of_both_attention_kinds_is_registered_once(wrapper, cache_manager):
    class BothKinds(QvlAttentionWrapper, QvlMochiAttentionWrapper):
        pass

    layer = BothKinds(nn.Identity())
    wrapper.wrapped_layers = [layer, QvlLayerBaseWrapper(nn.Identity())]
    wrapper._register_cache()
    assert [entry.layer for entry in cache_manager.entries] == [layer]


def test_only_the_last_wrapping_is_acted_on(wrapper, tiny_model, cache_manager, keelson_log):
    wrapper._wrap_layers(submodule_name_to_wrap=["attn1", "ff"])
    wrapper._wrap_layers(submodule_name_to_wrap=["attn2"])
    wrapper._register_cache()
    wrapper.reset_activation_cache()
    second = [block.attn2 for block in [*tiny_model.transformer_blocks, *tiny_model.temporal_transformer_blocks]]
    assert [entry.layer for entry in cache_manager.entries] == second
    assert not any("has no attribute activation_cache" in line for line in keelson_log())


def test_empty_record_does_nothing(wrapper, cache_manager, keelson_log):
    wrapper._wrap_layers()
    wrapper.reset_activation_cache()
    wrapper._register_cache()
    assert cache_manager.lookups == 0
    assert keelson_log() == []


@pytest.mark.parametrize("method, cache_after, registered", [
    ("reset_activation_cache", None, 0),
    ("_register_cache", "cached", 1),
])
def test_before_any_wrapping_the_record_is_read_from_the_model(
        wrapper, tiny_model, cache_manager, method, cache_after, registered):
    with pytest.raises(AttributeError, match="^'TinyVideoModel' object has no attribute 'wrapped_layers'$"):
        getattr(wrapper, method)()
    layer = QvlAttentionWrapper(nn.Identity())
    layer.activation_cache = "cached"
    tiny_model.wrapped_layers = [layer]
    getattr(wrapper, method)()
    assert layer.activation_cache == cache_after
    assert len(cache_manager.entries) == registered


@pytest.mark.parametrize("method", ["reset_activation_cache", "_register_cache"])
def test_record_must_be_iterable(wrapper, method):
    wrapper.wrapped_layers = 5
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        getattr(wrapper, method)()
