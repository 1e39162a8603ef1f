"""Fused scaled-dot-product attention kernels (forward).

o[z, h] = softmax(sm_scale · Q[z, h] · K[z, h]ᵀ) · V[z, h], the softmax over
the key axis. Grid (cdiv(N_CTX, BLOCK_M), Z·H): program (m, z·H + h) owns
BLOCK_M query rows of one head and streams the keys and values in blocks of
BLOCK_N with an online softmax (running row maximum, running row sum and an
output accumulator rescaled as the maximum grows), so the score matrix is
never stored. Every tensor is addressed through its own element strides, in
the axis order batch, head, position, head dimension; rows at or past N_CTX
and keys at or past SEQLEN_K are masked.

STAGE 1 attends to every key. STAGE 3 is causal, aligned at the top left as
PyTorch's ``is_causal`` is: query i sees keys 0 to i. It runs in two stages:
the key blocks wholly below the program's first row without a causal mask,
then the blocks along the diagonal with it; later keys are never loaded.

Tiles are loaded in their dtypes and the products are taken in
``QK_ACC_TYPE`` (scores) and ``ACC_TYPE`` (output): fp32 unless the operator
allows fp16 reductions of fp16 inputs. The softmax, its running sum and the
running output are kept in fp32 either way. A 16-bit product never leaves
the 16-bit range for inputs inside it: the score product takes the query
already scaled, and the output product of one key block takes that block's
probabilities divided by their sum, so that it is a weighted mean of values.

Tuning is keyed on the tuning size ``N_CTX_for_tune`` instead of N_CTX, with
the head size and the stage.
"""

import triton
import triton.language as tl
from triton import knobs

from .precision import dot_operand
from .tuning import autotune

_LOG2E = tl.constexpr(1.4426950408889634)


def _configs():
    """Smallest tile first; 2 to 4 stages of key and value blocks in flight."""
    return [
        triton.Config({"BLOCK_M": block_m, "BLOCK_N": block_n}, num_stages=stages, num_warps=warps)
        for block_m in (64, 128) for block_n in (32, 64) for stages in (2, 3, 4) for warps in (4, 8)
    ]


def _prune_configs(configs, named_args, **kwargs):
    """Keeps tiles whose fp32 query and key blocks fit the registers; under the interpreter, the smallest."""
    head_dim = kwargs["HEAD_DIM"]
    fitting = [c for c in configs
               if c.kwargs["BLOCK_M"] * head_dim <= 128 * 128 and c.kwargs["BLOCK_N"] * head_dim <= 64 * 128]
    if knobs.runtime.interpret:
        return fitting[:1]
    return fitting


def _autotune(fn):
    return autotune(_configs(), ["N_CTX_for_tune", "HEAD_DIM", "STAGE"], _prune_configs)(fn)


@triton.jit
def _attend_key_blocks(
    acc, l_i, m_i, q, row_scale, rows,
    k_ptr, v_ptr, k_scale_ptr, stride_kn, stride_kd, stride_vn, stride_vd, stride_ksn,
    start, stop, SEQLEN_K,
    CAUSAL_MASK: tl.constexpr, PER_TOKEN_K: tl.constexpr,
    ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr,
    BLOCK_N: tl.constexpr, HEAD_DIM: tl.constexpr,
):
    """Folds the keys start..stop (step BLOCK_N) into the online softmax of the query tile ``q``.

    Scores are q·kᵀ times ``row_scale`` (sm_scale·log2(e), per row) and, with
    ``PER_TOKEN_K``, times each key's scale; the softmax uses base 2.
    """
    dims = tl.arange(0, HEAD_DIM)
    # A 16-bit accumulator multiplies 16-bit tiles; otherwise the tiles go to
    # the tensor cores in their own type with a float32 accumulator. The 16-bit
    # product takes the query scaled beforehand: its sums are then the scaled
    # scores, not the raw products that grow with the head size and overflow.
    if QK_ACC_TYPE == tl.float16:
        q = (q.to(tl.float32) * row_scale[:, None]).to(tl.float16)
    else:
        q = dot_operand(q)
    for start_n in range(start, stop, BLOCK_N):
        cols = start_n + tl.arange(0, BLOCK_N)
        col_valid = cols < SEQLEN_K
        kt = tl.load(k_ptr + dims[:, None] * stride_kd + cols[None, :] * stride_kn, mask=col_valid[None, :], other=0.0)
        if QK_ACC_TYPE == tl.float16:
            qk = tl.dot(q, kt.to(tl.float16), out_dtype=tl.float16).to(tl.float32)
        else:
            qk = tl.dot(q, dot_operand(kt), out_dtype=tl.float32) * row_scale[:, None]
        if PER_TOKEN_K:
            k_scale = tl.load(k_scale_ptr + cols * stride_ksn, mask=col_valid, other=0.0).to(tl.float32)
            qk = qk * k_scale[None, :]
        keep = col_valid[None, :]
        if CAUSAL_MASK:
            keep = keep & (cols[None, :] <= rows[:, None])
        qk = tl.where(keep, qk, float("-inf"))

        m_new = tl.maximum(m_i, tl.max(qk, 1))
        p = tl.math.exp2(qk - m_new[:, None])
        alpha = tl.math.exp2(m_i - m_new)
        block_sum = tl.sum(p, 1)
        l_i = l_i * alpha + block_sum
        v = tl.load(v_ptr + cols[:, None] * stride_vn + dims[None, :] * stride_vd, mask=col_valid[:, None], other=0.0)
        acc = acc * alpha[:, None]
        if ACC_TYPE == tl.float16:
            # The 16-bit product of this block alone, of probabilities that sum
            # to one: a weighted mean of the values, inside their range. The
            # running sum of the blocks stays in float32.
            block_sum = tl.where(block_sum == 0.0, 1.0, block_sum)
            weights = (p / block_sum[:, None]).to(tl.float16)
            block_mean = tl.dot(weights, v.to(tl.float16), out_dtype=tl.float16)
            acc += block_mean.to(tl.float32) * block_sum[:, None]
        else:
            # The probabilities take the values' type, as they would stored to memory.
            acc = tl.dot(dot_operand(p.to(v.dtype)), dot_operand(v), acc)
        m_i = m_new
    return acc, l_i, m_i


