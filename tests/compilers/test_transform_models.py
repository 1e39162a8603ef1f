"""transform_model on small diffusers Flux and SD3.5 transformers: every
mapped module replaced, the same outputs, a second transform and the state
dictionary."""

import copy

import pytest
import torch
from diffusers import FluxTransformer2DModel, SD3Transformer2DModel

import quorvel.compilers.hookup as hookup
from quorvel.compilers.custom_transform import transform_model
from quorvel.nn import lookout

CLASS_MAP = hookup.torch2quorvel_class_map
DTYPES = [torch.float16, torch.bfloat16]


def flux_model(seed):
    torch.manual_seed(seed)
    return FluxTransformer2DModel(
        patch_size=1, in_channels=8, num_layers=1, num_single_layers=1, attention_head_dim=16, num_attention_heads=2,
        joint_attention_dim=24, pooled_projection_dim=16, guidance_embeds=True, axes_dims_rope=(4, 6, 6))


def flux_inputs(batch, seed):
    generator = torch.Generator().manual_seed(seed)
    rows, cols = torch.meshgrid(torch.arange(4.0), torch.arange(4.0), indexing="ij")
    image_ids = torch.stack([torch.zeros(16), rows.flatten(), cols.flatten()], dim=-1)
    return dict(
        hidden_states=torch.randn(batch, 16, 8, generator=generator),
        encoder_hidden_states=torch.randn(batch, 8, 24, generator=generator),
        pooled_projections=torch.randn(batch, 16, generator=generator),
        timestep=torch.rand(batch, generator=generator),
        guidance=torch.rand(batch, generator=generator) * 5,
        img_ids=image_ids, txt_ids=torch.zeros(8, 3))


def sd35_model(seed):
    # Layer 0 has dual attention; layer 1, the last, is context-pre-only.
    torch.manual_seed(seed)
    return SD3Transformer2DModel(
        sample_size=8, patch_size=2, in_channels=4, num_layers=2, attention_head_dim=16, num_attention_heads=2,
        joint_attention_dim=24, caption_projection_dim=32, pooled_projection_dim=16, out_channels=4,
        pos_embed_max_size=8, dual_attention_layers=(0,), qk_norm="rms_norm")


def sd35_inputs(batch, seed):
    generator = torch.Generator().manual_seed(seed)
    return dict(
        hidden_states=torch.randn(batch, 4, 8, 8, generator=generator),
        encoder_hidden_states=torch.randn(batch, 8, 24, generator=generator),
        pooled_projections=torch.randn(batch, 16, generator=generator),
        timestep=torch.rand(batch, generator=generator) * 1000)


MODELS = {"flux": (flux_model, flux_inputs), "sd35": (sd35_model, sd35_inputs)}
# Positions and timesteps stay in float32, as the pipelines pass them.
FLOAT32_INPUTS = {"img_ids", "txt_ids", "timestep", "guidance"}


def inputs_in(inputs, dtype):
    return {name: value if name in FLOAT32_INPUTS else value.to(dtype) for name, value in inputs.items()}


@torch.no_grad()
def run(model, inputs):
    return model(**inputs, return_dict=False)[0]


def mapped_modules(model):
    """The distinct modules of `model` whose exact class is a key of the map."""
    return {id(m): m for m in model.modules() if type(m) in CLASS_MAP}


def walk(module, seen=None):
    """(parent, child name, child) for every registered child, each parent once."""
    seen = set() if seen is None else seen
    if id(module) in seen:
        return
    seen.add(id(module))
    for name, child in module.named_children():
        yield module, name, child
        yield from walk(child, seen)


@pytest.fixture(scope="module", params=[(name, dtype) for name in MODELS for dtype in DTYPES],
                ids=lambda p: f"{p[0]}-{str(p[1])[6:]}")
def models(request):
    """(name, dtype, original, transformed copy, the original's mapped modules)."""
    name, dtype = request.param
    original = MODELS[name][0](seed=0).to(dtype).eval()
    transformed = copy.deepcopy(original)
    before = mapped_modules(transformed)
    assert transform_model(transformed) is transformed
    return name, dtype, original, transformed, before


def test_every_mapped_module_is_replaced_by_its_replacement(models):
    name, dtype, original, transformed, before = models
    wrapped = {}
    for parent, child_name, child in walk(transformed):
        if type(child) in CLASS_MAP:
            # A mapped module now hangs only under its replacement.
            assert type(parent) is CLASS_MAP[type(child)] and child_name == "quorvel_wrapper_model"
            wrapped[id(child)] = child
    assert wrapped.keys() == before.keys()
    assert {type(m) for m in before.values()} == {
        "flux": {k for k in CLASS_MAP if k.__name__ not in {
            "Fp8QuantLinear", "JointTransformerBlock", "SD35AdaLayerNormZeroX"}},
        "sd35": {k for k in CLASS_MAP if k.__name__ not in {
            "Fp8QuantLinear", "FluxTransformerBlock", "FluxSingleTransformerBlock", "AdaLayerNormZeroSingle"}},
    }[name]


