"""The module frame of quorvel.nn.joinery: its namespace, classes, signatures and import behaviour."""

import inspect
import math
import typing

import pytest
import torch
from diffusers.models.attention import JointTransformerBlock as SrcJointTransformerBlock
from diffusers.models.embeddings import TimestepEmbedding as SrcTimestepEmbedding

import quorvel
from quorvel.kernels import activations
from quorvel.nn import functional, lookout, modules

from .conftest import OPERATORS
from .helpers import run_python

# (name, methods in class-body order); None for the two module functions.
CREATED = [
    ("TimestepEmbedding", ["__init__", "forward"]),
    ("PixArtAlphaTextProjection", ["__init__", "forward"]),
    ("AdaLayerNormContinuous", ["forward"]),
    ("SD35AdaLayerNormZeroX", ["forward"]),
    ("JointTransformerBlock", ["__init__", "forward"]),
    ("split_qkv", None),
    ("modulate", None),
    ("Mlp", ["__init__", "forward"]),
    ("TimestepEmbedder", ["__init__", "forward"]),
    ("VectorEmbedder", ["__init__", "forward"]),
    ("RMSNorm4SD35", ["forward"]),
    ("RMSNorm4SD354D", ["forward"]),
    ("SelfAttention", ["__init__", "pre_attention", "post_attention", "forward"]),
    ("SwiGLUFeedForward", ["__init__", "forward"]),
    ("SelfAttentionContext", ["forward"]),
    ("DismantledBlock", ["pre_attention", "post_attention", "pre_attention_x", "post_attention_x"]),
    ("JointBlock", ["forward"]),
]
CLASSES = [(name, methods) for name, methods in CREATED if methods is not None]


def test_namespace_holds_the_bindings_in_order(joinery):
    names = [name for name in vars(joinery) if not (name.startswith("__") and name.endswith("__"))]
    assert names == ["math", "Optional", "Tuple", "torch", "nn", "quorvel", "quorvel_cuda",
                     "_TorchMethod2ActivationType", "ActivationType", *OPERATORS, "JointAttnProcessor2_0",
                     "opt_scaled_dot_product_attention", "LayerNorm", "LoraLinear", "QuorvelModuleWrapper",
                     *[name for name, _ in CREATED]]


def test_bindings_are_the_imported_objects(joinery):
    assert joinery.math is math and joinery.torch is torch and joinery.nn is torch.nn
    assert joinery.Optional is typing.Optional and joinery.Tuple is typing.Tuple
    assert joinery.quorvel is quorvel and joinery.quorvel_cuda is torch.ops.quorvel_cuda
    assert joinery.ActivationType is activations.ActivationType
    assert joinery._TorchMethod2ActivationType is activations._TorchMethod2ActivationType
    for name in OPERATORS:
        assert getattr(joinery, name) is getattr(functional, name)
    assert joinery.JointAttnProcessor2_0 is lookout.JointAttnProcessor2_0
    assert joinery.opt_scaled_dot_product_attention is lookout.opt_scaled_dot_product_attention
    assert joinery.LayerNorm is modules.LayerNorm and joinery.QuorvelModuleWrapper is modules.QuorvelModuleWrapper


@pytest.mark.parametrize("name, methods", CLASSES)
def test_classes_are_wrappers_made_like_class_statements(joinery, name, methods):
    cls = getattr(joinery, name)
    assert cls.__bases__ == (modules.QuorvelModuleWrapper,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "quorvel.nn.joinery")
    assert [member for member in vars(cls) if not member.startswith("__") or member == "__init__"] == methods
    for method in methods:
        function = vars(cls)[method]
        assert function.__qualname__ == f"{name}.{method}" and function.__module__ == "quorvel.nn.joinery"


@pytest.mark.parametrize("name", ["split_qkv", "modulate"])
def test_module_functions(joinery, name):
    function = getattr(joinery, name)
    assert function.__qualname__ == name and function.__module__ == "quorvel.nn.joinery"


