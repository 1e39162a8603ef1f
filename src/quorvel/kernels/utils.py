"""Kernel configuration, switches and helpers shared by the fused operators.

The switches are functions of one configuration object, ``config``; set its
fields (or use ``configured`` for a scoped change) to choose kernel paths.
"""

import contextlib
import dataclasses
import enum
import functools

import torch
import torch.nn.functional as F

from .activations import ActivationType


class QuantType(enum.Enum):
    """How an activation is quantized to FP8."""

    PER_TENSOR = "per_tensor"  # one scale for the whole tensor
    PER_TOKEN = "per_token"  # one scale per row (token)
    CAST = "cast"  # plain cast, unit scale


@dataclasses.dataclass
class KernelConfig:
    fuse_attention_fp16_reduction: bool = False
    matmul_fp16_reduction: bool = False
    torch_scaled_mm: bool = False
    torch_flash_attention: bool = False
    fp8_quantize_attention: bool = False
    fp8_quantize_attention_type: QuantType = QuantType.PER_TENSOR
    triton_autotune_cache: bool = True


config = KernelConfig()


@contextlib.contextmanager
def configured(**changes):
    """Sets configuration fields for the duration of a ``with`` block."""
    saved = dataclasses.replace(config)
    try:
        for name, value in changes.items():
            if not hasattr(config, name):
                raise AttributeError(f"KernelConfig has no field {name!r}")
            setattr(config, name, value)
        yield config
    finally:
        for field in dataclasses.fields(config):
            setattr(config, field.name, getattr(saved, field.name))


def enabled_fuse_attention_fp16_reduction() -> bool:
    return config.fuse_attention_fp16_reduction


def enabled_matmul_fp16_reduction() -> bool:
    return config.matmul_fp16_reduction


def force_torch_scaled_mm() -> bool:
    return config.torch_scaled_mm


def force_torch_flash_attention() -> bool:
    return config.torch_flash_attention


def enabled_fp8_quantize_attention() -> bool:
    return config.fp8_quantize_attention


def fp8_quantize_attention_type() -> QuantType:
    return config.fp8_quantize_attention_type


def enabled_triton_autotune_cache() -> bool:
    return config.triton_autotune_cache


def acc_type(dtype: torch.dtype, allow_low_precision: bool = False):
    """Accumulator type of a kernel whose operands are ``dtype``."""
    import triton.language as tl

    if allow_low_precision and dtype == torch.float16:
        return tl.float16
    return tl.float32


def with_cuda_ctx(fn):
    """Runs ``fn`` with the device of its first CUDA tensor argument current."""

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        for value in (*args, *kwargs.values()):
            if isinstance(value, torch.Tensor) and value.is_cuda:
                with torch.cuda.device(value.device):
                    return fn(*args, **kwargs)
        return fn(*args, **kwargs)

    return wrapper


def _gelu_tanh(x):
    return F.gelu(x, approximate="tanh")


_ActivationType2TorchMethod = {
    ActivationType.IDENTITY: lambda x: x,
    ActivationType.SILU: F.silu,
    ActivationType.GELU: F.gelu,
    ActivationType.GELU_TANH: _gelu_tanh,
}


def fp8_quantize(x, fp8_dtype=torch.float8_e4m3fn, quant_type=QuantType.PER_TENSOR):
    """Quantizes ``x`` to ``fp8_dtype``; returns (quantized, scale), x ≈ scale · quantized.

    Scale layout: PER_TENSOR gives a one-element float32 tensor; PER_TOKEN a
    float32 tensor of x.shape[:-1] (one scale per row, leading dimensions
    first); CAST a one-element tensor holding 1. The quantized tensor is
    contiguous, so it can always be viewed as rows of x.shape[-1].
    """
    fp8_max = torch.finfo(fp8_dtype).max
    x32 = x.contiguous().float()
    if quant_type == QuantType.PER_TENSOR:
        # An empty tensor has no largest magnitude; any positive scale serves it.
        amax = x32.abs().amax() if x32.numel() else x32.new_ones(())
        scale = (amax / fp8_max).clamp(min=1e-12).reshape(1)
        scaled = x32 / scale
    elif quant_type == QuantType.PER_TOKEN:
        scale = (x32.abs().amax(dim=-1) / fp8_max).clamp(min=1e-12)
        scaled = x32 / scale.unsqueeze(-1)
    elif quant_type == QuantType.CAST:
        scale = torch.ones(1, dtype=torch.float32, device=x.device)
        scaled = x32
    else:
        raise ValueError(f"unknown quantization type {quant_type!r}")
    # Values beyond the format's range would turn into NaN, not saturate.
    quantized = scaled.clamp(-fp8_max, fp8_max).to(fp8_dtype)
    return quantized, scale


def act_and_fp8_quantize(x, fp8_dtype=torch.float8_e4m3fn, quant_type=QuantType.PER_TENSOR,
                         act_method=ActivationType.IDENTITY):
    """Applies ``act_method`` to ``x`` and quantizes the result to FP8.

    The quantized tensor is contiguous whatever x's strides, so that it can be
    viewed as rows of K.
    """
    activated = _ActivationType2TorchMethod[act_method](x)
    quantized, scale = fp8_quantize(activated, fp8_dtype=fp8_dtype, quant_type=quant_type)
    return quantized.contiguous(), scale
