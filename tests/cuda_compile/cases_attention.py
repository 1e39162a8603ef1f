"""Compile cases: the fused attention kernels at GPU tile sizes (FP8 query and key for sm_89)."""

import triton.language as tl

from quorvel.kernels.fused_attention_kernel import (
    _quorvel_fuse_attn_kernel,
    _quorvel_per_tensor_fp8_quant_fuse_attn_kernel,
    _quorvel_per_token_fp8_quant_fuse_attn_kernel,
)

from .compile import CompileCase, jit_function


def descriptor(pointer_type, *box):
    """The tensor-descriptor type of tensors of ``pointer_type`` ("*fp16") read by ``box``."""
    return f"tensordesc<{pointer_type[1:]}[{', '.join(map(str, box))}]>"


def attention_case(kernel, qk, v, arch=90, **meta):
    """Q and K of type ``qk``, V and Out of type ``v`` (descriptors of one head's block with TMA), fp32 scales;
    sizes and strides are i32."""
    pointers = {"Q": qk, "K": qk, "V": v, "Out": v, "Q_scale": "*fp32", "K_scale": "*fp32"}
    if meta["TMA"]:
        rows = {"Q": meta["BLOCK_M"], "K": meta["BLOCK_N"], "V": meta["BLOCK_N"], "Out": meta["BLOCK_M"]}
        pointers.update({name: descriptor(pointers[name], 1, 1, block, meta["HEAD_DIM"])
                         for name, block in rows.items()})
    signature, constexprs = {}, {}
    for name in jit_function(kernel).arg_names:
        if name in meta:
            signature[name], constexprs[name] = "constexpr", meta[name]
        elif name == "sm_scale":
            signature[name] = "fp32"
        else:
            signature[name] = pointers.get(name, "i32")
    return CompileCase(kernel, signature, constexprs, arch)


def meta(head_dim, stage, acc=tl.float32, qk_acc=tl.float32, block_m=128, block_n=64, unmasked_only=False,
         tma=False):
    return dict(HEAD_DIM=head_dim, STAGE=stage, ACC_TYPE=acc, QK_ACC_TYPE=qk_acc, BLOCK_M=block_m, BLOCK_N=block_n,
                UNMASKED_ONLY=unmasked_only, TMA=tma)


CASES = [
    attention_case(_quorvel_fuse_attn_kernel, "*bf16", "*bf16", **meta(128, 1)),
    attention_case(_quorvel_fuse_attn_kernel, "*fp16", "*fp16", **meta(128, 1, unmasked_only=True)),
    attention_case(_quorvel_fuse_attn_kernel, "*fp16", "*fp16", **meta(64, 3, tl.float16, tl.float16, 64, 32)),
    attention_case(_quorvel_fuse_attn_kernel, "*fp8e4nv", "*bf16", 89, **meta(128, 1)),
    attention_case(_quorvel_per_tensor_fp8_quant_fuse_attn_kernel, "*fp8e4nv", "*fp16", 89, **meta(128, 3)),
    attention_case(_quorvel_per_tensor_fp8_quant_fuse_attn_kernel, "*fp8e4nv", "*fp16", 89,
                   **meta(64, 1, acc=tl.float16, block_m=64, block_n=32)),
    attention_case(_quorvel_per_token_fp8_quant_fuse_attn_kernel, "*fp8e4nv", "*bf16", 89,
                   **meta(256, 1, block_m=64, block_n=32)),
    # Tensor descriptors (TMA, sm_90): the masked and unmasked loops, FP8 with per-token scales.
    attention_case(_quorvel_fuse_attn_kernel, "*fp16", "*fp16", **meta(128, 3, tma=True)),
    attention_case(_quorvel_fuse_attn_kernel, "*bf16", "*bf16", **meta(128, 1, unmasked_only=True, tma=True)),
    attention_case(_quorvel_fuse_attn_kernel, "*fp16", "*fp16",
                   **meta(64, 1, tl.float16, tl.float16, 64, 32, tma=True)),
    attention_case(_quorvel_per_token_fp8_quant_fuse_attn_kernel, "*fp8e4nv", "*bf16",
                   **meta(128, 3, block_m=64, block_n=64, tma=True)),
]
