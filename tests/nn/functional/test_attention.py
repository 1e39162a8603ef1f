"""The fused attention operators of quorvel.nn.functional, their kernels and fp8_quantize."""

import pytest
import torch
import torch.nn.functional as F
import triton
import triton.language as tl
from triton.tools.tensor_descriptor import TensorDescriptor

from quorvel.kernels.fused_attention_kernel import _quorvel_fuse_attn_kernel
from quorvel.kernels.utils import QuantType, configured, fp8_quantize
from quorvel.nn import functional

from .attention_reference import DTYPES, assert_matches, heads
from .helpers import exact, run_optimised

FP8 = torch.float8_e4m3fn
E4M3_MAX = 448.0


def attention_inputs(batch, n_heads, n_ctx, seqlen_k, head_dim, layout, dtype):
    """q of (batch, heads, n_ctx, head_dim); k and v of seqlen_k, packed together in the "qkv" layout."""
    if n_ctx == seqlen_k:
        return heads(layout, 3, batch, n_heads, n_ctx, head_dim, dtype)
    [q] = heads(layout, 1, batch, n_heads, n_ctx, head_dim, dtype)
    return [q, *heads(layout, 2, batch, n_heads, seqlen_k, head_dim, dtype)]


def sdpa(q, k, v, causal=False, scale=None):
    """PyTorch's attention in fp32, rounded to the dtype of v."""
    return F.scaled_dot_product_attention(q.float(), k.float(), v.float(), is_causal=causal, scale=scale).to(v.dtype)


def dequantized(quantized, scale, quant_type):
    if quant_type == QuantType.PER_TOKEN:
        return quantized.float() * scale[..., None]
    if quant_type == QuantType.PER_TENSOR:
        return quantized.float() * scale
    return quantized.float()


# (batch, heads, query length, key length, head size, layout): lengths off the block sizes
SHAPES = [
    (2, 2, 50, 50, 32, "qkv"),
    (1, 2, 70, 40, 64, "transposed"),
    (2, 1, 40, 77, 16, "contiguous"),
]


# Numerics

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_fused_attention_matches_sdpa(dtype, causal, shape):
    q, k, v = attention_inputs(*shape, dtype)
    o = functional.triton_fused_attention_fwd(q, k, v, causal=causal)
    assert_matches(o, sdpa(q, k, v, causal))


@pytest.mark.parametrize("operator, quant_type", [("triton_fused_attention_fwd", None),
                                                  ("triton_fp8_fused_attention_fwd", QuantType.PER_TOKEN)])
def test_each_operand_is_read_through_its_own_strides(operator, quant_type):
    [q] = heads("contiguous", 1, 2, 3, 40, 32, torch.float16)
    [k] = heads("transposed", 1, 2, 3, 50, 32, torch.float16)
    v = heads("qkv", 3, 2, 3, 50, 32, torch.float16)[2]
    o = getattr(functional, operator)(q, k, v, *[False, None, quant_type] if quant_type else [])
    if quant_type:
        q = dequantized(*fp8_quantize(q, fp8_dtype=FP8, quant_type=quant_type), quant_type)
        k = dequantized(*fp8_quantize(k, fp8_dtype=FP8, quant_type=quant_type), quant_type)
    assert_matches(o, sdpa(q, k, v))


def test_fused_attention_without_keys_gives_zeros_as_sdpa_does():
    q, k, v = attention_inputs(1, 2, 20, 0, 16, "contiguous", torch.float16)
    o = functional.triton_fused_attention_fwd(q, k, v)
    assert_matches(o, sdpa(q, k, v))
    assert o.eq(0).all()


def test_fused_attention_applies_the_given_scale():
    q, k, v = attention_inputs(2, 2, 50, 50, 32, "qkv", torch.float16)
    o = functional.triton_fused_attention_fwd(q, k, v, False, 0.3)
    assert_matches(o, sdpa(q, k, v, scale=0.3))


def test_fp16_reductions_stay_close_to_sdpa():
    q, k, v = attention_inputs(1, 2, 40, 40, 32, "contiguous", torch.float16)
    with configured(fuse_attention_fp16_reduction=True):
        o = functional.triton_fused_attention_fwd(q, k, v)
    torch.testing.assert_close(o.float(), sdpa(q, k, v).float(), atol=5e-3, rtol=5e-3)


