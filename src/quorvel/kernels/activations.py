"""Activations that the fused kernels can apply."""

import enum


class ActivationType(enum.IntEnum):
    """An activation, passed to kernels as a compile-time constant.

    An ``IntEnum`` so that Triton specialises on its integer value.
    """

    IDENTITY = 0
    SILU = 1
    GELU = 2
    GELU_TANH = 3


# The printed form of a PyTorch activation module, mapped to its member.
_TorchMethod2ActivationType = {
    "Identity()": ActivationType.IDENTITY,
    "SiLU()": ActivationType.SILU,
    "GELU(approximate='none')": ActivationType.GELU,
    "GELU(approximate='tanh')": ActivationType.GELU_TANH,
}
