"""The transform manager and the model transform.

``transform_mgr`` receives the replacement class map (library class ->
replacement class) from ``quorvel.compilers.hookup`` when that module is
imported, and keeps that very dictionary. ``transform_model`` swaps every
module of a model whose class is a key of the map for its replacement.
"""

import importlib
from typing import Dict, Optional

from torch import nn


class TransformManager:
    """Holds the class map that the model transform applies."""

    def __init__(self) -> None:
        self.class_proxies: Optional[Dict[type, type]] = None

    def update_class_proxies(self, class_map: Dict[type, type]) -> None:
        # Kept by reference: the map stays the one its owner module holds.
        self.class_proxies = class_map


transform_mgr = TransformManager()


def _class_map() -> Dict[type, type]:
    """The registered map, importing ``hookup`` (which registers it) when it is still empty."""
    if not transform_mgr.class_proxies:
        importlib.import_module("quorvel.compilers.hookup")
    return transform_mgr.class_proxies


class _Transform:
    """One bottom-up walk over a module tree.

    A module is replaced once its own sub-modules have been, so a replacement
    wraps a module whose sub-layers are already replaced. A module reached
    through two parents is visited once and gets one replacement. The subtree
    of a replacement (one made now or by an earlier transform) is left alone.
    """

    def __init__(self, class_map: Dict[type, type]) -> None:
        self.class_map = class_map
        self.replacement_classes = set(class_map.values())
        self.visited: Dict[int, nn.Module] = {}
        self.keep_alive = []  # ids in `visited` stay unique while the walk runs

    def __call__(self, module: nn.Module) -> nn.Module:
        key = id(module)
        if key not in self.visited:
            self.keep_alive.append(module)
            self.visited[key] = module  # a cycle back to this module ends here
            self.visited[key] = self.transform(module)
        return self.visited[key]

    def transform(self, module: nn.Module) -> nn.Module:
        if type(module) in self.replacement_classes:
            return module
        for name, child in list(module._modules.items()):
            if child is None:
                continue
            replacement = self(child)
            if replacement is not child:
                setattr(module, name, replacement)
        replacement_class = self.class_map.get(type(module))
        return module if replacement_class is None else replacement_class(module)


def transform_model(model: nn.Module) -> nn.Module:
    """Replaces, in place, every module of ``model`` whose exact class (not a
    subclass) is a key of the replacement class map, and returns the model.

    Each replacement is constructed from the module that it replaces and is
    set on that module's parent (indices of ``ModuleList`` and ``Sequential``
    included); it shares the module's parameters and buffers. Constructing a
    block replacement also installs attention processors on the block's
    attention module. The model is therefore changed in place: transform a
    ``copy.deepcopy`` to keep the original. When ``model`` itself is of a
    mapped class, its replacement is returned. Transforming a model a second
    time changes nothing. An exception from a replacement's constructor
    propagates and leaves the modules replaced before it in place.
    """
    if not isinstance(model, nn.Module):
        raise TypeError(f"transform_model() expects a torch.nn.Module, got {type(model).__name__}")
    return _Transform(_class_map())(model)