def near_uniform_attention_over_large_values():
    """4096 keys that share the attention almost evenly, values around 20: the output sum reaches 80,000."""
    q = 0.01 * torch.randn(1, 1, 16, 16)
    k, v = torch.randn(1, 1, 4096, 16), 20 + torch.randn(1, 1, 4096, 16)
    return q.half(), k.half(), v.half()


def large_scores():
    """Raw query-key products near 100,000, past the 16-bit range before the softmax scale."""
    q, k = 40 + torch.randn(1, 1, 16, 64), 20 + 20 * torch.rand(1, 1, 64, 64)
    return q.half(), k.half(), torch.randn(1, 1, 64, 64, dtype=torch.float16)


# fp16 reductions keep 16-bit products where they cannot overflow, not a 16-bit running sum.
FP16_REDUCTION_RANGES = {
    "long_keys_large_values": ("triton_fused_attention_fwd", None, near_uniform_attention_over_large_values),
    "long_keys_large_values_fp8": ("triton_fp8_fused_attention_fwd", QuantType.PER_TENSOR,
                                   near_uniform_attention_over_large_values),
    "large_scores": ("triton_fused_attention_fwd", None, large_scores),
}


@pytest.mark.parametrize("operator, quant_type, inputs", FP16_REDUCTION_RANGES.values(),
                         ids=FP16_REDUCTION_RANGES.keys())
def test_fp16_reductions_stay_finite_and_close_to_sdpa(operator, quant_type, inputs):
    q, k, v = inputs()
    with configured(fuse_attention_fp16_reduction=True):
        o = getattr(functional, operator)(q, k, v, *[False, None, quant_type] if quant_type else [])
    if quant_type:
        q = dequantized(*fp8_quantize(q, fp8_dtype=FP8, quant_type=quant_type), quant_type)
        k = dequantized(*fp8_quantize(k, fp8_dtype=FP8, quant_type=quant_type), quant_type)
    assert o.isfinite().all()
    torch.testing.assert_close(o.float(), sdpa(q, k, v).float(), atol=5e-3, rtol=5e-3)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("quant_type", list(QuantType), ids=lambda t: t.name)
def test_fp8_attention_matches_sdpa_on_the_dequantized_query_and_key(dtype, quant_type):
    q, k, v = attention_inputs(2, 2, 50, 45, 32, "qkv", dtype)
    causal = quant_type == QuantType.PER_TOKEN
    o = functional.triton_fp8_fused_attention_fwd(q, k, v, causal=causal, quant_type=quant_type)
    qd = dequantized(*fp8_quantize(q, fp8_dtype=FP8, quant_type=quant_type), quant_type)
    kd = dequantized(*fp8_quantize(k, fp8_dtype=FP8, quant_type=quant_type), quant_type)
    assert_matches(o, sdpa(qd, kd, v, causal))


@pytest.mark.parametrize("block_m, block_n", [(16, 32), (32, 16), (64, 64)])
# Key lengths off and on every block size (no masked tail block), and a
# negative scale (every block through the masked loop; PyTorch's causal
# attention has no answer for one).
@pytest.mark.parametrize("causal, seqlen_k, sm_scale", [(False, 70, 0.2), (True, 70, 0.2), (False, 64, 0.2),
                                                        (True, 64, 0.2), (False, 70, -0.2)])
