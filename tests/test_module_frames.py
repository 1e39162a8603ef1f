"""The module frame of every extension module: one body run per process."""

import ctypes
import importlib
import subprocess
import sys
import textwrap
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


# A name the body imports is missing: the import fails with the frame's entry,
# the module stays uninitialised, and once the name is back the next import runs
# the body again.
FAILED_BODIES = [
    ("quorvel.nn.functional", "quorvel.kernels.triton_kernels", "_quorvel_triton_rms_norm_fwd"),
    ("quorvel.nn.joinery", "quorvel.nn.lookout", "JointAttnProcessor2_0"),
]


@pytest.mark.parametrize("dotted, provider, name", FAILED_BODIES)
def test_a_failed_body_leaves_the_module_uninitialised_and_runs_again(dotted, provider, name):
    code = textwrap.dedent(f"""
        import sys
        import {provider} as provider
        saved = provider.{name}
        del provider.{name}
        try:
            import {dotted}
        except ImportError as error:
            entry = error.__traceback__
            while entry.tb_next:
                entry = entry.tb_next
            print(error)
            print(entry.tb_frame.f_code.co_name, entry.tb_frame.f_code.co_filename)
        print("{dotted}" in sys.modules)
        provider.{name} = saved
        import {dotted} as module
        print(module.{name} is saved)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    source_path = "src/" + dotted.replace(".", "/")
    assert result.stdout.splitlines() == [
        f"cannot import name {name}", f"init {dotted} {source_path}", "False", "True"], result.stderr
