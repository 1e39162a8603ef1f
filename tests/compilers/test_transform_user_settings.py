"""transform_model on small diffusers Flux and SD3.5 transformers that carry what users set on them before
transforming: their own attention processors, pre-hooks that read and edit keyword arguments, FP8 layers that a
dtype cast turned 16-bit, and torchao's quantized weights. The transformed model computes what the model computes,
batch of two, or raises what it raises."""

import copy

import pytest
import torch
from diffusers.models.attention_processor import FluxAttnProcessor2_0, JointAttnProcessor2_0

from quorvel.compilers.custom_transform import transform_model
from quorvel.nn import lookout
from quorvel.quantization.ingot import Fp8QuantLinear
from quorvel.utils import checks

from .test_transform_attached import (DTYPES, Reference, changed, changed_output, model_and_inputs, module_at,
                                     relative_error)
from .test_transform_models import MODELS, inputs_in, run


class ChangedFluxAttention(FluxAttnProcessor2_0):
    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        output = super().__call__(attn, hidden_states, encoder_hidden_states, attention_mask, image_rotary_emb)
        return changed_output(self, (), output)


class ChangedJointAttention(JointAttnProcessor2_0):
    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, *args, **kwargs):
        output = super().__call__(attn, hidden_states, encoder_hidden_states, attention_mask, *args, **kwargs)
        return changed_output(self, (), output)


USER_PROCESSORS = {"flux": ChangedFluxAttention, "sd35": ChangedJointAttention}


@pytest.mark.parametrize("name", list(MODELS))
def test_a_users_attention_processor_set_before_the_transform_is_kept(name):
    model, inputs = model_and_inputs(name)
    dtype = DTYPES[name]
    plain = Reference(model, inputs, dtype)
    model.set_attn_processor(USER_PROCESSORS[name]())
    transformed = transform_model(copy.deepcopy(model))

    assert all(type(processor) is USER_PROCESSORS[name] for processor in transformed.attn_processors.values())
    user = Reference(model, inputs, dtype)
    user.assert_matches(run(transformed, inputs_in(inputs, dtype)))
    user.assert_far_from(plain)


def test_diffusers_fused_processors_are_still_replaced():
    model, inputs = model_and_inputs("flux")
    model.fuse_qkv_projections()
    transformed = transform_model(copy.deepcopy(model))
    blocks = [*transformed.transformer_blocks, *transformed.single_transformer_blocks]
    assert all(type(block.attn.processor) is lookout.FusedFluxAttnProcessor2_0 for block in blocks)
    Reference(model, inputs, torch.bfloat16).assert_matches(run(transformed, inputs_in(inputs, torch.bfloat16)))


# ---------------------------------------------------------------------------
# Pre-hooks that read keyword arguments


def edited_keyword(name):
    def hook(module, args, kwargs):
        return args, {**kwargs, name: changed(kwargs[name])}
    return hook


# (model, module, the keyword its caller passes and the hook edits)
KEYWORD_HOOKS = [
    ("flux", "transformer_blocks.0", "temb"),
    ("flux", "single_transformer_blocks.0", "temb"),
    ("flux", "transformer_blocks.0.norm1", "emb"),
    ("flux", "single_transformer_blocks.0.norm", "emb"),
    ("sd35", "transformer_blocks.0", "temb"),
    ("sd35", "transformer_blocks.0.norm1", "emb"),
    ("sd35", "transformer_blocks.0.norm1_context", "emb"),
]


@pytest.mark.parametrize("name, path, keyword", KEYWORD_HOOKS, ids=[f"{n}-{p}" for n, p, _ in KEYWORD_HOOKS])
def test_a_pre_hook_that_edits_a_keyword_argument_applies(name, path, keyword):
    model, inputs = model_and_inputs(name)
    dtype = DTYPES[name]
    plain = Reference(model, inputs, dtype)
    module_at(model, path).register_forward_pre_hook(edited_keyword(keyword), with_kwargs=True)
    transformed = transform_model(copy.deepcopy(model))

    hooked = Reference(model, inputs, dtype)
    hooked.assert_matches(run(transformed, inputs_in(inputs, dtype)))
    hooked.assert_far_from(plain)


def call_forms(model, paths):
    """Pre-hooks on `paths` that record the form of each call: how many positional arguments, which keywords."""
    forms = []

    def recorder(path):
        def hook(module, args, kwargs):
            forms.append((path, len(args), sorted(kwargs)))
        return hook

    for path in paths:
        module_at(model, path).register_forward_pre_hook(recorder(path), with_kwargs=True)
    return forms