@pytest.mark.parametrize("tma", [False, True])
def test_kernel_over_block_shapes(block_m, block_n, causal, seqlen_k, sm_scale, tma):
    """The tile loops and masks for any block pair, not only the tuned one, through pointers and through
    tensor descriptors."""
    q, k, v = attention_inputs(1, 2, 45, seqlen_k, 32, "transposed", torch.bfloat16)
    o = torch.empty_like(q)
    operands = [q, k, v, o]
    if tma:
        boxes = [(block_m, 32), (block_n, 32), (block_n, 32), (block_m, 32)]
        operands = [TensorDescriptor.from_tensor(t, [1, 1, *box]) for t, box in zip(operands, boxes)]
    grid = (triton.cdiv(45, block_m), 2, 1)
    # The kernel under its tuning: the heuristics.
    _quorvel_fuse_attn_kernel.fn.fn[grid](
        *operands[:3], sm_scale, operands[3], *q.stride(), *k.stride(), *v.stride(), *o.stride(), 1, 2, 64, 45,
        seqlen_k, HEAD_DIM=32, STAGE=3 if causal else 1, ACC_TYPE=tl.float32, QK_ACC_TYPE=tl.float32,
        BLOCK_M=block_m, BLOCK_N=block_n, TMA=tma)
    assert_matches(o, sdpa(q, k, v, causal, sm_scale))


# Launch protocol

def meta_tensor(*shape, dtype=torch.float16):
    return torch.empty(shape, dtype=dtype, device="meta")


def test_fused_attention_launch(record):
    kernel = record("_quorvel_fuse_attn_kernel")
    q = meta_tensor(2, 24, 4096, 128, dtype=torch.bfloat16)
    k, v = meta_tensor(2, 24, 300, 128, dtype=torch.bfloat16), meta_tensor(2, 24, 300, 128, dtype=torch.bfloat16)

    o = functional.triton_fused_attention_fwd(q, k, v)

    [(grid, args, meta)] = kernel.launches
    assert len(args) == 26
    assert args[:3] == (q, k, v) and args[3] == 0.08838834764831843 and args[4] is o
    assert args[5:21] == q.stride() + k.stride() + v.stride() + o.stride()
    assert args[21:] == (2, 24, 2048, 4096, 300)
    assert list(meta.items()) == [("HEAD_DIM", 128), ("STAGE", 1), ("ACC_TYPE", tl.float32),
                                  ("QK_ACC_TYPE", tl.float32)]
    assert o.shape == q.shape and o.dtype == torch.bfloat16
    assert grid.__qualname__ == "triton_fused_attention_fwd.<locals>.<lambda>" and grid.__name__ == "<lambda>"
    assert grid({"BLOCK_M": 128}) == grid(args={"BLOCK_M": 128}) == (32, 48, 1)
    with pytest.raises(KeyError):
        grid({"BLOCK_N": 64})


# The kernel that each operator launches by default, and the position of sm_scale among its arguments
DEFAULT_KERNEL = {"triton_fused_attention_fwd": "_quorvel_fuse_attn_kernel",
                  "triton_fp8_fused_attention_fwd": "_quorvel_per_tensor_fp8_quant_fuse_attn_kernel"}
SM_SCALE_POSITION = {"triton_fused_attention_fwd": 3, "triton_fp8_fused_attention_fwd": 5}
OPERATORS = list(DEFAULT_KERNEL)


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("causal, stage", [(False, 1), (None, 1), (0, 1), (True, 3), (1, 3)])
def test_causal_selects_the_stage(record, operator, causal, stage):
    kernel = record(DEFAULT_KERNEL[operator])
    x = meta_tensor(1, 1, 8, 64)
    getattr(functional, operator)(x, x, x, causal)
    assert kernel.launches[0][2]["STAGE"] == stage


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("head_dim, sm_scale, expected",
                         [(32, None, 0.17677669529663687), (64, None, 0.125), (128, None, 0.08838834764831843),
                          (64, 0.0, 0.0), (64, 0, 0)])
def test_softmax_scale(record, operator, head_dim, sm_scale, expected):
    kernel = record(DEFAULT_KERNEL[operator])
    x = meta_tensor(1, 1, 8, head_dim)
    getattr(functional, operator)(x, x, x, sm_scale=sm_scale)
    passed = kernel.launches[0][1][SM_SCALE_POSITION[operator]]
    assert type(passed) is type(expected) and passed == expected


@pytest.mark.parametrize("n_ctx, tuning_size", [(0, 0), (1, 32), (32, 32), (33, 64), (255, 256), (256, 256),
                                                (257, 512), (1000, 1024), (1792, 1792), (1793, 2048), (4096, 2048)])
