"""Tensor descriptors (TMA) for the main-loop operands of the attention and GEMM kernels.

On devices of compute capability 9.0 and above a tile can reach shared memory
through the tensor memory accelerator: the launcher fills a descriptor of the
tensor (base, shape, strides, box) on the host and the kernel loads whole
boxes by their coordinates, with zeros where a box passes the tensor's edge.
``DescriptorLaunch`` wraps an autotuned kernel so that ``kernel[grid](...)``
passes descriptors in place of the operand tensors when the device and the
tensors allow them, and sets the kernel's compile-time switch ``TMA``;
otherwise it passes the tensors, unchanged. Each configuration sets the
descriptors' box to its tiles (``box_hook``) before it runs.

The launch is on the host's path between two kernels, so each step reads a
tensor's attributes once and builds no more objects than the arguments need.
"""

import dataclasses
import functools
import math
from typing import Callable, Optional

import torch
from triton.runtime.jit import KernelInterface
from triton.tools.tensor_descriptor import TensorDescriptor

# None: descriptors on devices that take them, for the launches where the kernel
# gains by them; True: wherever the tensors allow them (on any device, under the
# interpreter too); False: never.
enabled: Optional[bool] = None

_TMA_ALIGNMENT = 16  # bytes, of the base address and of every stride but the last
# The TMA element types, each with the alignment of the strides in its elements.
_TMA_STRIDE_ALIGNMENT = {dtype: _TMA_ALIGNMENT // dtype.itemsize
                         for dtype in (torch.float16, torch.bfloat16, torch.float32, torch.float8_e4m3fn,
                                       torch.float8_e5m2)}
_TMA_MAX_RANK = 5


@dataclasses.dataclass(frozen=True)
class Operand:
    """A tensor argument that can go as a descriptor."""

    name: str
    box: Callable[[dict], list]  # the box of one configuration, from the launch's named arguments
    rank: int = 0  # the descriptor's rank, where above the tensor's (leading dimensions of one)


def descriptor(tensor, rank=0):
    """A descriptor of ``tensor`` with boxes of one element, or None where no descriptor can address it.

    Below ``rank`` dimensions, leading dimensions of one come first, strided as ``unsqueeze(0)`` would
    stride them. A descriptor can address a TMA element type, one to five dimensions and none empty,
    the last stride 1, and the base and the other strides 16-byte aligned. These are the checks of
    ``TensorDescriptor``'s constructor, so the descriptor is filled in without repeating them."""
    dtype = tensor.dtype
    stride_alignment = _TMA_STRIDE_ALIGNMENT.get(dtype)
    if stride_alignment is None:
        return None
    shape, strides = tensor.shape, tensor.stride()
    if not shape or 0 in shape:
        return None
    if len(shape) < rank:
        ones = rank - len(shape)
        shape, strides = (1,) * ones + shape, (shape[0] * strides[0],) * ones + strides
    # The strides but the last are aligned exactly when their greatest common divisor is.
    if (len(shape) > _TMA_MAX_RANK or strides[-1] != 1 or math.gcd(*strides[:-1]) % stride_alignment
            or tensor.data_ptr() % _TMA_ALIGNMENT):
        return None
    result = object.__new__(TensorDescriptor)
    # dtype: the autotuner keys its choice on the dtypes of the arguments that have one.
    result.__dict__ = {"base": tensor, "shape": shape, "strides": strides, "block_shape": [1] * len(shape),
                       "padding": "zero", "dtype": dtype}
    return result


def tma_compatible(tensor):
    """Whether a descriptor can address ``tensor`` (see ``descriptor``)."""
    return descriptor(tensor) is not None


@functools.lru_cache(maxsize=None)
def _capability(device_index):
    return torch.cuda.get_device_capability(device_index)


def device_takes_descriptors(tensor):
    """Whether ``tensor``'s device loads by TMA (compute capability 9.0 and above)."""
    return tensor.is_cuda and _capability(tensor.get_device()) >= (9, 0)


def box_hook(operands):
    """A configuration's pre-launch hook: the box of each operand passed as a descriptor."""

    def set_boxes(nargs):
        for operand in operands:
            descriptor = nargs[operand.name]
            if isinstance(descriptor, TensorDescriptor):
                descriptor.block_shape = operand.box(nargs)

    return set_boxes


class DescriptorLaunch(KernelInterface):
    """``kernel[grid](...)`` of an autotuned kernel with a ``TMA`` switch: descriptors in place of the
    operands where the launch wants them (``enabled``, or the device and ``worthwhile`` of the launch's
    meta-parameters) and ``descriptor`` can address every operand, the operands themselves elsewhere."""

    def __init__(self, fn, operands, worthwhile: Optional[Callable[[dict], bool]] = None):
        self.fn = fn
        self.arg_names = fn.arg_names
        self.worthwhile = worthwhile
        # (position, rank) of each operand, walked at every launch
        self._operands = tuple((fn.arg_names.index(operand.name), operand.rank) for operand in operands)

    def _wants_descriptors(self, args, meta):
        if enabled is not None:
            return enabled
        if self.worthwhile is not None and not self.worthwhile(meta):
            return False
        # A kernel runs on one device: that of its operands.
        return device_takes_descriptors(args[self._operands[0][0]])

    def with_descriptors(self, args, meta):
        """The arguments with descriptors in place of the operands (boxes of one element until a
        configuration sets them), or None where the launch keeps the tensors."""
        if not self._wants_descriptors(args, meta):
            return None
        args = list(args)
        for position, rank in self._operands:
            args[position] = descriptor(args[position], rank)
            if args[position] is None:
                return None
        return args

    def run(self, *args, **kwargs):
        descriptor_args = self.with_descriptors(args, kwargs)
        if descriptor_args is None:
            return self.fn.run(*args, **kwargs)
        kwargs["TMA"] = True  # kwargs is this call's own dict
        return self.fn.run(*descriptor_args, **kwargs)
