"""Compile cases: the rotary kernels, with 16-bit inputs and fp32 or 16-bit tables."""

from quorvel.kernels.rotary import _quorvel_apply_rope_kernel, _quorvel_apply_rotary_emb

from .compile import CompileCase, jit_function


def rotary_case(kernel, pointer_types, **meta):
    """Pointers get the given types, meta-parameters are constexprs, everything else an i32."""
    signature, constexprs = {}, {}
    for name in jit_function(kernel).arg_names:
        if name in meta:
            signature[name], constexprs[name] = "constexpr", meta[name]
        else:
            signature[name] = pointer_types.get(name, "i32")
    return CompileCase(kernel, signature, constexprs)


def rope_types(x, table):
    return {"xq_ptr": x, "xk_ptr": x, "freqs_ptr": table, "xq_out_ptr": x, "xk_out_ptr": x}


def rotary_emb_types(x, table):
    return {"xq_ptr": x, "xk_ptr": x, "cos_ptr": table, "sin_ptr": table, "xq_out_ptr": x, "xk_out_ptr": x}


CASES = [
    rotary_case(_quorvel_apply_rope_kernel, rope_types("*bf16", "*fp32"), FREQS_PER_BATCH=False,
                FREQS_PER_HEAD=False, BLOCK_SIZE=512),
    rotary_case(_quorvel_apply_rope_kernel, rope_types("*fp16", "*fp32"), FREQS_PER_BATCH=True,
                FREQS_PER_HEAD=True, BLOCK_SIZE=512),
    rotary_case(_quorvel_apply_rotary_emb, rotary_emb_types("*bf16", "*fp32"), BLOCK_SIZE=512),
    rotary_case(_quorvel_apply_rotary_emb, rotary_emb_types("*fp16", "*fp16"), BLOCK_SIZE=512),
]
