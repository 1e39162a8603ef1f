"""The module body of keelson and the shape of QvlModelBaseWrapper."""

import abc
import inspect
import logging
import os
import pathlib
import subprocess
import sys
import traceback

import pytest
from torch import nn

from quorvel import distributed
from quorvel.model_executor import layers
from quorvel.model_executor.pipelines.base_wrapper import BaseWrapper

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
MODULE_FILE = "src/quorvel/model_executor/models/keelson"


def test_module_names_in_binding_order(keelson):
    names = [name for name in vars(keelson) if not name.startswith("__")]
    assert names == [
        "ABCMeta", "Dict", "List", "Optional", "Type", "Union", "nn",
        "get_cache_manager", "get_world_group", "init_logger",
        "QvlAttentionWrapper", "QvlLayerBaseWrapper", "QvlLayerWrappersRegister", "QvlMochiAttentionWrapper",
        "BaseWrapper", "logger", "QvlModelBaseWrapper",
    ]
    assert keelson.nn is nn
    assert keelson.ABCMeta is abc.ABCMeta
    assert keelson.get_cache_manager is distributed.get_cache_manager
    assert keelson.QvlLayerWrappersRegister is layers.QvlLayerWrappersRegister
    assert keelson.BaseWrapper is BaseWrapper
    assert keelson.logger is logging.getLogger("quorvel.model_executor.models.keelson")


def test_class_bases_metaclass_and_body(keelson):
    cls = keelson.QvlModelBaseWrapper
    assert cls.__bases__ == (nn.Module, BaseWrapper)
    # BaseWrapper is a plain class: ABCMeta comes from the class itself.
    assert type(BaseWrapper) is type
    assert type(cls) is abc.ABCMeta
    assert cls.__module__ == "quorvel.model_executor.models.keelson"
    assert cls.__qualname__ == "QvlModelBaseWrapper"
    assert cls.__doc__ is None
    own = [name for name in vars(cls) if name not in ("__doc__", "__abstractmethods__", "_abc_impl")]
    assert own == ["__module__", "__annotations__", "__init__", "__getattr__",
                   "reset_activation_cache", "_wrap_layers", "_register_cache"]
    assert cls.__annotations__ == {"wrapped_layers": "List[QvlLayerBaseWrapper]"}
    assert not hasattr(cls, "wrapped_layers")


def test_subclass_with_abstract_method_is_abstract(keelson, tiny_model):
    class Abstract(keelson.QvlModelBaseWrapper):
        @abc.abstractmethod
        def prepare(self): ...

    with pytest.raises(TypeError, match="Can't instantiate abstract class Abstract"):
        Abstract(tiny_model)


@pytest.mark.parametrize("method, signature, annotations", [
    ("__init__", "(self, module: 'nn.Module')", {"module": "nn.Module"}),
    ("__getattr__", "(self, name: 'str')", {"name": "str"}),
    ("reset_activation_cache", "(self)", {}),
    ("_wrap_layers",
     "(self, model: 'Optional[nn.Module]' = None, submodule_classes_to_wrap: 'List[Type]' = [], "
     "submodule_name_to_wrap: 'List[str]' = [], submodule_addition_args: 'Dict[str, Dict]' = {}) "
     "-> 'Union[nn.Module, None]'",
     {"model": "Optional[nn.Module]", "submodule_classes_to_wrap": "List[Type]",
      "submodule_name_to_wrap": "List[str]", "submodule_addition_args": "Dict[str, Dict]",
      "return": "Union[nn.Module, None]"}),
    ("_register_cache", "(self)", {}),
])
def test_method_introspection(keelson, method, signature, annotations):
    function = vars(keelson.QvlModelBaseWrapper)[method]
    assert str(inspect.signature(function)) == signature
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert function.__qualname__ == f"QvlModelBaseWrapper.{method}"
    assert function.__module__ == "quorvel.model_executor.models.keelson"
    assert function.__doc__ is None


