"""The module body of quorvel.nn.modules: its globals in order, its classes
and their members, and a failed body that a later import runs again."""

import dataclasses
import inspect

import pytest
import torch

from quorvel.nn import modules

from ...quantization.helpers import run_python

IMPORTED = ["math", "dataclass", "Optional", "Tuple", "torch", "nn", "Tensor", "Parameter", "quorvel", "checks",
            "quorvel_cuda", "ActivationType", "force_torch_scaled_mm", "act_matmul_and_act",
            "fuse_layer_norm_broadcast_add_mul_residual", "fuse_linear_mul_residual",
            "fuse_quant_fp8_linear_mul_residual", "quant_fp8_act_matmul_and_act", "skip_layer_norm",
            "triton_apply_rope", "triton_rms_norm_4d", "FluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0",
            "opt_scaled_dot_product_attention"]

CREATED = {
    "QuorvelModuleWrapper": ["__init__", "forward", "__getattr__", "__delattr__", "__repr__"],
    "GELU": ["forward"], "LayerNorm": ["forward"], "RMSNorm": ["forward"], "RMSNorm4D": ["forward"],
    "Timesteps": ["forward"], "AdaLayerNormZero": ["forward"], "AdaLayerNormZeroSingle": ["forward"],
    "FluxSingleTransformerBlock": ["__init__", "forward"], "FluxTransformerBlock": ["__init__", "forward"],
    "optimize_attention_for_comfy": None, "MLPEmbedder": ["forward"], "RMSNorm4Comfy": ["forward"],
    "RMSNorm4Comfy4D": ["forward"], "ModulationOut": None, "Modulation": ["forward"],
    "SingleStreamBlock": ["__init__", "forward"], "DoubleStreamBlock": ["forward"], "LastLayer": ["forward"],
    "Fp8QuantLinear": ["__init__", "forward"], "LoraLinear": ["__delattr__", "__getattr__", "forward"],
}


def test_globals_in_the_order_the_body_binds_them():
    names = [name for name in vars(modules) if not name.startswith("__")]
    assert names == IMPORTED + list(CREATED)
    assert modules.quorvel_cuda is torch.ops.quorvel_cuda
    assert modules.nn is torch.nn and modules.checks.__name__ == "quorvel.utils.checks"


@pytest.mark.parametrize("name, members", [(name, members) for name, members in CREATED.items() if members is not None])
def test_classes_and_their_members(name, members):
    cls = getattr(modules, name)
    assert cls.__module__ == "quorvel.nn.modules" and cls.__qualname__ == name and cls.__doc__ is None
    assert [member for member in vars(cls) if callable(vars(cls)[member])] == members
    for member in members:
        assert vars(cls)[member].__qualname__ == f"{name}.{member}"
    if name == "QuorvelModuleWrapper":
        assert cls.__bases__ == (torch.nn.Module,)
    else:
        assert cls.__bases__ == (modules.QuorvelModuleWrapper,)


def test_modulation_out_is_a_plain_data_class():
    assert modules.ModulationOut.__bases__ == (object,) and modules.ModulationOut.__module__ == "quorvel.nn.modules"
    fields = dataclasses.fields(modules.ModulationOut)
    assert [(field.name, field.type) for field in fields] == [("shift", "Tensor"), ("scale", "Tensor"),
                                                              ("gate", "Tensor")]
    record = modules.ModulationOut(1, 2, 3)
    assert record == modules.ModulationOut(1, 2, 3) and record.gate == 3


@pytest.mark.parametrize("callable_name, signature", [
    ("QuorvelModuleWrapper.__init__", "(self, org_model)"),
    ("QuorvelModuleWrapper.forward", "(self, *args, **kwargs)"),
    ("LayerNorm.forward", "(self, input: 'Tensor', out: 'Optional[Tensor]' = None) -> 'Tensor'"),
    ("AdaLayerNormZero.forward",
     "(self, x: 'torch.Tensor', timestep: 'Optional[torch.Tensor]' = None, "
     "class_labels: 'Optional[torch.LongTensor]' = None, hidden_dtype: 'Optional[torch.dtype]' = None, "
     "emb: 'Optional[torch.Tensor]' = None) "
     "-> 'Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]'"),
    ("AdaLayerNormZeroSingle.forward",
     "(self, x: 'torch.Tensor', emb: 'Optional[torch.Tensor]' = None) "
     "-> 'Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]'"),
    ("FluxTransformerBlock.forward",
     "(self, hidden_states: 'torch.FloatTensor', encoder_hidden_states: 'torch.FloatTensor', "
     "temb: 'torch.FloatTensor', image_rotary_emb=None, joint_attention_kwargs=None)"),
    ("FluxSingleTransformerBlock.forward",
     "(self, hidden_states: 'torch.FloatTensor', temb: 'torch.FloatTensor', image_rotary_emb=None, "
     "joint_attention_kwargs=None)"),
    ("Timesteps.forward", "(self, timesteps)"),
    ("GELU.forward", "(self, hidden_states)"),
    ("Fp8QuantLinear.forward", "(self, x: 'torch.Tensor') -> 'torch.Tensor'"),
    ("LoraLinear.forward", "(self, input: 'torch.Tensor', *args, **kwargs) -> 'torch.Tensor'"),
    ("LoraLinear.__getattr__", "(self, attr_name)"),
    ("optimize_attention_for_comfy", "(q: 'Tensor', k: 'Tensor', v: 'Tensor', pe: 'Tensor') -> 'Tensor'"),
    ("Modulation.forward", "(self, vec: 'Tensor') -> 'tuple'"),
    ("DoubleStreamBlock.forward", "(self, img: 'Tensor', txt: 'Tensor', vec: 'Tensor', pe: 'Tensor')"),
])
def test_signatures(callable_name, signature):
    owner, _, member = callable_name.partition(".")
    function = getattr(modules, owner)
    if member:
        function = vars(function)[member]
    assert str(inspect.signature(function)) == signature


@pytest.mark.parametrize("call, message", [
    (lambda: modules.GELU(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: modules.LayerNorm(torch.nn.LayerNorm(4)).forward(), "forward() takes at least 2 positional arguments"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def test_a_failed_body_leaves_no_module_and_the_next_import_succeeds():
    result = run_python("""
        import sys
        import quorvel.nn.lookout
        sys.modules["quorvel.nn.lookout"] = None
        try:
            import quorvel.nn.modules
        except ImportError as error:
            print("failed:", "quorvel.nn.modules" in sys.modules)
        del sys.modules["quorvel.nn.lookout"]
        import quorvel.nn.modules as modules
        print("imported:", modules.LoraLinear.__module__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["failed: False", "imported: quorvel.nn.modules"]