def test_block_attention_gets_quorvel_processors(models):
    name, dtype, original, transformed, before = models
    blocks = [*transformed.transformer_blocks, *getattr(transformed, "single_transformer_blocks", [])]
    for block in blocks:
        assert type(block.attn.processor).__module__ == lookout.__name__
        # The second self-attention of an SD3.5 block keeps its processor.
        if getattr(block, "attn2", None) is not None:
            assert type(block.attn2.processor).__module__.startswith("diffusers")
    for block in original.transformer_blocks:
        assert type(block.attn.processor).__module__.startswith("diffusers")


@pytest.mark.parametrize("batch", [1, 2])
def test_outputs_match_the_original(models, batch):
    name, dtype, original, transformed, before = models
    inputs = MODELS[name][1](batch, seed=batch)
    reference = run(copy.deepcopy(original).float(), inputs_in(inputs, torch.float32)).double()
    library = run(original, inputs_in(inputs, dtype)).double()
    got = run(transformed, inputs_in(inputs, dtype))
    assert got.dtype == dtype and got.shape == reference.shape
    # The library's own 16-bit error sets the scale; fused kernels round at
    # other points, so allow twice that.
    library_error = (library - reference).abs().max().item()
    error = (got.double() - reference).abs().max().item()
    assert error <= 2 * library_error, (error, library_error)
    if batch == 2:
        assert not torch.allclose(got[0], got[1])


def one_latent_two_conditionings(name, inputs):
    """The latent of batch 1 under both entries' conditioning (text, pooled projection, timestep)."""
    return dict(inputs, hidden_states=inputs["hidden_states"][:1])


def chunked_feed_forwards(name, model):
    """The SD3.5 model's feed-forwards chunked along the tokens, as enable_forward_chunking sets them."""
    model.enable_forward_chunking(2, dim=1)


# What the original model takes, the transformed one takes with the same result.
UNUSUAL_CALLS = {
    "batch-1 latent, batch-2 conditioning": (MODELS, one_latent_two_conditionings, None),
    "forward chunking": ({"sd35": MODELS["sd35"]}, None, chunked_feed_forwards),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name, case", [(name, case) for case, (models, _, _) in UNUSUAL_CALLS.items()
                                        for name in models])
def test_unusual_calls_match_the_original(name, case, dtype):
    _, change_inputs, prepare = UNUSUAL_CALLS[case]
    original = MODELS[name][0](seed=0).to(dtype).eval()
    if prepare:
        prepare(name, original)
    transformed = transform_model(copy.deepcopy(original))
    inputs = MODELS[name][1](2, seed=3)
    if change_inputs:
        inputs = change_inputs(name, inputs)
    reference = run(copy.deepcopy(original).float(), inputs_in(inputs, torch.float32)).double()
    library = run(original, inputs_in(inputs, dtype)).double()
    got = run(transformed, inputs_in(inputs, dtype))
    assert got.shape == reference.shape and reference.shape[0] == 2
    library_error = (library - reference).abs().max().item()
    error = (got.double() - reference).abs().max().item()
    assert error <= 2 * library_error, (error, library_error)


@pytest.mark.parametrize("name", MODELS)
def test_backward_through_a_transformed_model_is_refused(name):
    transformed = transform_model(MODELS[name][0](seed=0).to(torch.bfloat16))
    inputs = inputs_in(MODELS[name][1](1, seed=0), torch.bfloat16)
    with torch.no_grad():
        expected = transformed(**inputs, return_dict=False)[0]
    out = transformed(**inputs, return_dict=False)[0]
    assert torch.equal(out, expected)  # the forward result is unchanged
    with pytest.raises(RuntimeError, match=r"has no backward: quorvel's fused operators are for inference only; "
                                           r"run the model under torch.no_grad\(\) or torch.inference_mode\(\)"):
        out.float().sum().backward()


def test_a_second_transform_changes_nothing(models):
    name, dtype, original, transformed, before = models
    modules = [(id(m), type(m)) for m in transformed.modules()]
    inputs = inputs_in(MODELS[name][1](1, seed=5), dtype)
    first = run(transformed, inputs)
    assert transform_model(transformed) is transformed
    assert [(id(m), type(m)) for m in transformed.modules()] == modules
    torch.testing.assert_close(run(transformed, inputs), first, rtol=0, atol=0)


def test_a_transformed_state_dict_loads_into_a_transformed_copy(models):
    name, dtype, original, transformed, before = models
    state = transformed.state_dict()
    assert any(".quorvel_wrapper_model." in key for key in state)
    other = transform_model(MODELS[name][0](seed=1).to(dtype).eval())
    other.load_state_dict(state, strict=True)
    assert other.state_dict().keys() == state.keys()
    inputs = inputs_in(MODELS[name][1](1, seed=6), dtype)
    torch.testing.assert_close(run(other, inputs), run(transformed, inputs), rtol=0, atol=0)