@pytest.mark.parametrize("operator", OPERATORS)
def test_tuning_size(record, n_ctx, tuning_size, operator):
    kernel = record(DEFAULT_KERNEL[operator])
    q, kv = meta_tensor(1, 1, n_ctx, 16), meta_tensor(1, 1, 5, 16)
    getattr(functional, operator)(q, kv, kv)
    args = kernel.launches[0][1]
    assert args[-3:] == (tuning_size, n_ctx, 5)


@pytest.mark.parametrize("dtype, expected", [(torch.float16, tl.float16), (torch.bfloat16, tl.float32)])
def test_fp16_reduction_switch_sets_both_accumulators(record, dtype, expected):
    kernel = record("_quorvel_fuse_attn_kernel")
    x = meta_tensor(1, 1, 8, 64, dtype=dtype)
    with configured(fuse_attention_fp16_reduction=True):
        functional.triton_fused_attention_fwd(x, x, x)
    meta = kernel.launches[0][2]
    assert meta["ACC_TYPE"] == meta["QK_ACC_TYPE"] == expected


FP8_LAUNCHES = [
    # quant_type (None: omitted), kernel, argument count, scales passed
    (None, "_quorvel_per_tensor_fp8_quant_fuse_attn_kernel", 28, True),
    (QuantType.PER_TENSOR, "_quorvel_per_tensor_fp8_quant_fuse_attn_kernel", 28, True),
    (QuantType.PER_TOKEN, "_quorvel_per_token_fp8_quant_fuse_attn_kernel", 34, True),
    (QuantType.CAST, "_quorvel_fuse_attn_kernel", 26, False),
]


@pytest.mark.parametrize("quant_type, kernel_name, count, with_scales", FP8_LAUNCHES, ids=lambda v: str(v))
def test_fp8_attention_launch(record, monkeypatch, quant_type, kernel_name, count, with_scales):
    kernel = record(kernel_name)
    switch_calls = []
    monkeypatch.setattr(functional, "enabled_fuse_attention_fp16_reduction", lambda: switch_calls.append(1) or True)
    q = torch.randn(2, 3, 10, 32, dtype=torch.float16).transpose(1, 2)
    k, v = torch.randn(2, 10, 7, 32, dtype=torch.float16), torch.randn(2, 10, 7, 32, dtype=torch.float16)

    o = functional.triton_fp8_fused_attention_fwd(q, k, v, True, None, *[quant_type] if quant_type else [])

    [(grid, args, meta)] = kernel.launches
    assert len(args) == count
    fp8_q, fp8_k = args[0], args[1]
    assert fp8_q.dtype == fp8_k.dtype == FP8 and fp8_q.shape == q.shape and args[2] is v
    mode = quant_type or QuantType.PER_TENSOR
    expected_q, expected_k = (fp8_quantize(x, fp8_dtype=FP8, quant_type=mode) for x in (q, k))
    assert torch.equal(fp8_q.float(), expected_q[0].float()) and torch.equal(fp8_k.float(), expected_k[0].float())
    q_scale, k_scale = (args[3], args[4]) if with_scales else (None, None)
    if with_scales:
        assert torch.equal(q_scale, expected_q[1]) and torch.equal(k_scale, expected_k[1])
    rest = args[5:] if with_scales else args[3:]
    assert rest[0] == 0.17677669529663687 and rest[1] is o
    assert rest[2:18] == fp8_q.stride() + fp8_k.stride() + v.stride() + o.stride()
    if quant_type == QuantType.PER_TOKEN:
        assert args[23:29] == q_scale.stride()[:3] + k_scale.stride()[:3]
    assert args[-5:] == (2, 10, 32, 3, 7)
    assert list(meta.items()) == [("HEAD_DIM", 32), ("STAGE", 3), ("ACC_TYPE", tl.float16),
                                  ("QK_ACC_TYPE", tl.float32)]
    assert len(switch_calls) == 2
    assert o.dtype == torch.float16 and o.shape == q.shape
    assert grid.__qualname__ == "triton_fp8_fused_attention_fwd.<locals>.<lambda>"
    assert grid({"BLOCK_M": 4}) == grid(args={"BLOCK_M": 4}) == (1, 20, 1)


