"""The platform pieces that the model wrappers rely on."""

import logging

from torch import nn

from quorvel.distributed import get_cache_manager, get_world_group, init_logger
from quorvel.model_executor.layers import QvlAttentionWrapper, QvlLayerBaseWrapper, QvlLayerWrappersRegister


def test_single_process_world_and_standard_logger():
    assert (get_world_group().rank, get_world_group().world_size) == (0, 1)
    assert init_logger("quorvel.test") is logging.getLogger("quorvel.test")
    assert get_cache_manager() is get_cache_manager()


def test_registry_uses_the_nearest_registered_class():
    class GatedAttention(nn.MultiheadAttention):
        pass

    attention = GatedAttention(8, 2)
    assert QvlLayerWrappersRegister.get_wrapper(attention) is QvlAttentionWrapper
    assert QvlLayerWrappersRegister.get_wrapper(nn.Linear(2, 2)) is QvlLayerBaseWrapper
    wrapped = QvlAttentionWrapper(attention, latte_temporal_attention=True)
    assert (wrapped.layer, wrapped.latte_temporal_attention, wrapped.activation_cache) == (attention, True, None)
