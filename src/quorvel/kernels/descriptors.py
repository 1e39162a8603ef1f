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
"""

import dataclasses
import functools
from typing import Callable, Optional

import torch
from triton.runtime.jit import KernelInterface
from triton.tools.tensor_descriptor import TensorDescriptor

# None: descriptors on devices that take them, for the launches where the kernel
# gains by them; True: wherever the tensors allow them (on any device, under the
# interpreter too); False: never.
enabled: Optional[bool] = None

_TMA_DTYPES = (torch.float16, torch.bfloat16, torch.float32, torch.float8_e4m3fn, torch.float8_e5m2)
_TMA_ALIGNMENT = 16  # bytes, of the base address and of every stride but the last
_TMA_MAX_RANK = 5


@dataclasses.dataclass(frozen=True)
class Operand:
    """A tensor argument that can go as a descriptor."""

    name: str
    box: Callable[[dict], list]  # the box of one configuration, from the launch's named arguments
    view: Callable[[torch.Tensor], torch.Tensor] = lambda tensor: tensor  # what the descriptor addresses


def tma_compatible(tensor):
    """Whether a descriptor can address ``tensor``: a TMA element type, the last stride 1, the base and
    the other strides 16-byte aligned, and no empty dimension."""
    if tensor.dtype not in _TMA_DTYPES or not 0 < tensor.dim() <= _TMA_MAX_RANK or tensor.numel() == 0:
        return False
    *outer, last = tensor.stride()
    return (last == 1 and tensor.data_ptr() % _TMA_ALIGNMENT == 0
            and all(stride * tensor.element_size() % _TMA_ALIGNMENT == 0 for stride in outer))


@functools.lru_cache(maxsize=None)
def _capability(device):
    return torch.cuda.get_device_capability(device)


def device_takes_descriptors(tensor):
    """Whether ``tensor``'s device loads by TMA (compute capability 9.0 and above)."""
    return tensor.is_cuda and _capability(tensor.device) >= (9, 0)


def wants_descriptors(tensors, worthwhile):
    """Whether a launch on ``tensors`` would pass them as descriptors where their layouts allow;
    ``worthwhile``: whether the kernel gains by them at this launch."""
    if enabled is not None:
        return enabled
    return worthwhile and all(device_takes_descriptors(tensor) for tensor in tensors)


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
    operands where ``wants_descriptors`` (with ``worthwhile`` of the launch's meta-parameters) and
    ``tma_compatible`` allow, the operands themselves elsewhere."""

    def __init__(self, fn, operands, worthwhile=lambda meta: True):
        self.fn = fn
        self.operands = operands
        self.worthwhile = worthwhile
        self.arg_names = fn.arg_names
        self._positions = [fn.arg_names.index(operand.name) for operand in operands]

    def with_descriptors(self, args, meta):
        """The arguments with descriptors in place of the operands (boxes of one element until a
        configuration sets them), or None where the launch keeps the tensors."""
        if not wants_descriptors([args[position] for position in self._positions], self.worthwhile(meta)):
            return None
        views = [operand.view(args[position]) for operand, position in zip(self.operands, self._positions)]
        if not all(tma_compatible(view) for view in views):
            return None
        args = list(args)
        for position, view in zip(self._positions, views):
            args[position] = descriptor = TensorDescriptor.from_tensor(view, [1] * view.dim())
            # The autotuner keys its choice on the dtypes of the arguments that have one.
            descriptor.dtype = view.dtype
        return args

    def run(self, *args, **kwargs):
        descriptor_args = self.with_descriptors(args, kwargs)
        if descriptor_args is not None:
            args, kwargs = descriptor_args, dict(kwargs, TMA=True)
        return self.fn.run(*args, **kwargs)
