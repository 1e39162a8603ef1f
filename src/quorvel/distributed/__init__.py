"""Process-group information, logging and the activation-cache manager.

quorvel runs in one process per device. ``get_world_group`` describes this
process's place in the run (rank 0 of 1 unless ``torch.distributed`` has been
initialised), ``init_logger`` gives the package's loggers, and
``get_cache_manager`` the manager that layer wrappers register their
activation caches with.
"""

import dataclasses
import logging
from typing import Any, List

import torch.distributed as dist


def init_logger(name: str) -> logging.Logger:
    """The standard library's logger of that name."""
    return logging.getLogger(name)


@dataclasses.dataclass(frozen=True)
class WorldGroup:
    rank: int
    world_size: int


def get_world_group() -> WorldGroup:
    if dist.is_available() and dist.is_initialized():
        return WorldGroup(rank=dist.get_rank(), world_size=dist.get_world_size())
    return WorldGroup(rank=0, world_size=1)


@dataclasses.dataclass(frozen=True)
class CacheEntry:
    layer: Any
    layer_type: str
    cache_type: str


class CacheManager:
    """Keeps, in order, the layers whose activation caches it manages."""

    def __init__(self) -> None:
        self.entries: List[CacheEntry] = []

    def register_cache_entry(self, layer: Any, layer_type: str, cache_type: str) -> None:
        self.entries.append(CacheEntry(layer, layer_type, cache_type))


_cache_manager = CacheManager()


def get_cache_manager() -> CacheManager:
    return _cache_manager
