"""Classes, super(), classmethod, dataclass and imports of the shared runtime."""

import abc
import dataclasses
import inspect
import os
import sys
import types

import pytest

import probe


def test_class_is_built_like_a_class_statement():
    assert probe.Base.__module__ == "probe"
    assert probe.Base.__qualname__ == "Base"
    assert probe.Base.__doc__ is None
    assert list(k for k in vars(probe.Child) if not k.startswith("__") or k == "__init__") == [
        "__init__", "describe", "make"]
    assert probe.Child.__init__.__qualname__ == "Child.__init__"


def test_super_and_methods():
    child = probe.Child(1, 2)
    assert (child.value, child.extra) == (1, 2)
    assert child.describe() == "Base/Child"
    assert isinstance(child, probe.Base)


def test_classmethod_receives_the_class_it_is_called_on():
    class Sub(probe.Child):
        pass

    made = Sub.make(7)
    assert type(made) is Sub and (made.value, made.extra) == (7, 0)
    assert isinstance(inspect.getattr_static(probe.Child, "make"), classmethod)


def test_metaclass_comes_from_the_bases():
    assert type(probe.Abstract) is abc.ABCMeta


def test_dataclass_applied_to_a_new_class():
    point = probe.Point(1, 2)
    assert dataclasses.is_dataclass(probe.Point)
    assert [f.name for f in dataclasses.fields(probe.Point)] == ["x", "y"]
    assert point == probe.Point(1, 2) and repr(point) == "Point(x=1, y=2)"


def test_method_traceback_names_class_and_method():
    with pytest.raises(TypeError) as excinfo:
        probe.Child(1)
    entry = excinfo.tb
    while entry.tb_next:
        entry = entry.tb_next
    assert entry.tb_frame.f_code.co_name == "probe.Child.__init__"
    assert str(excinfo.value) == "__init__() takes exactly 3 positional arguments (2 given)"


def test_plain_import_binds_the_top_level_package():
    assert probe.os is os


@pytest.mark.parametrize("module, name, expected", [("os", "sep", os.sep), ("os", "path", os.path)])
def test_from_import_takes_attributes(module, name, expected):
    assert probe.from_import_probe(module, name) is expected


def test_from_import_as_binds_the_alias_only():
    assert probe.from_import_as_probe("os", "linesep", "probe_linesep") is os.linesep
    assert probe.probe_linesep is os.linesep
    assert not hasattr(probe, "linesep")


def test_from_import_falls_back_to_a_loaded_submodule(monkeypatch):
    package = types.ModuleType("probe_pkg")
    package.__path__ = []
    submodule = types.ModuleType("probe_pkg.sub")
    monkeypatch.setitem(sys.modules, "probe_pkg", package)
    monkeypatch.setitem(sys.modules, "probe_pkg.sub", submodule)
    assert probe.from_import_probe("probe_pkg", "sub") is submodule


def test_from_import_of_a_missing_name():
    with pytest.raises(ImportError) as excinfo:
        probe.from_import_probe("os", "no_such_name")
    assert str(excinfo.value) == "cannot import name no_such_name"


def test_from_import_as_of_a_missing_name_binds_nothing():
    with pytest.raises(ImportError) as excinfo:
        probe.from_import_as_probe("os", "no_such_name", "probe_missing")
    assert str(excinfo.value) == "cannot import name no_such_name"
    assert not hasattr(probe, "probe_missing")
