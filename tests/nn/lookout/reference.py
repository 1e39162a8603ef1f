"""Small diffusers attention modules with seeded weights, and the comparison with diffusers' own processors."""

import copy

import torch
from diffusers.models.attention_processor import Attention
from diffusers.models.embeddings import FluxPosEmbed

DTYPES = [torch.float16, torch.bfloat16]
THETA = 10000
# Flux splits the head dimension over three position axes, each of even size.
AXES_DIM = {16: [4, 6, 6], 24: [8, 8, 8]}


def seed_weights(module, seed=0):
    """Every parameter drawn from one generator: weights ~ N(0, 1/fan_in), norm scales around 1, biases small."""
    generator = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, parameter in module.named_parameters():
            noise = torch.randn(parameter.shape, generator=generator)
            if parameter.dim() == 2:
                parameter.copy_(noise / parameter.shape[1] ** 0.5)
            elif "norm" in name:
                parameter.copy_(1 + 0.2 * noise)
            else:
                parameter.copy_(0.1 * noise)
    return module.eval()


def flux_attention(heads, head_dim, double_stream=True):
    """The attention of a Flux double-stream (with context projections) or single-stream block."""
    dim = heads * head_dim
    extra = dict(added_kv_proj_dim=dim, context_pre_only=False) if double_stream else dict(pre_only=True)
    return seed_weights(Attention(query_dim=dim, cross_attention_dim=None, dim_head=head_dim, heads=heads,
                                  out_dim=dim, bias=True, qk_norm="rms_norm", eps=1e-6, **extra))


def joint_attention(heads, head_dim, context_pre_only=False, with_context=True, qk_norm="rms_norm"):
    """The attention of an SD3 joint block (`attn`), or of an SD3.5 block's sample-only `attn2`."""
    dim = heads * head_dim
    extra = dict(added_kv_proj_dim=dim, context_pre_only=context_pre_only) if with_context else {}
    return seed_weights(Attention(query_dim=dim, cross_attention_dim=None, dim_head=head_dim, heads=heads,
                                  out_dim=dim, bias=True, qk_norm=qk_norm, eps=1e-6, **extra))


def flux_ids(context_tokens, image_tokens):
    """Position ids as Flux makes them: text tokens at 0, image tokens on a (row, column) grid of width 4."""
    ids = torch.zeros(context_tokens + image_tokens, 3)
    image = torch.arange(image_tokens)
    ids[context_tokens:, 1] = (image // 4).float()
    ids[context_tokens:, 2] = (image % 4).float()
    return ids


def cos_sin_table(ids, head_dim):
    """The (cos, sin) pair of (T, D) tables that diffusers 0.31's FluxPosEmbed makes."""
    return FluxPosEmbed(theta=THETA, axes_dim=AXES_DIM[head_dim])(ids)


def states(batch, tokens, channels, dtype):
    """(batch, tokens, channels) in `dtype`, each batch entry drawn on its own."""
    return torch.randn(batch, tokens, channels).to(dtype)


def as_float32(value):
    if isinstance(value, torch.Tensor) and value.is_floating_point():
        return value.float()
    if isinstance(value, (tuple, list)):
        return type(value)(as_float32(v) for v in value)
    if isinstance(value, dict):
        return {key: as_float32(v) for key, v in value.items()}
    return value


def run(attn, processor, dtype, *args, **kwargs):
    """Calls a copy of `attn` in `dtype` with `processor` installed, through the module."""
    module = copy.deepcopy(attn).to(dtype)
    module.set_processor(processor)
    with torch.no_grad():
        return module(*args, **kwargs)


def outputs(result):
    return list(result) if isinstance(result, tuple) else [result]


# The fused kernel rounds at other points than PyTorch's attention (the probabilities
# enter the second product in the 16-bit type), so its error reaches about twice the
# reference's own; a missing step (rotary, norm, projection) is off by hundreds of times.
ERROR_FACTOR = 3


def assert_like_reference(ours, reference_16, reference_32):
    """Each output of ours stays within ERROR_FACTOR times the reference's own 16-bit error from its float32 run."""
    ours, reference_16, reference_32 = outputs(ours), outputs(reference_16), outputs(reference_32)
    assert len(ours) == len(reference_16) == len(reference_32)
    for mine, theirs, exact in zip(ours, reference_16, reference_32):
        assert mine.dtype == theirs.dtype and mine.shape == theirs.shape
        torch.testing.assert_close(mine.float(), exact, rtol=0, atol=tolerance(theirs, exact))


def tolerance(reference_16, reference_32):
    """ERROR_FACTOR times the reference's own 16-bit error; on a small sample that error is taken
    as at least one rounding step (eps) of the largest output, which it may miss by chance."""
    own_error = (reference_16.float() - reference_32).abs().max().item()
    rounding = torch.finfo(reference_16.dtype).eps * reference_32.abs().max().item()
    return ERROR_FACTOR * max(own_error, rounding)


def compare_with_diffusers(attn, ours, theirs, dtype, *args, **kwargs):
    """Runs `attn` with our processor in `dtype` and with diffusers' processor in `dtype` and float32."""
    result = run(attn, ours, dtype, *args, **kwargs)
    reference_16 = run(attn, theirs, dtype, *args, **kwargs)
    reference_32 = run(attn, theirs, torch.float32, *as_float32(args), **as_float32(kwargs))
    assert_like_reference(result, reference_16, reference_32)
    return result


def traceback_entries(excinfo):
    """(function name, file name) of each traceback entry of a caught exception, outermost first."""
    entries, entry = [], excinfo.tb
    while entry:
        entries.append((entry.tb_frame.f_code.co_name, entry.tb_frame.f_code.co_filename))
        entry = entry.tb_next
    return entries
