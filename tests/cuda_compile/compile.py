"""Compiles kernels for a CUDA target, without the interpreter.

Run as ``python -m tests.cuda_compile.compile <cases module>``: the module
(tests/cuda_compile/cases_<family>.py) holds CASES, a list of CompileCase.
Kernels that only work in the interpreter fail here.
"""

import dataclasses
import importlib
import os
import sys

assert os.environ.get("TRITON_INTERPRET", "0") in ("", "0"), "compile without the interpreter"

import triton  # noqa: E402
from triton.backends.compiler import GPUTarget  # noqa: E402


@dataclasses.dataclass
class CompileCase:
    kernel: object  # a JIT function, or an autotuner/heuristics wrapping one
    signature: dict  # argument name -> Triton type string ("*fp16", "i32", "constexpr", ...)
    constexprs: dict  # constexpr argument name -> value
    arch: int = 90  # compute capability, e.g. 90 for sm_90 (89 for FP8 e4m3)


def named_case(kernel, pointer_types, meta, arch=90):
    """A case built from the kernel's argument names: ``meta`` gives the
    constexprs, pointers missing from ``pointer_types`` are passed as None, and
    every other runtime argument is an i32."""
    signature, constexprs = {}, {}
    for name in jit_function(kernel).arg_names:
        if name in meta:
            signature[name], constexprs[name] = "constexpr", meta[name]
        elif name.endswith("_ptr"):
            signature[name] = pointer_types.get(name, "constexpr")
            if name not in pointer_types:
                constexprs[name] = None
        else:
            signature[name] = "i32"
    return CompileCase(kernel, signature, constexprs, arch)


def jit_function(kernel):
    while not isinstance(kernel, triton.runtime.JITFunction):
        kernel = kernel.fn
    return kernel


def compile_case(case):
    source = triton.compiler.ASTSource(fn=jit_function(case.kernel), signature=case.signature,
                                       constexprs=case.constexprs)
    compiled = triton.compile(source, target=GPUTarget("cuda", case.arch, 32))
    assert compiled.asm.get("cubin"), "no cubin produced"


def main(module_name):
    cases = importlib.import_module(module_name).CASES
    for case in cases:
        compile_case(case)
        print("compiled", jit_function(case.kernel).__name__, case.constexprs)


if __name__ == "__main__":
    main(sys.argv[1])
