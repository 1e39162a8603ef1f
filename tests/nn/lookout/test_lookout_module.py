"""The module quorvel.nn.lookout: what its body binds, the processor classes, their errors and the
rotary operator chosen by the installed diffusers version."""

import importlib.metadata
import inspect
import os
import subprocess
import sys
import textwrap
import types

import diffusers
import pytest
import torch
from diffusers.models import attention_processor as theirs
from packaging import version

from quorvel.kernels import utils as kernel_utils
from quorvel.nn import functional, lookout

from ..functional.helpers import exact
from .reference import compare_with_diffusers, cos_sin_table, flux_attention, flux_ids, joint_attention, states, \
    traceback_entries

PROCESSOR_NAMES = ["FluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0", "JointAttnProcessor2_0"]
DOC = "Attention processor used typically in processing the SD3-like self-attention projections."
FLUX_ANNOTATIONS = {"attn": "Attention", "hidden_states": "torch.FloatTensor",
                    "encoder_hidden_states": "torch.FloatTensor",
                    "attention_mask": "Optional[torch.FloatTensor]", "image_rotary_emb": "Optional[torch.Tensor]",
                    "return": "torch.FloatTensor"}


def test_module_globals_in_the_order_the_body_binds_them():
    names = [name for name in vars(lookout) if not name.startswith("__")]
    assert names == ["importlib", "Optional", "diffusers", "version", "diffusers_0310_v", "diffusers_version",
                     "torch", "F", "Attention", "enabled_fp8_quantize_attention", "force_torch_flash_attention",
                     "fp8_quantize_attention_type", "triton_apply_rope", "triton_apply_rotary_emb",
                     "triton_fp8_fused_attention_fwd", "triton_fused_attention_fwd",
                     "opt_scaled_dot_product_attention", *PROCESSOR_NAMES]
    assert lookout.F is torch.nn.functional and lookout.importlib.metadata is importlib.metadata
    assert lookout.diffusers is diffusers and lookout.Attention is theirs.Attention
    assert lookout.diffusers_0310_v == version.parse("0.31.0")
    assert lookout.diffusers_version == version.parse(importlib.metadata.version("diffusers"))
    for name in ["triton_apply_rope", "triton_apply_rotary_emb", "triton_fp8_fused_attention_fwd",
                 "triton_fused_attention_fwd"]:
        assert getattr(lookout, name) is getattr(functional, name)
    assert lookout.force_torch_flash_attention is kernel_utils.force_torch_flash_attention
    assert lookout.__doc__ is None and not hasattr(lookout, "__all__")


@pytest.mark.parametrize("name", PROCESSOR_NAMES)
def test_processor_classes(name):
    cls = getattr(lookout, name)
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("quorvel.nn.lookout", name, DOC)
    assert [member for member in vars(cls) if not member.startswith("__") or member in ("__init__", "__call__")] \
        == ["__init__", "__call__"]
    assert cls.__call__.__qualname__ == f"{name}.__call__"
    assert inspect.signature(cls.__init__) == inspect.signature(lambda self: None)


def parameters(function):
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


@pytest.mark.parametrize("name", PROCESSOR_NAMES)
def test_call_signatures_show_their_real_parameters(name):
    """diffusers' Attention passes a processor only the keywords that its signature shows."""
    ours, reference = getattr(lookout, name)().__call__, getattr(theirs, name)().__call__
    assert parameters(ours) == parameters(reference)
    annotations = dict(FLUX_ANNOTATIONS)
    if name == "JointAttnProcessor2_0":
        del annotations["image_rotary_emb"]
    assert getattr(lookout, name).__call__.__annotations__ == annotations


class NoAttention:
    def __getattr__(self, name):
        raise RuntimeError("no attribute lookups here")


@pytest.mark.parametrize("stand_in", [types.SimpleNamespace(), NoAttention()], ids=["absent", "failing lookup"])
@pytest.mark.parametrize("name, prefix", [("FluxAttnProcessor2_0", "FluxAttnProcessor2_0"),
                                          ("FusedFluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0"),
                                          ("JointAttnProcessor2_0", "AttnProcessor2_0")])
def test_constructors_refuse_a_pytorch_without_sdpa(monkeypatch, stand_in, name, prefix):
    monkeypatch.setattr(lookout, "F", stand_in)
    with pytest.raises(ImportError, match=exact(
            f"{prefix} requires PyTorch 2.0, to use it, please upgrade PyTorch to 2.0.")) as excinfo:
        getattr(lookout, name)()
    assert (f"quorvel.nn.lookout.{name}.__init__", "src/quorvel/nn/lookout") in traceback_entries(excinfo)


