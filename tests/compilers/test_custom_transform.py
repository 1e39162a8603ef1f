"""transform_model on small module trees, with a class map of its own."""

import pytest
import torch
from torch import nn

from quorvel.compilers.custom_transform import transform_model, transform_mgr


class Leaf(nn.Module):
    def __init__(self, scale=2.0):
        super().__init__()
        self.weight = nn.Parameter(torch.full((4,), scale))

    def forward(self, x):
        return x * self.weight


class LeafSubclass(Leaf):
    pass


class Block(nn.Module):
    def __init__(self, first=None, second=None):
        super().__init__()
        self.first = first if first is not None else Leaf()
        self.second = second if second is not None else Leaf(3.0)
        self.layers = nn.ModuleList([Leaf(), nn.Identity(), Leaf()])
        self.empty = None

    def forward(self, x):
        x = self.second(self.first(x))
        for layer in self.layers:
            x = layer(x)
        return x


class Model(nn.Module):
    def __init__(self, blocks):
        super().__init__()
        self.blocks = nn.Sequential(*blocks)

    def forward(self, x):
        return self.blocks(x)


class Replacement(nn.Module):
    """Wraps the module it replaces and records what that module held when it was wrapped."""

    made = []

    def __init__(self, module):
        super().__init__()
        self.wrapped = module
        self.children_when_made = dict(module.named_children())
        Replacement.made.append(module)

    def forward(self, x):
        return self.wrapped(x) + 1


class LeafReplacement(Replacement):
    pass


class BlockReplacement(Replacement):
    pass


@pytest.fixture
def class_map(monkeypatch):
    mapping = {Leaf: LeafReplacement, Block: BlockReplacement}
    monkeypatch.setattr(transform_mgr, "class_proxies", mapping)
    monkeypatch.setattr(Replacement, "made", [])
    return mapping


def test_update_class_proxies_keeps_the_dictionary_it_is_handed(monkeypatch):
    monkeypatch.setattr(transform_mgr, "class_proxies", None)
    mapping = {Leaf: LeafReplacement}
    transform_mgr.update_class_proxies(mapping)
    assert transform_mgr.class_proxies is mapping
    mapping[Block] = BlockReplacement
    assert transform_mgr.class_proxies[Block] is BlockReplacement


def test_every_mapped_module_is_replaced_bottom_up(class_map):
    block = Block()
    leaves = [block.first, block.second, block.layers[0], block.layers[2]]
    model = Model([block])
    x = torch.arange(4.0)

    assert transform_model(model) is model
    replaced = model.blocks[0]
    assert type(replaced) is BlockReplacement and replaced.wrapped is block
    # The block was wrapped after its sub-layers had been replaced.
    assert Replacement.made == [*leaves, block]
    assert {name: type(child) for name, child in replaced.children_when_made.items()} == {
        "first": LeafReplacement, "second": LeafReplacement, "layers": nn.ModuleList}
    assert [type(layer) for layer in block.layers] == [LeafReplacement, nn.Identity, LeafReplacement]
    assert [layer.wrapped for layer in (block.first, block.second, block.layers[0], block.layers[2])] == leaves
    assert block.empty is None
    # Each leaf adds 1 after its product, the block adds 1 at the end.
    x2 = ((x * 2 + 1) * 3 + 1) * 2 + 1
    torch.testing.assert_close(model(x), (x2 * 2 + 1) + 1)


def test_parameters_stay_shared_with_the_replaced_modules(class_map):
    model = Model([Block()])
    before = [p for p in model.parameters()]
    transform_model(model)
    assert [p for p in model.parameters()] == before


def test_only_exact_classes_are_replaced(class_map):
    subclass_leaf = LeafSubclass()
    model = Model([Block(first=subclass_leaf)])
    transform_model(model)
    assert model.blocks[0].wrapped.first is subclass_leaf


def test_a_module_with_two_parents_gets_one_replacement(class_map):
    shared = Leaf()
    model = Model([Block(first=shared), Block(second=shared)])
    transform_model(model)
    first, second = (block.wrapped for block in model.blocks)
    assert first.first is second.second
    assert first.first.wrapped is shared
    assert Replacement.made.count(shared) == 1


def test_a_second_transform_changes_nothing(class_map):
    model = Model([Block(), Block()])
    transform_model(model)
    modules = list(model.modules())
    made = list(Replacement.made)
    assert transform_model(model) is model
    assert list(model.modules()) == modules
    assert Replacement.made == made


def test_the_wrapped_module_of_a_replacement_is_left_alone(class_map):
    inner = Block()
    leaf = inner.first
    already = BlockReplacement(inner)
    model = Model([already])
    Replacement.made.clear()
    transform_model(model)
    assert model.blocks[0] is already and inner.first is leaf
    assert Replacement.made == []


def test_a_mapped_root_is_returned_replaced(class_map):
    block = Block()
    replaced = transform_model(block)
    assert type(replaced) is BlockReplacement and replaced.wrapped is block
    assert type(block.first) is LeafReplacement


def test_a_module_without_mapped_classes_is_returned_unchanged(class_map):
    model = nn.Sequential(nn.Linear(4, 4), nn.ReLU())
    modules = list(model.modules())
    assert transform_model(model) is model
    assert list(model.modules()) == modules


def test_anything_but_a_module_is_refused(class_map):
    with pytest.raises(TypeError, match=r"transform_model\(\) expects a torch.nn.Module, got dict"):
        transform_model({})