class EqualTo:
    """A mode that is no member but compares equal to one."""

    def __init__(self, member):
        self.member = member

    def __eq__(self, other):
        return other is self.member


@pytest.mark.parametrize("member, kernel_name", [(QuantType.PER_TOKEN, "_quorvel_per_token_fp8_quant_fuse_attn_kernel"),
                                                 (QuantType.CAST, "_quorvel_fuse_attn_kernel")])
def test_fp8_attention_compares_the_mode_by_equality(record, member, kernel_name):
    kernel = record(kernel_name)
    x = torch.randn(1, 2, 8, 16, dtype=torch.float16)
    functional.triton_fp8_fused_attention_fwd(x, x, x, quant_type=EqualTo(member))
    assert len(kernel.launches) == 1


def test_fp8_attention_with_a_cast_never_reads_the_scales(record, monkeypatch):
    kernel = record("_quorvel_fuse_attn_kernel")
    monkeypatch.setattr(functional, "fp8_quantize", lambda x, fp8_dtype, quant_type: (x.to(fp8_dtype), None))
    x = torch.randn(1, 2, 8, 16, dtype=torch.float16)
    functional.triton_fp8_fused_attention_fwd(x, x, x, quant_type=QuantType.CAST)
    assert len(kernel.launches[0][1]) == 26


@pytest.mark.parametrize("result, error, message", [
    (lambda x: (x, x, x), ValueError, exact("too many values to unpack (expected 2)")),
    (lambda x: (x,), ValueError, exact("need more than 1 value to unpack")),
    (lambda x: 1.0, TypeError, exact("'float' object is not iterable")),
    (lambda x: (x.to(FP8), torch.ones(2, 8)), IndexError, "^Dimension out of range"),  # per-token scale of two axes
])
def test_fp8_attention_relies_on_the_quantization_result(record, monkeypatch, result, error, message):
    kernel = record("_quorvel_per_token_fp8_quant_fuse_attn_kernel")
    monkeypatch.setattr(functional, "fp8_quantize", lambda x, fp8_dtype, quant_type: result(x))
    x = torch.randn(1, 2, 8, 16, dtype=torch.float16)
    with pytest.raises(error, match=message):
        functional.triton_fp8_fused_attention_fwd(x, x, x, quant_type=QuantType.PER_TOKEN)
    assert kernel.launches == []


def pass_through_quantizer(calls):
    def fp8_quantize(x, fp8_dtype, quant_type):
        calls.append(quant_type)
        return x.to(fp8_dtype), torch.ones(1)

    return fp8_quantize


@pytest.mark.parametrize("quant_type, shown", [("abc", "'abc'"), (None, "None"), (3, "3")])
def test_fp8_attention_rejects_an_unknown_quant_type_after_quantizing(record, monkeypatch, quant_type, shown):
    kernels = [record(name) for name in ("_quorvel_per_tensor_fp8_quant_fuse_attn_kernel",
                                         "_quorvel_per_token_fp8_quant_fuse_attn_kernel", "_quorvel_fuse_attn_kernel")]
    quantized, switch_calls = [], []
    monkeypatch.setattr(functional, "fp8_quantize", pass_through_quantizer(quantized))
    monkeypatch.setattr(functional, "enabled_fuse_attention_fp16_reduction", lambda: switch_calls.append(1))
    x = torch.randn(1, 1, 8, 16, dtype=torch.float16)

    with pytest.raises(ValueError, match=exact(f"quant_type={shown} is invaild value!")):
        functional.triton_fp8_fused_attention_fwd(x, x, x, quant_type=quant_type)
    assert quantized == [quant_type, quant_type] and switch_calls == []
    assert all(kernel.launches == [] for kernel in kernels)


def test_fp8_quantize_refuses_an_unknown_quant_type_itself():
    x = torch.randn(1, 1, 8, 16, dtype=torch.float16)
    with pytest.raises(ValueError, match=exact("unknown quantization type 'abc'")):
        functional.triton_fp8_fused_attention_fwd(x, x, x, quant_type="abc")


# Failures: nothing is launched