SIGNATURES = {
    "TimestepEmbedding.__init__": "(self, org_model)",
    "TimestepEmbedding.forward": "(self, sample, condition=None)",
    "PixArtAlphaTextProjection.forward": "(self, caption)",
    "AdaLayerNormContinuous.forward":
        "(self, x: 'torch.Tensor', conditioning_embedding: 'torch.Tensor') -> 'torch.Tensor'",
    "SD35AdaLayerNormZeroX.forward":
        "(self, hidden_states: 'torch.Tensor', emb: 'Optional[torch.Tensor]' = None) -> 'Tuple[torch.Tensor, ...]'",
    "JointTransformerBlock.forward": "(self, hidden_states: 'torch.FloatTensor', "
                                     "encoder_hidden_states: 'torch.FloatTensor', temb: 'torch.FloatTensor')",
    "split_qkv": "(qkv, head_dim)",
    "modulate": "(x, shift, scale)",
    "TimestepEmbedder.forward": "(self, t, dtype, **kwargs)",
    "VectorEmbedder.forward": "(self, x: 'torch.Tensor') -> 'torch.Tensor'",
    "SelfAttention.pre_attention": "(self, x: 'torch.Tensor') -> 'torch.Tensor'",
    "DismantledBlock.pre_attention_x": "(self, x: 'torch.Tensor', c: 'torch.Tensor') -> 'torch.Tensor'",
    "DismantledBlock.post_attention_x":
        "(self, attn, attn2, x, gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2)",
    "JointBlock.forward": "(self, *args, **kwargs)",
}


@pytest.mark.parametrize("qualname, signature", SIGNATURES.items())
def test_signatures(joinery, qualname, signature):
    function = joinery
    for part in qualname.split("."):
        function = getattr(function, part)
    assert str(inspect.signature(function)) == signature


@pytest.mark.parametrize("name", [name for name, methods in CLASSES if "__init__" in methods])
def test_own_constructors_take_exactly_org_model(joinery, name):
    cls = getattr(joinery, name)
    for args in [(), (torch.nn.Identity(), torch.nn.Identity())]:
        with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments"):
            cls(*args)


@pytest.mark.parametrize("name", ["TimestepEmbedding", "JointTransformerBlock"])
def test_keyword_org_model_is_wrapped(joinery, name):
    source = {"TimestepEmbedding": lambda: SrcTimestepEmbedding(4, 8),
              "JointTransformerBlock": lambda: SrcJointTransformerBlock(32, 2, 16)}[name]()
    replacement = getattr(joinery, name)(org_model=source)
    assert list(replacement.named_children()) == [("quorvel_wrapper_model", source)]


def test_a_class_without_constructor_wraps_like_the_base(joinery):
    source = torch.nn.Linear(4, 4)
    replacement = joinery.JointBlock(source)
    assert list(replacement.named_children()) == [("quorvel_wrapper_model", source)]


def test_method_errors_name_the_method_in_the_traceback(joinery):
    source = torch.nn.Module()
    source.act, source.post_act = torch.nn.SiLU(), None
    replacement = joinery.TimestepEmbedding(source)
    with pytest.raises(AttributeError, match="linear_1") as excinfo:
        replacement.forward(torch.ones(1, 4))
    entries = [(entry.tb_frame.f_code.co_name, entry.tb_frame.f_code.co_filename)
               for entry in _entries(excinfo.tb)]
    assert ("quorvel.nn.joinery.TimestepEmbedding.forward", "src/quorvel/nn/joinery") in entries


def _entries(entry):
    while entry:
        yield entry
        entry = entry.tb_next


def test_import_in_a_fresh_process_loads_its_deliverables():
    result = run_python("""
        import sys
        import quorvel.nn.joinery as joinery
        import torch
        print([name in sys.modules for name in ("quorvel.nn.functional", "quorvel.nn.lookout", "quorvel.nn.modules")])
        print(joinery.quorvel_cuda is torch.ops.quorvel_cuda)
    """)
    assert result.stdout.splitlines() == ["[True, True, True]", "True"], result.stderr
