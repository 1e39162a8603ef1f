"""FluxTransformerBlock and FluxSingleTransformerBlock against the library
blocks: with and without fused projections, alone and with every sub-layer
replaced, batch 1 and 2 with a different conditioning row per entry."""

import copy

import pytest
import torch
from diffusers.models.attention_processor import FluxAttnProcessor2_0 as LibraryProcessor
from diffusers.models.attention_processor import FusedFluxAttnProcessor2_0 as LibraryFusedProcessor
from diffusers.models.embeddings import FluxPosEmbed
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as LibrarySingleBlock
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as LibraryBlock

from quorvel.nn import modules

from .helpers import DTYPES, compare, relative_error, seeded, transform
from .reference.host_layers import LoraCarryingLinear

D, HEADS, HEAD_DIM = 64, 2, 32
L, S = 8, 4  # image and context tokens


def rotary(tokens):
    ids = torch.stack([torch.zeros(tokens), torch.arange(tokens) // 4, torch.arange(tokens) % 4], dim=1).float()
    return FluxPosEmbed(theta=10000, axes_dim=[8, 12, 12])(ids)


def library_block(single, fused):
    block = (LibrarySingleBlock(D, HEADS, HEAD_DIM) if single else LibraryBlock(D, HEADS, HEAD_DIM))
    seeded(block, scale=0.1)
    if fused:
        block.attn.fuse_projections()
        block.attn.set_processor(LibraryFusedProcessor())
    return block


def block_inputs(single, batch, conditioning_batch=None):
    temb = torch.randn(conditioning_batch or batch, D)
    if single:
        return [torch.randn(batch, S + L, D), temb, rotary(S + L)]
    return [torch.randn(batch, L, D), torch.randn(batch, S, D), temb, rotary(S + L)]


REPLACEMENTS = {
    "block": lambda block: getattr(modules, type(block).__name__)(block),
    "transformed": transform,
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("fused", [False, True])
@pytest.mark.parametrize("replaced", ["block", "transformed"])
@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
def test_matches_the_library_block(dtype, batch, fused, replaced, single):
    block = library_block(single, fused)
    result = compare(block, REPLACEMENTS[replaced], block_inputs(single, batch), dtype)
    if not single:
        context, image = result
        assert context.shape == (batch, S, D) and image.shape == (batch, L, D)


@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
def test_one_conditioning_row_serves_every_batch_entry(single):
    block = library_block(single, fused=False)
    compare(block, transform, block_inputs(single, batch=2, conditioning_batch=1), torch.bfloat16)


@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
def test_batch_entries_are_independent(single):
    block = REPLACEMENTS["block"](library_block(single, fused=False).to(torch.bfloat16))
    inputs = [value.to(torch.bfloat16) if isinstance(value, torch.Tensor) else value
              for value in block_inputs(single, batch=2)]
    rope = inputs[-1]
    together = block(*inputs[:-1], rope)
    for entry in range(2):
        alone = block(*[value[entry:entry + 1] for value in inputs[:-1]], rope)
        for part_together, part_alone in zip(together if not single else [together],
                                             alone if not single else [alone]):
            # Alone, the rows may be tiled differently: equal up to a rounding or two.
            assert relative_error(part_alone, part_together[entry:entry + 1]) <= 2 * torch.finfo(torch.bfloat16).eps


@pytest.mark.parametrize("fused, processor", [(False, "FluxAttnProcessor2_0"), (True, "FusedFluxAttnProcessor2_0")])
@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
def test_the_processor_follows_fused_projections(fused, processor, single):
    block = library_block(single, fused)
    replacement = REPLACEMENTS["block"](block)
    assert type(block.attn.processor) is getattr(modules, processor)
    assert replacement.attn is block.attn


@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
def test_a_processor_of_the_users_is_kept(single):
    class UserProcessor(LibraryProcessor):
        pass

    block = library_block(single, fused=False)
    processor = UserProcessor()
    block.attn.set_processor(processor)
    REPLACEMENTS["block"](block)
    assert block.attn.processor is processor


class Constant(torch.nn.Module):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def forward(self, x):
        return torch.full_like(x, self.value)


@pytest.mark.parametrize("dtype, clipped", [(torch.float16, True), (torch.bfloat16, False)])
def test_double_block_clips_only_the_float16_context_stream(dtype, clipped):
    block = library_block(single=False, fused=False).to(dtype)
    block.ff = Constant(float("inf"))
    block.ff_context = Constant(float("inf"))
    inputs = [value.to(dtype) if isinstance(value, torch.Tensor) else value for value in block_inputs(False, 2)]
    context, image = modules.FluxTransformerBlock(block)(*inputs)
    assert image.isinf().any()
    if clipped:
        assert context.isfinite().all() and context.abs().max() == 65504
    else:
        assert context.isinf().any()


@pytest.mark.parametrize("dtype, clipped", [(torch.float16, True), (torch.bfloat16, False)])
def test_single_block_clips_its_float16_output(monkeypatch, dtype, clipped):
    values = torch.tensor([float("inf"), -float("inf"), 70000.0, float("nan"), 1.0])
    monkeypatch.setattr(modules, "fuse_linear_mul_residual",
                        lambda x, *args: values.to(x.dtype).repeat(x.shape[0], x.shape[1], 1))
    block = library_block(single=True, fused=False).to(dtype)
    inputs = [value.to(dtype) if isinstance(value, torch.Tensor) else value for value in block_inputs(True, 1)]
    result = modules.FluxSingleTransformerBlock(block)(*inputs)[0, 0]
    if clipped:
        assert result[:3].tolist() == [65504, -65504, 65504] and result[3].isnan() and result[4] == 1
    else:
        assert result[:2].isinf().all()


def test_joint_attention_kwargs_are_passed_after_the_blocks_own():
    calls = []

    class Attention(torch.nn.Module):
        fused_projections = False
        processor = None

        def set_processor(self, processor):
            pass

        def forward(self, **kwargs):
            calls.append(kwargs)
            return kwargs["hidden_states"], kwargs["encoder_hidden_states"]

    block = library_block(single=False, fused=False)
    block.attn = Attention()
    replacement = modules.FluxTransformerBlock(block)
    inputs = block_inputs(False, 1)
    for extra in (None, {}, {"scale": 0.5}):
        replacement(*inputs, joint_attention_kwargs=extra)
    assert [list(kwargs) for kwargs in calls] == [
        ["hidden_states", "encoder_hidden_states", "image_rotary_emb"]] * 2 + [
        ["hidden_states", "encoder_hidden_states", "image_rotary_emb", "scale"]]
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'image_rotary_emb'"):
        replacement(*inputs, joint_attention_kwargs={"image_rotary_emb": None})


def test_the_input_is_the_residual_and_is_not_modified():
    block = library_block(single=True, fused=False).to(torch.float16)
    inputs = [value.to(torch.float16) if isinstance(value, torch.Tensor) else value
              for value in block_inputs(True, 2)]
    before = inputs[0].clone()
    modules.FluxSingleTransformerBlock(block)(*inputs)
    assert torch.equal(inputs[0], before)


@pytest.mark.parametrize("norm", ["layer_norm", "replaced", "rms"])
def test_double_block_feed_forward_norms(monkeypatch, norm):
    """A layer norm (library or replaced) is fused without being called;
    another norm is called and combined by the formula."""
    block = library_block(single=False, fused=False)
    if norm == "replaced":
        block.norm2 = modules.LayerNorm(block.norm2)
        block.norm2_context = modules.LayerNorm(block.norm2_context)
    elif norm == "rms":
        block.norm2 = torch.nn.RMSNorm(D, eps=1e-6)
        block.norm2_context = torch.nn.RMSNorm(D, eps=1e-6)
    compare(block, REPLACEMENTS["block"], block_inputs(False, 2), torch.bfloat16)
    calls, watched = [], {id(block.norm2), id(block.norm2_context)}
    norm_forward = type(block.norm2).forward

    def counted(self, *args):
        if id(self) in watched:
            calls.append("called")
        return norm_forward(self, *args)

    monkeypatch.setattr(type(block.norm2), "forward", counted)
    REPLACEMENTS["block"](block)(*block_inputs(False, 2))
    assert len(calls) == (2 if norm == "rms" else 0)


# Inputs the library blocks take beyond the usual ones: the same result, or the library's refusal.
def text_of_one_entry(inputs):
    image, text, temb, rope = inputs
    return [image, text[:1], temb, rope]


def non_contiguous_stream(inputs):
    return [inputs[0].transpose(1, 2).contiguous().transpose(1, 2)] + inputs[1:]


UNUSUAL_INPUTS = {
    "double, text batch 1 beside image batch 2": (False, text_of_one_entry),
    "double, non-contiguous image stream": (False, non_contiguous_stream),
    "single, non-contiguous stream": (True, non_contiguous_stream),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("single, change", UNUSUAL_INPUTS.values(), ids=UNUSUAL_INPUTS.keys())
def test_unusual_inputs_match_the_library_block(dtype, single, change):
    block = library_block(single, fused=False)
    inputs = change(block_inputs(single, batch=2))
    assert not inputs[0].is_contiguous() or change is text_of_one_entry
    compare(block, transform, inputs, dtype)


def test_conditioning_batch_the_stream_cannot_take_is_refused():
    """The library's modulated norm cannot broadcast a stream of 2 against a conditioning of 4; nor can the fused one."""
    block = library_block(single=True, fused=False)
    inputs = block_inputs(single=True, batch=2, conditioning_batch=4)
    with pytest.raises(RuntimeError):
        block.norm(inputs[0], emb=inputs[1])
    with pytest.raises(RuntimeError, match=r"input of shape \(2, 12, 64\) and scale of shape \(4, 1, 64\) do not "
                                           r"broadcast: batch 2 against 4"):
        modules.AdaLayerNormZeroSingle(block.norm)(inputs[0], emb=inputs[1])


def with_lora_carrying(block, path):
    """`block` with the linear layer at `path` inside a LoRA-carrying layer whose term is as large as its output."""
    parent_name, _, name = path.rpartition(".")
    parent = block.get_submodule(parent_name)
    carrying = LoraCarryingLinear(getattr(parent, name))
    torch.nn.init.normal_(carrying.lora_up.weight, 0.0, 0.5)
    setattr(parent, name, carrying)
    return block


def wrapped_lora(block):
    """`block` transformed, its LoRA-carrying layers wrapped in LoraLinear first."""
    for name, module in list(block.named_modules()):
        if isinstance(module, LoraCarryingLinear):
            parent_name, _, child = name.rpartition(".")
            setattr(block.get_submodule(parent_name), child, modules.LoraLinear(module))
    return transform(block)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("single, path", [(True, "proj_mlp"), (True, "proj_out"), (False, "ff.net.0.proj")])
def test_a_lora_linear_around_a_projection_adds_its_term(dtype, single, path):
    plain = library_block(single, fused=False)
    block = with_lora_carrying(copy.deepcopy(plain), path)
    inputs = block_inputs(single, 2)
    with torch.no_grad():  # the LoRA-carrying layer keeps its inputs, which copies must not see in a graph
        result = compare(block, wrapped_lora, inputs, dtype)
        without = plain(*inputs)
    # The term moves the result far beyond the rounding that compare allows.
    pairs = zip(result, without) if isinstance(result, tuple) else [(result, without)]
    assert max(relative_error(got.float(), unadapted) for got, unadapted in pairs) > 0.1