HEAD_SIZE_FAILURES = [(48, 48, 48), (512, 512, 512), (64, 128, 128), (64, 64, 32)]


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("head_q, head_k, head_v", HEAD_SIZE_FAILURES)
def test_unsupported_or_unequal_head_sizes(record, monkeypatch, operator, head_q, head_k, head_v):
    kernel = record("_quorvel_fuse_attn_kernel")
    record("_quorvel_per_tensor_fp8_quant_fuse_attn_kernel")
    quantized = []
    monkeypatch.setattr(functional, "fp8_quantize", pass_through_quantizer(quantized))
    q, k, v = (meta_tensor(1, 1, 8, size) for size in (head_q, head_k, head_v))
    with pytest.raises(AssertionError) as raised:
        getattr(functional, operator)(q, k, v)
    assert raised.value.args == () and quantized == [] and kernel.launches == []


OPERAND_FAILURES = [
    ("key of another batch", (2, 2, 8, 32), (1, 2, 8, 32), (1, 2, 8, 32)),
    ("value of another length", (1, 2, 8, 32), (1, 2, 8, 32), (1, 2, 6, 32)),
    ("five-axis operands", (1, 2, 8, 4, 32), (1, 2, 8, 4, 32), (1, 2, 8, 4, 32)),
]


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("case, q_shape, k_shape, v_shape", OPERAND_FAILURES, ids=[c[0] for c in OPERAND_FAILURES])
def test_operands_the_kernels_cannot_address(record, operator, case, q_shape, k_shape, v_shape):
    kernel = record(DEFAULT_KERNEL[operator])
    q, k, v = (torch.randn(shape, dtype=torch.float16) for shape in (q_shape, k_shape, v_shape))
    message = (f"{operator}: expected q of shape (Z, H, N_CTX, D) and k, v of shape (Z, H, SEQLEN_K, D), "
               f"got {q_shape}, {k_shape} and {v_shape}")
    with pytest.raises(ValueError, match=exact(message)):
        getattr(functional, operator)(q, k, v)
    assert kernel.launches == []


@pytest.mark.parametrize("operator", OPERATORS)
def test_operands_with_too_few_axes_fail_at_their_first_missing_size(record, operator):
    kernel = record(DEFAULT_KERNEL[operator])
    q, kv = torch.randn(2, 8, 16, dtype=torch.float16), torch.randn(1, 2, 8, 16, dtype=torch.float16)
    with pytest.raises(IndexError, match="^Dimension out of range"):
        getattr(functional, operator)(q, kv, kv)
    with pytest.raises(IndexError, match=exact("tuple index out of range")):
        getattr(functional, operator)(kv, kv[0, 0], kv)
    assert kernel.launches == []


def test_per_token_scales_must_cover_every_row(record, monkeypatch):
    kernel = record("_quorvel_per_token_fp8_quant_fuse_attn_kernel")
    monkeypatch.setattr(functional, "fp8_quantize", lambda x, fp8_dtype, quant_type: (x.to(FP8), torch.ones(1, 1, 4)))
    x = torch.randn(1, 1, 8, 16, dtype=torch.float16)
    message = "triton_fp8_fused_attention_fwd: a per-token scale must have the shape (1, 1, 8), got (1, 1, 4)"
    with pytest.raises(ValueError, match=exact(message)):
        functional.triton_fp8_fused_attention_fwd(x, x, x, quant_type=QuantType.PER_TOKEN)
    assert kernel.launches == []


def test_operands_are_still_checked_when_assertions_are_skipped():
    out = run_optimised("""
        import torch
        from quorvel.nn import functional
        q, kv = torch.randn(1, 1, 8, 64, dtype=torch.float16), torch.randn(1, 1, 8, 32, dtype=torch.float16)
        empty_heads = torch.randn(1, 1, 8, 0, dtype=torch.float16)
        for args in [(q, kv, kv), (empty_heads,) * 3]:
            try:
                functional.triton_fused_attention_fwd(*args)
            except Exception as error:
                print(type(error).__name__, error)
    """)
    assert out.splitlines() == [
        "ValueError triton_fused_attention_fwd: expected q of shape (Z, H, N_CTX, D) and k, v of shape "
        "(Z, H, SEQLEN_K, D), got (1, 1, 8, 64), (1, 1, 8, 32) and (1, 1, 8, 32)",
        "ZeroDivisionError float division by zero",
    ]


