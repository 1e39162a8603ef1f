"""The module frame of every extension module: one body run per process."""

import ctypes
import importlib
import sys
import types

import pytest

MODULES = [
    ("quorvel.nn.functional", "functional"),
    ("quorvel.nn.lookout", "lookout"),
    ("quorvel.nn.modules", "modules"),
    ("quorvel.nn.joinery", "joinery"),
    ("quorvel.quantization.ingot", "ingot"),
    ("quorvel.compilers.hookup", "hookup"),
    ("quorvel.kernels.dialmemo", "dialmemo"),
    ("quorvel.model_executor.models.keelson", "keelson"),
]


@pytest.mark.parametrize("dotted, short", MODULES)
def test_repeated_import_returns_the_same_module(dotted, short):
    module = importlib.import_module(dotted)
    del sys.modules[dotted]
    try:
        assert importlib.import_module(dotted) is module
    finally:
        sys.modules[dotted] = module


@pytest.mark.parametrize("dotted, short", MODULES)
def test_initialising_another_module_object_is_refused(dotted, short):
    module = importlib.import_module(dotted)
    init = getattr(ctypes.PyDLL(module.__file__), f"PyInit_{short}")
    init.restype = ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    with pytest.raises(RuntimeError) as excinfo:
        exec_def(types.ModuleType(short), init())
    assert str(excinfo.value) == (
        f"Module '{short}' has already been imported. Re-initialisation is not supported.")
