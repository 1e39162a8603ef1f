"""Every kernel compiles for a CUDA target (a subprocess without the interpreter)."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CASE_MODULES = sorted(p.stem for p in (ROOT / "tests" / "cuda_compile").glob("cases_*.py"))


@pytest.mark.parametrize("cases", CASE_MODULES)
def test_kernels_compile_for_cuda(cases):
    env = dict(os.environ, TRITON_INTERPRET="0", PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT)]))
    result = subprocess.run([sys.executable, "-m", "tests.cuda_compile.compile", f"tests.cuda_compile.{cases}"],
                            cwd=ROOT, env=env, capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