@pytest.mark.parametrize("name, args, message", [
    ("FluxAttnProcessor2_0", (1,), "__call__() takes at least 3 positional arguments (2 given)"),
    ("FusedFluxAttnProcessor2_0", (1, 2, 3, 4, 5, 6), "__call__() takes at most 6 positional arguments (7 given)"),
    ("JointAttnProcessor2_0", (), "__call__() takes at least 3 positional arguments (1 given)"),
])
def test_call_argument_errors(name, args, message):
    with pytest.raises(TypeError, match=exact(message)):
        getattr(lookout, name)()(*args)


def test_constructor_and_repeated_keyword_errors():
    with pytest.raises(TypeError, match=exact("__init__() takes exactly 1 positional argument (2 given)")):
        lookout.FluxAttnProcessor2_0(1)
    with pytest.raises(TypeError, match=exact("__call__() got multiple values for keyword argument 'attn'")):
        lookout.JointAttnProcessor2_0()(1, 2, attn=3)


# Unpacking errors

def test_flux_batch_size_needs_three_dimensions():
    attn = flux_attention(2, 16, double_stream=False)
    processor = lookout.FluxAttnProcessor2_0()
    with pytest.raises(ValueError, match=exact("too many values to unpack (expected 3)")) as excinfo:
        processor(attn, torch.randn(1, 1, 4, 32))
    assert ("quorvel.nn.lookout.FluxAttnProcessor2_0.__call__", "src/quorvel/nn/lookout") in \
        traceback_entries(excinfo)
    with pytest.raises(ValueError, match=exact("need more than 2 values to unpack")):
        processor(attn, torch.randn(4, 32))


def test_fused_width_not_a_multiple_of_three():
    attn = flux_attention(2, 16, double_stream=False)
    attn.fuse_projections()
    attn.to_qkv = torch.nn.Linear(32, 97)
    with pytest.raises(ValueError, match=exact("too many values to unpack (expected 3)")):
        lookout.FusedFluxAttnProcessor2_0()(attn, torch.randn(1, 4, 32))


def test_rotary_result_must_be_a_pair(monkeypatch):
    monkeypatch.setattr(lookout, "triton_apply_rotary_emb", lambda q, k, table: (q, k, table))
    attn = flux_attention(2, 16, double_stream=False)
    with pytest.raises(ValueError, match=exact("too many values to unpack (expected 2)")):
        lookout.FluxAttnProcessor2_0()(attn, torch.randn(1, 4, 32), image_rotary_emb="table")


# What each processor reads of the module, in order

class Reads:
    """Passes attribute reads on to a module and records their names (the head count left out)."""

    def __init__(self, attn):
        object.__setattr__(self, "attn", attn)
        object.__setattr__(self, "log", [])

    def __getattr__(self, name):
        if name != "heads":
            self.log.append(name)
        return getattr(self.attn, name)


SAMPLE_QKV = ["to_q", "to_k", "to_v", "norm_q", "norm_k"]
CONTEXT_QKV = ["add_q_proj", "add_k_proj", "add_v_proj", "norm_added_q", "norm_added_k"]
FUSED_QKV = ["to_qkv", "norm_q", "norm_k"]
FUSED_CONTEXT_QKV = ["to_added_qkv", "norm_added_q", "norm_added_k"]
TO_OUT = ["to_out", "to_out"]


def fused_flux(double_stream):
    attn = flux_attention(2, 16, double_stream)
    attn.fuse_projections()
    return attn


# (processor, module, with context, attributes read in order)
READS = [
    ("FluxAttnProcessor2_0", lambda: flux_attention(2, 16), True, SAMPLE_QKV + CONTEXT_QKV + TO_OUT + ["to_add_out"]),
    ("FluxAttnProcessor2_0", lambda: flux_attention(2, 16, False), False, SAMPLE_QKV),
    ("FusedFluxAttnProcessor2_0", lambda: fused_flux(True), True,
     FUSED_QKV + FUSED_CONTEXT_QKV + TO_OUT + ["to_add_out"]),
    ("FusedFluxAttnProcessor2_0", lambda: fused_flux(False), False, FUSED_QKV),
    ("JointAttnProcessor2_0", lambda: joint_attention(2, 16), True,
     SAMPLE_QKV + CONTEXT_QKV + ["context_pre_only", "to_add_out"] + TO_OUT),
    ("JointAttnProcessor2_0", lambda: joint_attention(2, 16, context_pre_only=True), True,
     SAMPLE_QKV + CONTEXT_QKV + ["context_pre_only"] + TO_OUT),
    ("JointAttnProcessor2_0", lambda: joint_attention(2, 16, with_context=False), False, SAMPLE_QKV + TO_OUT),
]


@pytest.mark.parametrize("name, make, with_context, expected", READS)
def test_module_attributes_read_in_order(name, make, with_context, expected):
    attn = Reads(make())
    context = {"encoder_hidden_states": torch.randn(2, 3, 32)} if with_context else {}
    with torch.no_grad():
        getattr(lookout, name)()(attn, torch.randn(2, 5, 32), **context)
    assert attn.log == expected


