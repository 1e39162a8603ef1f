"""Kernel launches per transformer block, before and after quorvel's transform.

For one diffusers FluxTransformerBlock, FluxSingleTransformerBlock and
JointTransformerBlock (SD3.5 style: dual attention, RMS query/key norms) at a
realistic width, counts the kernels that one forward pass launches on a GPU:
for the block as built, the aten operators that launch a CUDA kernel (views,
metadata queries and allocations left out); for the transformed block, the
Triton launches plus the aten kernels that remain. The goal for every block is
at most 0.35 times the original's launches.

Without a GPU it runs on the CPU through Triton's interpreter (token counts
are kept small so that it finishes); the counts do not depend on the device.
It prints figures and asserts nothing.

    python3 benchmarks/launches.py [--quick]

The short form (``--quick``) builds the blocks with 2 heads instead of 24: the
counts do not depend on the width either.
"""

import argparse
import collections
import contextlib
import os
import pathlib
import sys

import torch

# Without a GPU the kernels run through Triton's interpreter, chosen before Triton is imported.
if not torch.cuda.is_available():
    os.environ.setdefault("TRITON_INTERPRET", "1")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "src"))

import triton.runtime.autotuner  # noqa: E402
import triton.runtime.interpreter  # noqa: E402
import triton.runtime.jit  # noqa: E402
from diffusers.models.attention import JointTransformerBlock  # noqa: E402
from diffusers.models.embeddings import FluxPosEmbed  # noqa: E402
from diffusers.models.transformers.transformer_flux import (  # noqa: E402
    FluxSingleTransformerBlock, FluxTransformerBlock)
from torch.utils._python_dispatch import TorchDispatchMode  # noqa: E402

from quorvel.compilers.custom_transform import transform_model  # noqa: E402

GOAL = 0.35
DTYPE = torch.bfloat16
IMAGE_SIDE, TEXT_TOKENS = 4, 8
IMAGE_TOKENS = IMAGE_SIDE * IMAGE_SIDE
FLUX_HEAD_DIM, SD35_HEAD_DIM = 128, 64
HEADS, QUICK_HEADS = 24, 2  # Flux and SD3.5 alike: widths 3072 and 1536, or 256 and 128 in the short form

# aten operators that launch no kernel: allocations, metadata and aliasing
# that the schema does not mark as a view.
NO_KERNEL = {
    "empty", "empty_like", "empty_strided", "new_empty", "new_empty_strided", "_unsafe_view", "_reshape_alias",
    "alias", "lift_fresh", "_local_scalar_dense", "size", "sym_size", "stride", "sym_stride", "numel",
    "sym_numel", "dim", "is_contiguous", "is_same_size", "set_", "resize_",
}


def launches_a_kernel(func):
    return not func.is_view and func.overloadpacket.__name__ not in NO_KERNEL


class LaunchCounter(TorchDispatchMode):
    """Counts aten kernels and Triton launches. What runs inside a Triton launch
    is part of that launch, and the trial launches of autotuning are not counted."""

    def __init__(self):
        super().__init__()
        self.aten = collections.Counter()
        self.triton = collections.Counter()
        self.launch_depth = 0

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        if self.launch_depth == 0 and launches_a_kernel(func):
            self.aten[func.overloadpacket.__name__] += 1
        return func(*args, **(kwargs or {}))

    @contextlib.contextmanager
    def uncounted(self):
        self.launch_depth += 1
        try:
            yield
        finally:
            self.launch_depth -= 1

    @contextlib.contextmanager
    def triton_launch(self, kernel_name):
        if self.launch_depth == 0:
            self.triton[kernel_name] += 1
        with self.uncounted():
            yield


@contextlib.contextmanager
def patched(owner, name, replacement):
    original = getattr(owner, name)
    setattr(owner, name, replacement(original))
    try:
        yield
    finally:
        setattr(owner, name, original)


