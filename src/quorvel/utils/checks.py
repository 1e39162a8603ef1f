"""Device capability checks."""

import operator

import torch

_COMPARISONS = {
    "eq": operator.eq,
    "ne": operator.ne,
    "lt": operator.lt,
    "le": operator.le,
    "gt": operator.gt,
    "ge": operator.ge,
}


def cuda_capability_compare(op: str, major: int, minor: int) -> bool:
    """Compares the current CUDA device's compute capability with major.minor.

    False where there is no CUDA device.
    """
    if not torch.cuda.is_available():
        return False
    return _COMPARISONS[op](torch.cuda.get_device_capability(), (major, minor))