def test_joint_context_pre_only_none_counts_as_false():
    attn = Reads(joint_attention(2, 16))
    attn.attn.context_pre_only = None
    with torch.no_grad():
        lookout.JointAttnProcessor2_0()(attn, torch.randn(1, 5, 32), torch.randn(1, 3, 32))
    assert "to_add_out" in attn.log


@pytest.mark.parametrize("ours, reference, make", [
    (lookout.FluxAttnProcessor2_0, theirs.FluxAttnProcessor2_0, lambda: flux_attention(2, 16)),
    (lookout.FusedFluxAttnProcessor2_0, theirs.FusedFluxAttnProcessor2_0, lambda: fused_flux(True)),
    (lookout.JointAttnProcessor2_0, theirs.JointAttnProcessor2_0, lambda: joint_attention(2, 16)),
])
def test_each_norm_applies_on_its_own(ours, reference, make):
    attn = make()
    attn.norm_q = None
    attn.norm_added_k = None
    dtype = torch.float16
    kwargs = {"encoder_hidden_states": states(2, 3, 32, dtype)}
    if ours is not lookout.JointAttnProcessor2_0:
        kwargs["image_rotary_emb"] = cos_sin_table(flux_ids(3, 5), 16)
    compare_with_diffusers(attn, ours(), reference(), dtype, states(2, 5, 32, dtype), **kwargs)


# The rotary operator follows the installed diffusers version

@pytest.mark.parametrize("installed, operator", [("0.30.3", "triton_apply_rope"),
                                                 ("0.31.0.dev0", "triton_apply_rope"),
                                                 ("0.31.0", "triton_apply_rotary_emb"),
                                                 ("0.32.1", "triton_apply_rotary_emb")])
def test_version_selects_the_rotary_operator(monkeypatch, installed, operator):
    calls = []

    def recording(name):
        def rotate(q, k, table):
            calls.append((name, table))
            return q, k
        return rotate

    for name in ["triton_apply_rope", "triton_apply_rotary_emb"]:
        monkeypatch.setattr(lookout, name, recording(name))
    monkeypatch.setattr(lookout, "diffusers_version", version.parse(installed))
    attn = flux_attention(2, 16, double_stream=False)
    lookout.FluxAttnProcessor2_0()(attn, torch.randn(1, 4, 32), image_rotary_emb="table")
    assert calls == [(operator, "table")]


OLD_DIFFUSERS = """
    import importlib.metadata
    import sys

    installed = importlib.metadata.version
    importlib.metadata.version = lambda name: {version!r} if name == "diffusers" else installed(name)
    sys.path[:0] = {paths!r}

    import torch
    from diffusers.models.attention_processor import FluxAttnProcessor2_0 as Theirs
    from nn.lookout.reference import (DTYPES, as_float32, assert_like_reference, cos_sin_table, flux_attention,
                                      flux_ids, run, states)
    from nn.functional.attention_reference import rope_table_0_30
    from quorvel.nn import lookout

    assert str(lookout.diffusers_version) == {version!r}
    rotary_emb_calls = []
    lookout.triton_apply_rotary_emb = lambda *args: rotary_emb_calls.append(args)

    torch.manual_seed(0)
    context, image, heads, head_dim = 5, 12, 2, 16
    ids = flux_ids(context, image)
    # One position table in both forms: 2x2 rotation matrices for the older diffusers,
    # (cos, sin) for diffusers' own processor as the reference.
    matrices, cos_sin = rope_table_0_30(ids[None], [4, 6, 6]), cos_sin_table(ids, head_dim)
    attn = flux_attention(heads, head_dim)
    for dtype in DTYPES:
        for batch in (1, 2):
            image_states = states(batch, image, heads * head_dim, dtype)
            context_states = states(batch, context, heads * head_dim, dtype)
            ours = run(attn, lookout.FluxAttnProcessor2_0(), dtype, image_states,
                       encoder_hidden_states=context_states, image_rotary_emb=matrices)
            reference_16 = run(attn, Theirs(), dtype, image_states, encoder_hidden_states=context_states,
                               image_rotary_emb=cos_sin)
            reference_32 = run(attn, Theirs(), torch.float32, image_states.float(),
                               encoder_hidden_states=context_states.float(), image_rotary_emb=cos_sin)
            assert_like_reference(ours, reference_16, reference_32)
    assert rotary_emb_calls == []
    print("ok")
"""


@pytest.mark.parametrize("installed", ["0.30.3", "0.31.0.dev0"])
def test_diffusers_before_0_31_rotates_with_rotation_matrices(installed):
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    code = textwrap.dedent(OLD_DIFFUSERS.format(version=installed, paths=[tests] + sys.path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                            env=dict(os.environ, TRITON_INTERPRET="1"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