@triton.jit
def _attention_tile(
    q_ptr, k_ptr, v_ptr, o_ptr, q_scale_ptr, k_scale_ptr, sm_scale,
    stride_qz, stride_qh, stride_qm, stride_qk,
    stride_kz, stride_kh, stride_kn, stride_kk,
    stride_vz, stride_vh, stride_vn, stride_vk,
    stride_oz, stride_oh, stride_om, stride_on,
    stride_qsz, stride_qsh, stride_qsm,
    stride_ksz, stride_ksh, stride_ksn,
    H, N_CTX, SEQLEN_K,
    SCALES: tl.constexpr, HEAD_DIM: tl.constexpr, STAGE: tl.constexpr,
    ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr,
):
    """One program of the three kernels. SCALES: 0 none, 1 one per tensor, 2 one per token."""
    start_m = tl.program_id(0)
    off_hz = tl.program_id(1)
    off_z = (off_hz // H).to(tl.int64)
    off_h = (off_hz % H).to(tl.int64)
    q_ptr += off_z * stride_qz + off_h * stride_qh
    k_ptr += off_z * stride_kz + off_h * stride_kh
    v_ptr += off_z * stride_vz + off_h * stride_vh
    o_ptr += off_z * stride_oz + off_h * stride_oh

    rows = start_m * BLOCK_M + tl.arange(0, BLOCK_M)
    row_valid = rows < N_CTX
    dims = tl.arange(0, HEAD_DIM)
    q = tl.load(q_ptr + rows[:, None] * stride_qm + dims[None, :] * stride_qk, mask=row_valid[:, None], other=0.0)

    qk_scale = sm_scale * _LOG2E
    if SCALES == 1:
        qk_scale *= tl.load(q_scale_ptr).to(tl.float32) * tl.load(k_scale_ptr).to(tl.float32)
    row_scale = tl.full([BLOCK_M], 1.0, tl.float32) * qk_scale
    if SCALES == 2:
        q_scale_ptr += off_z * stride_qsz + off_h * stride_qsh
        k_scale_ptr += off_z * stride_ksz + off_h * stride_ksh
        row_scale *= tl.load(q_scale_ptr + rows * stride_qsm, mask=row_valid, other=0.0).to(tl.float32)

    m_i = tl.full([BLOCK_M], float("-inf"), tl.float32)
    l_i = tl.zeros([BLOCK_M], dtype=tl.float32)
    acc = tl.zeros([BLOCK_M, HEAD_DIM], dtype=tl.float32)
    # Causal: the key blocks below the tile's first row need no mask, those along the diagonal do.
    unmasked_stop = SEQLEN_K
    if STAGE == 3:
        unmasked_stop = tl.minimum(start_m * BLOCK_M, SEQLEN_K) // BLOCK_N * BLOCK_N
    acc, l_i, m_i = _attend_key_blocks(
        acc, l_i, m_i, q, row_scale, rows, k_ptr, v_ptr, k_scale_ptr,
        stride_kn, stride_kk, stride_vn, stride_vk, stride_ksn, 0, unmasked_stop, SEQLEN_K,
        False, SCALES == 2, ACC_TYPE, QK_ACC_TYPE, BLOCK_N, HEAD_DIM)
    if STAGE == 3:
        diagonal_stop = tl.minimum((start_m + 1) * BLOCK_M, SEQLEN_K)
        acc, l_i, m_i = _attend_key_blocks(
            acc, l_i, m_i, q, row_scale, rows, k_ptr, v_ptr, k_scale_ptr,
            stride_kn, stride_kk, stride_vn, stride_vk, stride_ksn, unmasked_stop, diagonal_stop, SEQLEN_K,
            True, SCALES == 2, ACC_TYPE, QK_ACC_TYPE, BLOCK_N, HEAD_DIM)

    # Without keys there is nothing to average: the output is 0, as in PyTorch.
    l_i = tl.where(l_i == 0.0, 1.0, l_i)
    out = acc / l_i[:, None]
    tl.store(o_ptr + rows[:, None] * stride_om + dims[None, :] * stride_on, out.to(o_ptr.dtype.element_ty),
             mask=row_valid[:, None])


@_autotune
@triton.jit
def _quorvel_fuse_attn_kernel(
    Q, K, V, sm_scale, Out,
    stride_qz, stride_qh, stride_qm, stride_qk,
    stride_kz, stride_kh, stride_kn, stride_kk,
    stride_vz, stride_vh, stride_vn, stride_vk,
    stride_oz, stride_oh, stride_om, stride_on,
    Z, H, N_CTX_for_tune, N_CTX, SEQLEN_K,
    HEAD_DIM: tl.constexpr, STAGE: tl.constexpr, ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr,
    BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr,
):
    """Attention of Q and K as they are (16-bit, or FP8 taken at face value) with 16-bit V."""
    _attention_tile(
        Q, K, V, Out, None, None, sm_scale,
        stride_qz, stride_qh, stride_qm, stride_qk, stride_kz, stride_kh, stride_kn, stride_kk,
        stride_vz, stride_vh, stride_vn, stride_vk, stride_oz, stride_oh, stride_om, stride_on,
        0, 0, 0, 0, 0, 0,
        H, N_CTX, SEQLEN_K, 0, HEAD_DIM, STAGE, ACC_TYPE, QK_ACC_TYPE, BLOCK_M, BLOCK_N)


@_autotune
@triton.jit
def _quorvel_per_tensor_fp8_quant_fuse_attn_kernel(
    Q, K, V, Q_scale, K_scale, sm_scale, Out,
    stride_qz, stride_qh, stride_qm, stride_qk,
    stride_kz, stride_kh, stride_kn, stride_kk,
    stride_vz, stride_vh, stride_vn, stride_vk,
    stride_oz, stride_oh, stride_om, stride_on,
    Z, H, N_CTX_for_tune, N_CTX, SEQLEN_K,
    HEAD_DIM: tl.constexpr, STAGE: tl.constexpr, ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr,
    BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr,
):
    """Attention of Q·Q_scale and K·K_scale: FP8 Q and K, each with one scale (element 0 of its scale tensor)."""
    _attention_tile(
        Q, K, V, Out, Q_scale, K_scale, sm_scale,
        stride_qz, stride_qh, stride_qm, stride_qk, stride_kz, stride_kh, stride_kn, stride_kk,
        stride_vz, stride_vh, stride_vn, stride_vk, stride_oz, stride_oh, stride_om, stride_on,
        0, 0, 0, 0, 0, 0,
        H, N_CTX, SEQLEN_K, 1, HEAD_DIM, STAGE, ACC_TYPE, QK_ACC_TYPE, BLOCK_M, BLOCK_N)


@_autotune
@triton.jit
def _quorvel_per_token_fp8_quant_fuse_attn_kernel(
    Q, K, V, Q_scale, K_scale, sm_scale, Out,
    stride_qz, stride_qh, stride_qm, stride_qk,
    stride_kz, stride_kh, stride_kn, stride_kk,
    stride_vz, stride_vh, stride_vn, stride_vk,
    stride_oz, stride_oh, stride_om, stride_on,
    stride_qsz, stride_qsh, stride_qsm,
    stride_ksz, stride_ksh, stride_ksn,
    Z, H, N_CTX_for_tune, N_CTX, SEQLEN_K,
    HEAD_DIM: tl.constexpr, STAGE: tl.constexpr, ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr,
    BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr,
):
    """Attention of FP8 Q and K with one scale per token.

    Q_scale[z, h, m] scales query row m and K_scale[z, h, n] key row n, each
    addressed with its three strides (batch, head, position).
    """
    _attention_tile(
        Q, K, V, Out, Q_scale, K_scale, sm_scale,
        stride_qz, stride_qh, stride_qm, stride_qk, stride_kz, stride_kh, stride_kn, stride_kk,
        stride_vz, stride_vh, stride_vn, stride_vk, stride_oz, stride_oh, stride_om, stride_on,
        stride_qsz, stride_qsh, stride_qsm, stride_ksz, stride_ksh, stride_ksn,
        H, N_CTX, SEQLEN_K, 2, HEAD_DIM, STAGE, ACC_TYPE, QK_ACC_TYPE, BLOCK_M, BLOCK_N)