@contextlib.contextmanager
def counting_launches():
    """A LaunchCounter active for aten operators and for every Triton kernel launch."""
    counter = LaunchCounter()
    kernel_class = (triton.runtime.interpreter.InterpretedFunction if os.environ.get("TRITON_INTERPRET") == "1"
                    else triton.runtime.jit.JITFunction)

    def counted_launch(launch):
        def run(kernel, *args, **kwargs):
            with counter.triton_launch(kernel.fn.__name__):
                return launch(kernel, *args, **kwargs)
        return run

    def uncounted_trial(bench):
        def trial(tuner, *args, **kwargs):
            with counter.uncounted():
                return bench(tuner, *args, **kwargs)
        return trial

    with patched(kernel_class, "run", counted_launch), \
            patched(triton.runtime.autotuner.Autotuner, "_bench", uncounted_trial), counter:
        yield counter


def count(block, inputs):
    """Launches of one forward pass."""
    with counting_launches() as counter:
        block(**inputs)
    return counter


def flux_rotary(device):
    ids = torch.zeros(TEXT_TOKENS + IMAGE_TOKENS, 3, device=device)
    ids[TEXT_TOKENS:, 1] = torch.arange(IMAGE_TOKENS, device=device) // IMAGE_SIDE
    ids[TEXT_TOKENS:, 2] = torch.arange(IMAGE_TOKENS, device=device) % IMAGE_SIDE
    return FluxPosEmbed(theta=10000, axes_dim=[16, 56, 56])(ids)


def stream(tokens, dim, device):
    return torch.randn(1, tokens, dim, device=device, dtype=DTYPE)


def flux_double(device, heads):
    dim = heads * FLUX_HEAD_DIM
    block = FluxTransformerBlock(dim=dim, num_attention_heads=heads, attention_head_dim=FLUX_HEAD_DIM)
    return block, dict(hidden_states=stream(IMAGE_TOKENS, dim, device),
                       encoder_hidden_states=stream(TEXT_TOKENS, dim, device),
                       temb=torch.randn(1, dim, device=device, dtype=DTYPE),
                       image_rotary_emb=flux_rotary(device))


def flux_single(device, heads):
    dim = heads * FLUX_HEAD_DIM
    block = FluxSingleTransformerBlock(dim=dim, num_attention_heads=heads, attention_head_dim=FLUX_HEAD_DIM)
    return block, dict(hidden_states=stream(TEXT_TOKENS + IMAGE_TOKENS, dim, device),
                       temb=torch.randn(1, dim, device=device, dtype=DTYPE),
                       image_rotary_emb=flux_rotary(device))


def sd35_joint(device, heads):
    dim = heads * SD35_HEAD_DIM
    block = JointTransformerBlock(dim=dim, num_attention_heads=heads, attention_head_dim=SD35_HEAD_DIM,
                                  qk_norm="rms_norm", use_dual_attention=True)
    return block, dict(hidden_states=stream(IMAGE_TOKENS, dim, device),
                       encoder_hidden_states=stream(TEXT_TOKENS, dim, device),
                       temb=torch.randn(1, dim, device=device, dtype=DTYPE))


BLOCKS = [flux_double, flux_single, sd35_joint]


@torch.no_grad()
def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help=f"blocks of {QUICK_HEADS} heads instead of {HEADS}")
    heads = QUICK_HEADS if parser.parse_args().quick else HEADS

    device = "cuda" if torch.cuda.is_available() else "cpu"
    print(f"kernel launches of one forward pass: {DTYPE}, batch 1, {heads} heads, {IMAGE_TOKENS} image and "
          f"{TEXT_TOKENS} text tokens, counted on {device}; goal: transformed at most {GOAL}x the original")
    print(f"{'block':28s} {'original':>8s} {'transformed':>11s} {'(Triton + aten)':>16s} {'ratio':>6s}  goal")
    for make in BLOCKS:
        torch.manual_seed(0)
        block, inputs = make(device, heads)
        block = block.to(device, DTYPE).eval()
        name = type(block).__name__
        original = count(block, inputs)
        transformed = count(transform_model(block), inputs)
        before = sum(original.aten.values())
        triton_launches, aten_left = sum(transformed.triton.values()), sum(transformed.aten.values())
        ratio = (triton_launches + aten_left) / before
        print(f"{name:28s} {before:8d} {triton_launches + aten_left:11d} {f'({triton_launches} + {aten_left})':>16s} "
              f"{ratio:6.2f}  {'met' if ratio <= GOAL else 'not met'}", flush=True)
        print(f"{'':28s} aten kernels left: {dict(sorted(transformed.aten.items()))}", flush=True)


if __name__ == "__main__":
    main()
