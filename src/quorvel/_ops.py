"""Custom operators of the ``torch.ops.quorvel_cuda`` namespace.

Each operator is declared once with its schema. The implementations here run
wherever PyTorch does (they are registered for CPU and CUDA) and check what the
device kernels require of their operands.
"""

import torch

from .utils.types import is_fp8_type

library = torch.library.Library("quorvel_cuda", "DEF")


def _register(schema, fn):
    name = schema.split("(", 1)[0]
    library.define(schema)
    for dispatch_key in ("CPU", "CUDA"):
        library.impl(name, fn, dispatch_key)


def _check_scale(scale, name):
    if scale is None:
        return
    if scale.numel() != 1 or scale.dtype != torch.float32:
        raise RuntimeError(f"_scaled_mm: {name} must be a one-element float32 tensor, "
                           f"got shape {tuple(scale.shape)} and {scale.dtype}")


def _scaled_mm(a, b, *, bias=None, out_dtype=None, scale_a=None, scale_b=None):
    """scale_a · scale_b · (a @ b) + bias, with FP8 operands, accumulated in float32."""
    if a.dim() != 2 or b.dim() != 2:
        raise RuntimeError(f"_scaled_mm: operands must be 2-D, got {a.dim()}-D and {b.dim()}-D")
    if not (is_fp8_type(a.dtype) and is_fp8_type(b.dtype)):
        raise RuntimeError(f"_scaled_mm: operands must be FP8, got {a.dtype} and {b.dtype}")
    if a.shape[1] != b.shape[0]:
        raise RuntimeError(f"_scaled_mm: shapes {tuple(a.shape)} and {tuple(b.shape)} cannot be multiplied")
    _check_scale(scale_a, "scale_a")
    _check_scale(scale_b, "scale_b")
    if bias is not None and bias.numel() != b.shape[1]:
        raise RuntimeError(f"_scaled_mm: bias must have {b.shape[1]} elements, got {bias.numel()}")
    product = a.float() @ b.float()
    if scale_a is not None:
        product = product * scale_a
    if scale_b is not None:
        product = product * scale_b
    if bias is not None:
        product = product + bias.float().reshape(-1)
    return product.to(out_dtype if out_dtype is not None else a.dtype).contiguous()


_register(
    "_scaled_mm(Tensor a, Tensor b, *, Tensor? bias=None, ScalarType? out_dtype=None, "
    "Tensor? scale_a=None, Tensor? scale_b=None) -> Tensor",
    _scaled_mm,
)


def cuda_timestep_embedding(timesteps, n, half_dim, start, end, dtype, device, pin_memory, exponent_factor,
                            divisor, scale, flip_sin_to_cos):
    """Sinusoidal embedding of n timesteps: for frequency index j in [start, end),
    angle t · scale · exp(exponent_factor · j / divisor), sines then cosines
    (cosines first with ``flip_sin_to_cos``), in ``dtype`` on ``device``."""
    if timesteps.dim() != 1 or timesteps.shape[0] != n:
        raise RuntimeError(f"cuda_timestep_embedding: timesteps must be 1-D with {n} entries, "
                           f"got shape {tuple(timesteps.shape)}")
    if end - start != half_dim:
        raise RuntimeError(f"cuda_timestep_embedding: {half_dim} frequencies, but the index range is [{start}, {end})")
    index = torch.arange(start, end, dtype=dtype, device=device, pin_memory=pin_memory)
    frequencies = torch.exp(exponent_factor * index / divisor)
    angles = scale * (timesteps[:, None].to(dtype) * frequencies[None, :])
    halves = (torch.cos(angles), torch.sin(angles)) if flip_sin_to_cos else (torch.sin(angles), torch.cos(angles))
    return torch.cat(halves, dim=-1)


_register(
    "cuda_timestep_embedding(Tensor timesteps, int n, int half_dim, int start, int end, ScalarType dtype, "
    "Device device, bool pin_memory, float exponent_factor, float divisor, float scale, bool flip_sin_to_cos) "
    "-> Tensor",
    cuda_timestep_embedding,
)