def test_wrap_layers_defaults_are_shared_objects(keelson, wrapper, tiny_model):
    model_default, classes, names, addition_args = keelson.QvlModelBaseWrapper._wrap_layers.__defaults__
    assert model_default is None and classes == [] and names == [] and addition_args == {}
    # A change to a default object is seen by every later call that omits it.
    names.append("proj_out")
    try:
        wrapper._wrap_layers()
    finally:
        names.clear()
    assert isinstance(tiny_model.proj_out, layers.QvlLayerBaseWrapper)


@pytest.mark.parametrize("call, message", [
    (lambda w: type(w)(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda w: type(w)(1, 2), "__init__() takes exactly 2 positional arguments (3 given)"),
    (lambda w: type(w)(model=1), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda w: w.__getattr__(), "__getattr__() takes exactly 2 positional arguments (1 given)"),
    (lambda w: w.__getattr__("a", "b"), "__getattr__() takes exactly 2 positional arguments (3 given)"),
    (lambda w: w.reset_activation_cache(1), "reset_activation_cache() takes exactly 1 positional argument (2 given)"),
    (lambda w: w._register_cache(cache=1), "_register_cache() got an unexpected keyword argument 'cache'"),
    (lambda w: type(w)._wrap_layers(), "_wrap_layers() takes at least 1 positional argument (0 given)"),
    (lambda w: w._wrap_layers(None, [], [], {}, 1), "_wrap_layers() takes at most 5 positional arguments (6 given)"),
    (lambda w: w._wrap_layers(None, model=None), "_wrap_layers() got multiple values for keyword argument 'model'"),
    (lambda w: w._wrap_layers(models=None), "_wrap_layers() got an unexpected keyword argument 'models'"),
])
def test_argument_count_messages(wrapper, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(wrapper)
    assert str(excinfo.value) == message


def test_methods_bind_by_keyword_too(keelson, tiny_model):
    cls = keelson.QvlModelBaseWrapper
    w = cls(module=tiny_model)
    assert cls.__getattr__(self=w, name="proj_in") is tiny_model.proj_in
    w._wrap_layers(model=None, submodule_name_to_wrap=["proj_in"])
    assert cls.reset_activation_cache(self=w) is None
    assert cls._register_cache(self=w) is None


def test_traceback_names_the_method_and_module_file(wrapper):
    with pytest.raises(TypeError) as excinfo:
        wrapper._wrap_layers(submodule_classes_to_wrap=(nn.Linear,))
    last = traceback.extract_tb(excinfo.tb)[-1]
    assert last.name == "quorvel.model_executor.models.keelson.QvlModelBaseWrapper._wrap_layers"
    assert last.filename == MODULE_FILE


def import_twice(setup, restore):
    """Imports keelson with `setup` applied, then again after `restore`, in a new interpreter."""
    script = "\n".join([
        "import traceback",
        *setup,
        "try:",
        "    import quorvel.model_executor.models.keelson",
        "except Exception as error:",
        "    print(type(error).__name__, error)",
        "    entry = traceback.extract_tb(error.__traceback__)[-1]",
        "    print(entry.name, entry.filename)",
        *restore,
        "from quorvel.model_executor.models import keelson",
        "print(type(keelson.QvlModelBaseWrapper).__name__)",
    ])
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": str(SRC)}, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize("setup, restore, error", [
    # A BaseWrapper whose metaclass is unrelated to ABCMeta.
    (["from quorvel.model_executor.pipelines import base_wrapper",
      "original = base_wrapper.BaseWrapper",
      "base_wrapper.BaseWrapper = type('Meta', (type,), {})('BaseWrapper', (), {})"],
     ["base_wrapper.BaseWrapper = original"],
     "TypeError metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
     "metaclasses of all its bases"),
    (["import quorvel.distributed as distributed",
      "original = distributed.get_world_group",
      "del distributed.get_world_group"],
     ["distributed.get_world_group = original"],
     "ImportError cannot import name get_world_group"),
])
def test_failed_import_leaves_module_uninitialised(setup, restore, error):
    lines = import_twice(setup, restore)
    assert lines == [error, f"init quorvel.model_executor.models.keelson {MODULE_FILE}", "ABCMeta"]