# Argument errors and traceback entries

@pytest.mark.parametrize("operator, args, message", [
    ("triton_fused_attention_fwd", 2, "triton_fused_attention_fwd() takes at least 3 positional arguments (2 given)"),
    ("triton_fused_attention_fwd", 6, "triton_fused_attention_fwd() takes at most 5 positional arguments (6 given)"),
    ("triton_fp8_fused_attention_fwd", 2,
     "triton_fp8_fused_attention_fwd() takes at least 3 positional arguments (2 given)"),
    ("triton_fp8_fused_attention_fwd", 7,
     "triton_fp8_fused_attention_fwd() takes at most 6 positional arguments (7 given)"),
])
def test_argument_counts(operator, args, message):
    with pytest.raises(TypeError, match=exact(message)):
        getattr(functional, operator)(*[None] * args)


def test_fp8_attention_defaults():
    function = functional.triton_fp8_fused_attention_fwd.__wrapped__
    assert function.__defaults__ == (False, None, QuantType.PER_TENSOR) and function.__kwdefaults__ is None
    assert function.__annotations__ == {"quant_type": "QuantType"}


@pytest.mark.parametrize("operator", OPERATORS)
def test_traceback_entries_of_the_operator_and_its_grid(record, operator):
    kernel = record(DEFAULT_KERNEL[operator])
    x = meta_tensor(1, 1, 8, 16)
    getattr(functional, operator)(x, x, x)
    [(grid, _, _)] = kernel.launches
    with pytest.raises(KeyError) as failure:
        grid({"BLOCK_N": 64})
    assert failure.traceback[-1].name == f"quorvel.nn.functional.{operator}.lambda"
    assert failure.traceback[-1].path == "src/quorvel/nn/functional"
    with pytest.raises(AssertionError) as failure:
        getattr(functional, operator)(x, x, meta_tensor(1, 1, 8, 32))
    assert failure.traceback[-1].name == f"quorvel.nn.functional.{operator}"


# fp8_quantize, as the FP8 kernels read it

def test_fp8_quantize_per_tensor_gives_one_scale():
    x = torch.randn(2, 3, 5, 16, dtype=torch.bfloat16)
    quantized, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=QuantType.PER_TENSOR)
    assert quantized.dtype == FP8 and quantized.shape == x.shape
    assert scale.shape == (1,) and scale.dtype == torch.float32
    assert scale.item() == pytest.approx(x.float().abs().max().item() / E4M3_MAX)
    torch.testing.assert_close(quantized.float() * scale, x.float(), atol=0.0, rtol=0.07)


def test_fp8_quantize_per_token_gives_one_scale_per_row_in_row_order():
    [x] = heads("qkv", 1, 2, 3, 5, 16, torch.float16)
    quantized, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=QuantType.PER_TOKEN)
    assert scale.shape == (2, 3, 5) and scale.is_contiguous() and scale.dtype == torch.float32
    torch.testing.assert_close(scale, x.float().abs().amax(-1) / E4M3_MAX)
    assert quantized.float().abs().amax(-1).eq(E4M3_MAX).all()
    torch.testing.assert_close(quantized.float() * scale[..., None], x.float(), atol=0.0, rtol=0.07)


def test_fp8_quantize_cast_saturates_instead_of_overflowing():
    x = torch.tensor([[1.5, -1000.0, 60000.0, 0.0]], dtype=torch.float16)
    quantized, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=QuantType.CAST)
    assert quantized.float().tolist() == [[1.5, -E4M3_MAX, E4M3_MAX, 0.0]]
    assert scale.tolist() == [1.0]


def test_fp8_quantize_of_zeros_stays_finite():
    quantized, scale = fp8_quantize(torch.zeros(2, 4, dtype=torch.float16), fp8_dtype=FP8,
                                    quant_type=QuantType.PER_TOKEN)
    assert quantized.float().eq(0).all() and scale.gt(0).all()
