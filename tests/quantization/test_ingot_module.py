"""The module frame of ingot: its namespace, classes, signatures and import behaviour."""

import inspect
import typing

import pytest
import torch

import quorvel
from quorvel.quantization import utils
from quorvel.utils import checks

from .helpers import run_python

LAYERS = ["Fp8QuantLinear", "Int8QuantLinear"]


def test_is_its_own_extension_module(ingot):
    assert ingot.__name__ == "quorvel.quantization.ingot"
    assert ingot.__file__.endswith(".so")
    assert ingot.__doc__ is None


def test_namespace_holds_the_bindings_in_order(ingot):
    public = [name for name in vars(ingot) if not (name.startswith("__") and name.endswith("__"))]
    assert public == ["Optional", "Union", "torch", "nn", "quorvel", "checks", "fp8_quantize", "int8_quantize",
                      "int8_quantize_symm", "scaled_fp8_mm", "scaled_int8_mm", "quorvel_cuda", "QuantModuleBase",
                      "Fp8QuantLinear", "Int8QuantLinear"]
    assert ingot.__test__ == {}
    assert ingot.Optional is typing.Optional and ingot.Union is typing.Union
    assert ingot.torch is torch and ingot.nn is torch.nn and ingot.quorvel is quorvel
    assert ingot.checks is checks
    for name in ("fp8_quantize", "int8_quantize", "int8_quantize_symm", "scaled_fp8_mm", "scaled_int8_mm"):
        assert getattr(ingot, name) is getattr(utils, name)
    assert ingot.quorvel_cuda is torch.ops.quorvel_cuda


def test_classes_are_made_like_class_statements(ingot):
    assert ingot.QuantModuleBase.__bases__ == (torch.nn.Module,)
    for name in LAYERS:
        cls = getattr(ingot, name)
        assert cls.__bases__ == (ingot.QuantModuleBase,)
        assert type(cls) is type(torch.nn.Module)
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "quorvel.quantization.ingot")
        assert cls.__doc__ is None
        assert [m for m in vars(cls) if m in ("__init__", "forward", "from_linear", "from_meta")] == [
            "__init__", "forward", "from_linear", "from_meta"]
        assert isinstance(vars(cls)["from_linear"], classmethod)
        assert isinstance(vars(cls)["from_meta"], classmethod)
        assert cls.from_linear.__func__.__qualname__ == f"{name}.from_linear"
        assert cls.forward.__qualname__ == f"{name}.forward"
        assert cls.__init__.__module__ == "quorvel.quantization.ingot"


def test_quant_module_base_is_an_empty_module(ingot):
    base = ingot.QuantModuleBase()
    assert isinstance(base, torch.nn.Module)
    assert list(base.parameters()) == list(base.buffers()) == list(base.children()) == []
    assert ingot.QuantModuleBase.__init__.__annotations__ == {}
    assert list(vars(ingot.QuantModuleBase)) == ["__module__", "__init__", "__doc__"]


SIGNATURES = {
    ("Fp8QuantLinear", "__init__"): (
        "(self, *, in_features: 'int', out_features: 'int', bias: 'bool' = False, "
        "fp8_dtype: 'torch.dtype' = torch.float8_e4m3fn, act_per_tensor: 'bool' = True, "
        "weight_per_tensor: 'bool' = True, device: 'Optional[Union[str, torch.device]]' = None, "
        "dtype: 'Optional[torch.dtype]' = None)"),
    ("Int8QuantLinear", "__init__"): (
        "(self, *, in_features: 'int', out_features: 'int', bias: 'bool' = False, symm_quant_act: 'bool' = True, "
        "act_per_tensor: 'bool' = True, weight_per_tensor: 'bool' = True, "
        "device: 'Optional[Union[str, torch.device]]' = None, dtype: 'Optional[torch.dtype]' = None)"),
    ("Fp8QuantLinear", "forward"): "(self, x: 'torch.Tensor') -> 'torch.Tensor'",
    ("Int8QuantLinear", "forward"): "(self, x: 'torch.Tensor') -> 'torch.Tensor'",
    ("Fp8QuantLinear", "from_linear"): (
        "(cls, module: 'nn.Module', *, name: 'Optional[str]' = None, fp8_dtype: 'torch.dtype' = torch.float8_e4m3fn, "
        "act_per_tensor: 'bool' = True, weight_per_tensor: 'bool' = True)"),
    ("Int8QuantLinear", "from_linear"): (
        "(cls, module: 'nn.Module', *, name: 'Optional[str]' = None, symm_quant_act: 'bool' = True, "
        "act_per_tensor: 'bool' = True, weight_per_tensor: 'bool' = True)"),
}


@pytest.mark.parametrize("layer, method", list(SIGNATURES) + [(name, "from_meta") for name in LAYERS])
def test_method_signatures(ingot, layer, method):
    function = inspect.getattr_static(getattr(ingot, layer), method)
    if isinstance(function, classmethod):
        function = function.__func__
    expected = SIGNATURES[layer, "from_linear" if method == "from_meta" else method]
    assert str(inspect.signature(function)) == expected
    assert function.__defaults__ is None
    assert function.__qualname__ == f"{layer}.{method}"
    # Annotations are texts, never evaluated.
    assert all(isinstance(text, str) for text in function.__annotations__.values())


def test_fp8_dtype_defaults_are_the_object_read_at_import(ingot):
    fp8 = ingot.Fp8QuantLinear
    for function in (fp8.__init__, fp8.from_linear.__func__, fp8.from_meta.__func__):
        assert function.__kwdefaults__["fp8_dtype"] is torch.float8_e4m3fn






FAILED_IMPORT = """
    import sys, torch
    import quorvel.quantization.utils
    {break_it}
    try:
        import quorvel.quantization.ingot
    except Exception as error:
        entry = error.__traceback__
        while entry.tb_frame.f_code.co_filename != "src/quorvel/quantization/ingot":
            entry = entry.tb_next
        print(type(error).__name__, "|", entry.tb_frame.f_code.co_name, "|", entry.tb_frame.f_code.co_filename)
    print("quorvel.quantization.ingot" in sys.modules)
    {mend_it}
    from quorvel.quantization import ingot
    print(ingot.Fp8QuantLinear.__init__.__kwdefaults__["fp8_dtype"] is torch.float8_e4m3fn)
"""


@pytest.mark.parametrize("break_it, mend_it, error", [
    ("sys.modules['quorvel.quantization.utils'] = None",
     "sys.modules['quorvel.quantization.utils'] = quorvel.quantization.utils", "ModuleNotFoundError"),
    ("saved = torch.float8_e4m3fn; del torch.float8_e4m3fn", "torch.float8_e4m3fn = saved", "AttributeError"),
], ids=["missing helpers", "torch without float8_e4m3fn"])
def test_failed_body_leaves_the_module_uninitialised_and_runs_again(break_it, mend_it, error):
    result = run_python(FAILED_IMPORT.format(break_it=break_it, mend_it=mend_it))
    assert result.stdout.splitlines() == [
        f"{error} | init quorvel.quantization.ingot | src/quorvel/quantization/ingot", "False", "True"], \
        result.stderr


def test_package_does_not_import_the_layers_eagerly():
    result = run_python("""
        import sys
        import quorvel.quantization
        print("quorvel.quantization.ingot" in sys.modules)
    """)
    assert result.stdout.strip() == "False", result.stderr
