"""JointTransformerBlock against the diffusers block it replaces, alone and over replaced sub-layers."""

import re

import diffusers.models.attention as diffusers_attention
import pytest
import torch
from diffusers.models.attention import JointTransformerBlock as SrcBlock
from diffusers.models.attention_processor import AttnProcessor2_0, FusedJointAttnProcessor2_0, JointAttnProcessor2_0
from diffusers.models.activations import GELU
from diffusers.models.normalization import AdaLayerNormContinuous, AdaLayerNormZero, RMSNorm, SD35AdaLayerNormZeroX

from quorvel.nn import lookout, modules

from .helpers import BATCHES, DTYPES, assert_all_close_to_reference, half, inputs, recorder, run, seeded

D, HEADS, HEAD_DIM, TOKENS, CONTEXT_TOKENS = 32, 2, 16, 8, 6

BLOCKS = {
    "sd3": dict(),
    "sd35-dual-attention": dict(use_dual_attention=True, qk_norm="rms_norm"),
    "sd35-last": dict(context_pre_only=True, qk_norm="rms_norm"),
}


def block(case):
    return seeded(lambda: SrcBlock(D, HEADS, HEAD_DIM, **BLOCKS[case]))


def streams(batch):
    return inputs((batch, TOKENS, D), (batch, CONTEXT_TOKENS, D), (batch, D))


def replace_sublayers(joinery, module):
    """Replaces the block's sub-layers, at every depth, as the class map does."""
    replacements = {SD35AdaLayerNormZeroX: joinery.SD35AdaLayerNormZeroX,
                    AdaLayerNormContinuous: joinery.AdaLayerNormContinuous, AdaLayerNormZero: modules.AdaLayerNormZero,
                    torch.nn.LayerNorm: modules.LayerNorm, GELU: modules.GELU, RMSNorm: modules.RMSNorm4D}
    replaced = []
    for parent in list(module.modules()):
        for name, child in list(parent.named_children()):
            replacement = replacements.get(type(child))
            if replacement is not None:
                replaced.append(replacement(child))
                setattr(parent, name, replaced[-1])
    return replaced


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("sublayers", ["library", "replaced"])
@pytest.mark.parametrize("case", list(BLOCKS))
def test_block_matches_the_library(joinery, case, sublayers, dtype, batch):
    source = block(case)
    tensors = streams(batch)
    reference_32 = run(source, tensors)
    reference_16 = run(half(source, dtype), tensors, dtype)
    library = half(source, dtype)
    replaced = replace_sublayers(joinery, library) if sublayers == "replaced" else []
    own = [module for module in replaced if any(module is child for child in library.children())]
    assert bool(own) == (sublayers == "replaced")
    ran = []
    for replacement in own:
        replacement.register_forward_hook(lambda module, args, output: ran.append(module))
    actual = run(joinery.JointTransformerBlock(library), tensors, dtype)
    # The block reaches each of its replaced sub-layers through the wrapper's fall-back.
    assert {id(module) for module in ran} == {id(module) for module in own}
    assert isinstance(actual, tuple) and len(actual) == 2
    assert (actual[0] is None) == BLOCKS[case].get("context_pre_only", False)
    assert_all_close_to_reference(actual, reference_16, reference_32)


@pytest.mark.parametrize("case", ["sd3", "sd35-last"])
def test_chunked_feed_forward_gets_each_feed_forward_in_chunks(joinery, monkeypatch, case):
    calls = []
    monkeypatch.setattr(diffusers_attention, "_chunked_feed_forward",
                        recorder(diffusers_attention._chunked_feed_forward, calls, "chunked"))
    source = block(case)
    tensors = streams(2)
    reference_32 = run(source, tensors)
    library = half(source, torch.bfloat16)
    reference_16 = run(library, tensors, torch.bfloat16)
    library.set_chunk_feed_forward(2, dim=1)
    calls.clear()
    actual = run(joinery.JointTransformerBlock(library), tensors, torch.bfloat16)
    assert_all_close_to_reference(actual, reference_16, reference_32)
    expected = [(library.ff, TOKENS)] + ([] if case == "sd35-last" else [(library.ff_context, CONTEXT_TOKENS)])
    assert [(args[0], args[1].shape[1]) for _, args, _ in calls] == expected
    assert all(args[2:] == (1, 2) and kwargs == {} for _, args, kwargs in calls)


def test_float16_streams_are_returned_unclipped(joinery):
    library = half(block("sd3"), torch.float16)
    with torch.no_grad():
        for feed_forward in (library.ff, library.ff_context):
            feed_forward.net[2].weight.mul_(1e5)
    # Clipped to ±65504, the overflowing feed-forward outputs would leave no infinity behind.
    for stream in run(joinery.JointTransformerBlock(library), streams(2), torch.float16):
        assert torch.isinf(stream).any()


class UserProcessor(JointAttnProcessor2_0):
    pass


# The processor on `attn` before construction, and whether construction replaces it with the joint processor.
PROCESSORS = [(JointAttnProcessor2_0, True), (FusedJointAttnProcessor2_0, True), (UserProcessor, False),
              (AttnProcessor2_0, False)]


@pytest.mark.parametrize("processor_class, replaced", PROCESSORS, ids=[c.__name__ for c, _ in PROCESSORS])
def test_construction_replaces_only_diffusers_own_joint_processor_on_attn(joinery, processor_class, replaced):
    source = block("sd35-dual-attention")
    processor, processor2 = processor_class(), AttnProcessor2_0()
    source.attn.set_processor(processor)
    source.attn2.set_processor(processor2)
    first = joinery.JointTransformerBlock(source).attn.processor
    assert source.attn2.processor is processor2
    if not replaced:
        assert first is processor
        return
    assert type(first) is lookout.JointAttnProcessor2_0
    # Its own processor is kept by a second construction.
    assert joinery.JointTransformerBlock(source).attn.processor is first


def test_a_failing_processor_leaves_the_attention_as_it_was(joinery, monkeypatch):
    source = block("sd3")
    processor = source.attn.processor
    monkeypatch.delattr(torch.nn.functional, "scaled_dot_product_attention")
    with pytest.raises(ImportError, match="^AttnProcessor2_0 requires PyTorch 2.0"):
        joinery.JointTransformerBlock(source)
    assert source.attn.processor is processor


def test_every_call_imports_the_chunked_feed_forward_first(joinery, monkeypatch):
    replacement = joinery.JointTransformerBlock(block("sd3"))
    monkeypatch.delattr(diffusers_attention, "_chunked_feed_forward")
    seen = []
    replacement.norm1.register_forward_pre_hook(lambda *args: seen.append("norm1"))
    with pytest.raises(ImportError, match="^cannot import name _chunked_feed_forward$"):
        run(replacement, streams(1))
    assert seen == []


class Returns(torch.nn.Module):
    def __init__(self, count):
        super().__init__()
        self.count = count

    def forward(self, *args, **kwargs):
        return (torch.zeros(1, TOKENS, D),) * self.count


@pytest.mark.parametrize(
    "case, layer, count, message",
    [
        ("sd3", "norm1", 7, "too many values to unpack (expected 5)"),
        ("sd35-dual-attention", "norm1", 5, "need more than 5 values to unpack"),
        ("sd3", "norm1_context", 1, "need more than 1 value to unpack"),
        ("sd3", "attn", 3, "too many values to unpack (expected 2)"),
    ],
)
def test_sub_layers_must_give_their_count_of_results(joinery, case, layer, count, message):
    source = block(case)
    replacement = joinery.JointTransformerBlock(source)
    setattr(source, layer, Returns(count))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        run(replacement, streams(1))