# The blocks, which diffusers calls with keywords, and, with the blocks left fused, what the fused blocks call.
CALLED = {
    "flux blocks": ("flux", ["transformer_blocks.0", "single_transformer_blocks.0"]),
    "flux sub-layers": ("flux", [
        *(f"transformer_blocks.0.{layer}" for layer in
          ["norm1", "norm1_context", "attn", "norm2", "ff", "norm2_context", "ff_context"]),
        *(f"single_transformer_blocks.0.{layer}" for layer in ["norm", "proj_mlp", "act_mlp", "attn", "proj_out"]),
        "norm_out", "norm_out.linear", "time_text_embed.timestep_embedder"]),
    "sd35 blocks": ("sd35", ["transformer_blocks.0", "transformer_blocks.1"]),
    "sd35 sub-layers": ("sd35", [
        *(f"transformer_blocks.{block}.{layer}" for block in (0, 1)
          for layer in ["norm1", "norm1_context", "attn", "norm2", "ff"]),
        "transformer_blocks.0.attn2", "transformer_blocks.0.ff_context", "transformer_blocks.0.attn.norm_q",
        "norm_out", "time_text_embed.timestep_embedder"]),
}


@pytest.mark.parametrize("case", list(CALLED))
def test_hooked_modules_are_called_in_the_form_their_caller_used(case):
    name, paths = CALLED[case]
    model, inputs = model_and_inputs(name)
    transformed = copy.deepcopy(model)
    expected, got = call_forms(model, paths), call_forms(transformed, paths)
    transform_model(transformed)
    run(model, inputs_in(inputs, DTYPES[name]))
    run(transformed, inputs_in(inputs, DTYPES[name]))
    assert got == expected


# ---------------------------------------------------------------------------
# Weights the fused kernels cannot read as they are


@pytest.fixture
def fp8_device(monkeypatch):
    monkeypatch.setattr(checks, "cuda_capability_compare", lambda *args: True)


FP8_LAYERS = {
    "flux": ["transformer_blocks.0.ff.net.0.proj", "transformer_blocks.0.ff.net.2", "transformer_blocks.0.norm1.linear",
             "transformer_blocks.0.attn.to_q", "single_transformer_blocks.0.proj_mlp"],
    "sd35": ["transformer_blocks.0.ff.net.0.proj", "transformer_blocks.0.ff.net.2", "transformer_blocks.0.norm1.linear",
             "transformer_blocks.1.attn.to_q", "norm_out.linear"],
}


def cast_fp8_model(name, weight_per_tensor):
    """The model with FP8 layers at FP8_LAYERS, then cast to its 16-bit dtype as `pipe.to(dtype)` casts it."""
    model, inputs = model_and_inputs(name)
    for path in FP8_LAYERS[name]:
        parent, _, child = path.rpartition(".")
        owner = module_at(model, parent)
        owner._modules[child] = Fp8QuantLinear.from_linear(
            getattr(owner, child), act_per_tensor=weight_per_tensor, weight_per_tensor=weight_per_tensor)
    cast = model.to(DTYPES[name])
    assert module_at(cast, FP8_LAYERS[name][0]).weight.dtype == DTYPES[name]
    return cast, inputs_in(inputs, DTYPES[name])


@pytest.mark.parametrize("name", list(MODELS))
def test_fp8_layers_cast_to_16_bit_compute_what_the_model_computes(fp8_device, name):
    model, inputs = model_and_inputs(name)
    tolerance = Reference(model, inputs, DTYPES[name]).tolerance
    cast, typed_inputs = cast_fp8_model(name, weight_per_tensor=False)
    transformed = transform_model(copy.deepcopy(cast))
    expected = run(cast, typed_inputs).double()
    assert relative_error(run(transformed, typed_inputs), expected) <= tolerance


@pytest.mark.parametrize("name", list(MODELS))
def test_fp8_layers_cast_to_16_bit_raise_what_the_model_raises(fp8_device, name):
    cast, typed_inputs = cast_fp8_model(name, weight_per_tensor=True)
    transformed = transform_model(copy.deepcopy(cast))
    with pytest.raises(Exception) as expected:
        run(cast, typed_inputs)
    with pytest.raises(type(expected.value)) as got:
        run(transformed, typed_inputs)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("name", list(MODELS))
def test_a_torchao_quantized_model_computes_what_it_computes_untransformed(name):
    from torchao.quantization import Int8WeightOnlyConfig, quantize_

    model, inputs = model_and_inputs(name)
    dtype = DTYPES[name]
    plain = Reference(model, inputs, dtype)
    quantize_(model, Int8WeightOnlyConfig())
    transformed = transform_model(copy.deepcopy(model))

    typed_inputs = inputs_in(inputs, dtype)
    expected = run(model, typed_inputs).double()
    assert relative_error(run(transformed, typed_inputs), expected) <= plain.tolerance
