"""The module frame: one body run per process, failures, versions, interpreters."""

import ctypes
import importlib
import os
import subprocess
import sys
import textwrap
import types

import pytest

import probe

MODULES = os.path.dirname(probe.__file__)


def run_python(code, *flags):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([MODULES, *sys.path]))
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=300)


def test_repeated_import_returns_the_same_module():
    first = probe
    del sys.modules["probe"]
    try:
        again = importlib.import_module("probe")
        assert again is first
        assert again.body_runs == 1
    finally:
        sys.modules["probe"] = first


def exec_definition_on(module_file, short_name, module):
    library = ctypes.PyDLL(module_file)
    init = getattr(library, f"PyInit_{short_name}")
    init.restype = ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    return exec_def(module, init())


def test_reinitialising_another_module_object_is_refused():
    with pytest.raises(RuntimeError) as excinfo:
        exec_definition_on(probe.__file__, "probe", types.ModuleType("probe"))
    assert str(excinfo.value) == "Module 'probe' has already been imported. Re-initialisation is not supported."


def test_failed_body_leaves_the_module_uninitialised_and_runs_again(tmp_path):
    result = run_python(f"""
        import sys, traceback
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import probe_failing
        except ModuleNotFoundError as error:
            entry = error.__traceback__
            while entry.tb_next:
                entry = entry.tb_next
            print(entry.tb_frame.f_code.co_name, entry.tb_frame.f_code.co_filename)
        print("probe_failing" in sys.modules)
        open({str(tmp_path / "probe_failing_dependency.py")!r}, "w").close()
        import probe_failing
        print(probe_failing.body_runs)
    """)
    assert result.stdout.split("\n")[:3] == [
        "init probe_failing tests/runtime_modules/probe_failing", "False", "2"], result.stderr


def test_version_mismatch_warns_and_imports():
    with pytest.warns(RuntimeWarning) as record:
        import probe_old_version  # noqa: F401
    major, minor = sys.version_info[:2]
    assert str(record[0].message) == (
        f"compile time Python version 3.10 of module 'probe_old_version' does not match runtime version "
        f"{major}.{minor}")


def test_a_second_interpreter_is_refused():
    result = run_python(f"""
        import _xxsubinterpreters as interpreters
        import probe
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import sys; sys.path.insert(0, {MODULES!r}); import probe")
        except interpreters.RunFailedError as error:
            print(error)
    """)
    assert result.stdout.strip() == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one interpreter "
        "per process."), result.stderr
