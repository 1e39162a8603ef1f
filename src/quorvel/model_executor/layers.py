"""Layer wrappers: modules that stand in for one layer of a model.

A layer wrapper keeps the layer as its child ``layer`` and runs it. The
attention wrappers also keep the layer's last output as their
``activation_cache``, which the model wrapper resets and registers with the
cache manager. ``QvlLayerWrappersRegister`` says which wrapper a layer gets.
"""

from typing import Dict, Type

from torch import nn


class QvlLayerBaseWrapper(nn.Module):
    """Wraps one layer and runs it unchanged.

    ``latte_temporal_attention`` marks the first attention of a temporal
    transformer block, which attends over the frames of a video.
    """

    def __init__(self, layer: nn.Module, latte_temporal_attention: bool = False) -> None:
        super().__init__()
        self.layer = layer
        self.latte_temporal_attention = latte_temporal_attention

    def forward(self, *args, **kwargs):
        return self.layer(*args, **kwargs)


class _CachingLayerWrapper(QvlLayerBaseWrapper):
    """Keeps the wrapped layer's last output as its activation cache."""

    def __init__(self, layer: nn.Module, latte_temporal_attention: bool = False) -> None:
        super().__init__(layer, latte_temporal_attention)
        self.activation_cache = None

    def forward(self, *args, **kwargs):
        self.activation_cache = super().forward(*args, **kwargs)
        return self.activation_cache


class QvlAttentionWrapper(_CachingLayerWrapper):
    """Wrapper of an attention layer."""


class QvlMochiAttentionWrapper(_CachingLayerWrapper):
    """Wrapper of a Mochi joint attention layer, which returns both streams."""


class QvlLayerWrappersRegister:
    """Maps layer classes to the wrapper classes that wrap their instances."""

    _wrappers: Dict[type, Type[QvlLayerBaseWrapper]] = {}

    @classmethod
    def register(cls, layer_class: type, wrapper_class: Type[QvlLayerBaseWrapper]) -> None:
        cls._wrappers[layer_class] = wrapper_class

    @classmethod
    def get_wrapper(cls, layer: nn.Module) -> Type[QvlLayerBaseWrapper]:
        """The wrapper registered for the nearest class of the layer, else the plain base wrapper."""
        for layer_class in type(layer).__mro__:
            wrapper_class = cls._wrappers.get(layer_class)
            if wrapper_class is not None:
                return wrapper_class
        return QvlLayerBaseWrapper


QvlLayerWrappersRegister.register(nn.MultiheadAttention, QvlAttentionWrapper)
