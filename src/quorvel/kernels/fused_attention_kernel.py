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
PyTorch's ``is_causal`` is: query i sees keys 0 to i. Each program runs two
loops: the whole key blocks that every row of its tile sees (for STAGE 3
those wholly below its first row) without any mask, then the rest (the
partial block at the end of the keys and, for STAGE 3, the blocks along the
diagonal) with the masks; later keys are never loaded. Where no block needs a
mask the second loop is not compiled at all (the heuristic UNMASKED_ONLY).

Tiles are loaded in their dtypes and the products are taken in
``QK_ACC_TYPE`` (scores) and ``ACC_TYPE`` (output): fp32 unless the operator
allows fp16 reductions of fp16 inputs. The softmax, its running sum and the
running output are kept in fp32 either way. A 16-bit product never leaves
the 16-bit range for inputs inside it: the score product takes the query
already scaled, and the output product of one key block takes that block's
probabilities divided by their sum, so that it is a weighted mean of values.

Tuning is keyed on the tuning size ``N_CTX_for_tune`` instead of N_CTX, with
the head size, the stage and the path (TMA or not).

On devices with TMA (compute capability 9.0) and from head size 128 on, Q, K,
V and the output go to the kernels as tensor descriptors of (Z, H, length,
HEAD_DIM) where their layouts allow (see ``descriptors``); ``TMA`` then loads
and stores whole boxes of one head by their coordinates, zero-filled past the
end of the head, and the strides go unused. Elsewhere the kernels take
pointers and strides.
"""

import triton
import triton.language as tl
from triton import knobs

from .descriptors import DescriptorLaunch, Operand, box_hook
from .precision import dot_operand
from .tuning import autotune

_LOG2E = tl.constexpr(1.4426950408889634)


def _query_box(nargs):
    return [1, 1, nargs["BLOCK_M"], nargs["HEAD_DIM"]]


def _key_box(nargs):
    return [1, 1, nargs["BLOCK_N"], nargs["HEAD_DIM"]]


# The tensors that go as descriptors on devices with TMA: one box of one head each.
_OPERANDS = [Operand("Q", _query_box), Operand("K", _key_box), Operand("V", _key_box), Operand("Out", _query_box)]


def _configs():
    """Smallest tile first; 2 to 4 stages of key and value blocks in flight."""
    return [
        triton.Config({"BLOCK_M": block_m, "BLOCK_N": block_n}, num_stages=stages, num_warps=warps,
                      pre_hook=box_hook(_OPERANDS))
        for block_m in (64, 128) for block_n in (32, 64) for stages in (2, 3, 4) for warps in (4, 8)
    ]


# fp32 output accumulator and score tile per thread beyond which the compiled
# loop spills registers: 128x64 tiles on 4 warps at head size 128 do through
# pointers, not through descriptors (no addresses held in registers).
_MAX_TILE_REGISTERS = 160
_MAX_TILE_REGISTERS_TMA = 192


def _fits_registers(config, head_dim, tma):
    block_m, block_n = config.kwargs["BLOCK_M"], config.kwargs["BLOCK_N"]
    budget = _MAX_TILE_REGISTERS_TMA if tma else _MAX_TILE_REGISTERS
    return block_m * (head_dim + block_n) <= budget * 32 * config.num_warps


def _prune_configs(configs, named_args, **kwargs):
    """Keeps tiles whose fp32 query and key blocks fit the registers without spilling; under the interpreter,
    the smallest."""
    head_dim = kwargs["HEAD_DIM"]
    tma = kwargs.get("TMA", False)
    fitting = [c for c in configs
               if c.kwargs["BLOCK_M"] * head_dim <= 128 * 128 and c.kwargs["BLOCK_N"] * head_dim <= 64 * 128
               and _fits_registers(c, head_dim, tma)]
    if knobs.runtime.interpret:
        return fitting[:1]
    return fitting


def _unmasked_only(args):
    """Whether no key block needs a mask: attention to every key, whole blocks of keys and a scale that
    is not negative. The masked loop is then left out of the compiled kernel."""
    return args["STAGE"] == 1 and args["SEQLEN_K"] % args["BLOCK_N"] == 0 and args["sm_scale"] >= 0


# Head sizes from which a key block takes fewer instructions through descriptors
# than through cp.async: below, the TMA issue of K and V (a barrier, an elected
# thread, the expected bytes) costs more than the addresses it saves.
_MIN_TMA_HEAD_DIM = 128


def _autotune(fn):
    """Autotuned over the tiles; the heuristic sees each configuration's BLOCK_N. Q, K, V and the
    output go as descriptors where the device and their layouts allow, from ``_MIN_TMA_HEAD_DIM`` on."""
    fn = triton.heuristics({"UNMASKED_ONLY": _unmasked_only})(fn)
    tuned = autotune(_configs(), ["N_CTX_for_tune", "HEAD_DIM", "STAGE", "TMA"], _prune_configs)(fn)
    return DescriptorLaunch(tuned, _OPERANDS, lambda meta: meta["HEAD_DIM"] >= _MIN_TMA_HEAD_DIM)


@triton.jit
def _attend_key_blocks(
    acc, l_i, m_i, q, row_scale, rows,
    k_ptr, v_ptr, k_scale_ptr, off_z, off_h, stride_kn, stride_kd, stride_vn, stride_vd, stride_ksn,
    start, stop, SEQLEN_K,
    MASKED: tl.constexpr, CAUSAL_MASK: tl.constexpr, PER_TOKEN_K: tl.constexpr,
    ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr,
    BLOCK_N: tl.constexpr, HEAD_DIM: tl.constexpr, TMA: tl.constexpr,
):
    """Folds the keys start..stop (step BLOCK_N) into the online softmax of the query tile ``q``.

    Scores are q·kᵀ times ``row_scale`` (sm_scale·log2(e), per row) and, with
    ``PER_TOKEN_K``, times each key's scale; the softmax uses base 2. Only a
    ``MASKED`` call (the block at the end of the keys, the blocks along the
    causal diagonal, any block under a negative scale) tests which keys count;
    elsewhere every key does and, the scale being positive, it goes into the
    exponent's one multiply-add: exp2(qk · scale − m), m the running maximum of
    the scaled scores. With ``TMA`` the keys and values come through the
    descriptors ``k_ptr`` and ``v_ptr`` of head (off_z, off_h), which fill
    positions past the end with zeros.
    """
    # A 16-bit accumulator multiplies 16-bit tiles; otherwise the tiles go to
    # the tensor cores in their own type with a float32 accumulator. The 16-bit
    # product takes the query scaled beforehand: its sums are then the scaled
    # scores, not the raw products that grow with the head size and overflow.
    if QK_ACC_TYPE == tl.float16:
        q = (q.to(tl.float32) * row_scale[:, None]).to(tl.float16)
        # The scores come out scaled.
        row_scale = tl.full(row_scale.shape, 1.0, tl.float32)
    else:
        q = dot_operand(q)
    if not TMA:
        # Block pointers: the tiles' addresses advance along the keys by one add.
        kt_block = tl.make_block_ptr(k_ptr, (HEAD_DIM, SEQLEN_K), (stride_kd, stride_kn), (0, start),
                                     (HEAD_DIM, BLOCK_N), (0, 1))
        v_block = tl.make_block_ptr(v_ptr, (SEQLEN_K, HEAD_DIM), (stride_vn, stride_vd), (start, 0),
                                    (BLOCK_N, HEAD_DIM), (1, 0))
    for start_n in range(start, stop, BLOCK_N):
        cols = start_n + tl.arange(0, BLOCK_N)
        col_valid = cols < SEQLEN_K
        if TMA:
            kt = tl.trans(k_ptr.load([off_z, off_h, start_n, 0]).reshape(BLOCK_N, HEAD_DIM))
        elif MASKED:
            kt = tl.load(kt_block, boundary_check=(1,), padding_option="zero")
        else:
            kt = tl.load(kt_block)
        if QK_ACC_TYPE == tl.float16:
            qk = tl.dot(q, kt.to(tl.float16), out_dtype=tl.float16).to(tl.float32)
        else:
            qk = tl.dot(q, dot_operand(kt), out_dtype=tl.float32)
        if PER_TOKEN_K:
            if MASKED:
                k_scale = tl.load(k_scale_ptr + cols * stride_ksn, mask=col_valid, other=0.0)
            else:
                k_scale = tl.load(k_scale_ptr + cols * stride_ksn)
            qk = qk * k_scale.to(tl.float32)[None, :]
        if MASKED:
            keep = col_valid[None, :]
            if CAUSAL_MASK:
                keep = keep & (cols[None, :] <= rows[:, None])
            qk = tl.where(keep, qk * row_scale[:, None], float("-inf"))
            m_new = tl.maximum(m_i, tl.max(qk, 1))
            p = tl.math.exp2(qk - m_new[:, None])
        else:
            m_new = tl.maximum(m_i, tl.max(qk, 1) * row_scale)
            p = tl.math.exp2(qk * row_scale[:, None] - m_new[:, None])
        alpha = tl.math.exp2(m_i - m_new)
        block_sum = tl.sum(p, 1)
        l_i = l_i * alpha + block_sum
        if TMA:
            v = v_ptr.load([off_z, off_h, start_n, 0]).reshape(BLOCK_N, HEAD_DIM)
        elif MASKED:
            v = tl.load(v_block, boundary_check=(0,), padding_option="zero")
        else:
            v = tl.load(v_block)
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
        if not TMA:
            kt_block = tl.advance(kt_block, (0, BLOCK_N))
            v_block = tl.advance(v_block, (BLOCK_N, 0))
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
    UNMASKED_ONLY: tl.constexpr, TMA: tl.constexpr,
):
    """One program of the three kernels. SCALES: 0 none, 1 one per tensor, 2 one per token.
    UNMASKED_ONLY: no block needs a mask (see ``_unmasked_only``). TMA: Q, K, V and the output
    come as tensor descriptors of shape (Z, H, length, HEAD_DIM), their strides unused."""
    start_m = tl.program_id(0)
    off_hz = tl.program_id(1)
    # Descriptors take 32-bit coordinates; pointers 64-bit offsets.
    off_z = off_hz // H
    off_h = off_hz % H
    if not TMA:
        off_z = off_z.to(tl.int64)
        off_h = off_h.to(tl.int64)
        q_ptr += off_z * stride_qz + off_h * stride_qh
        k_ptr += off_z * stride_kz + off_h * stride_kh
        v_ptr += off_z * stride_vz + off_h * stride_vh
        o_ptr += off_z * stride_oz + off_h * stride_oh

    rows = start_m * BLOCK_M + tl.arange(0, BLOCK_M)
    row_valid = rows < N_CTX
    if TMA:
        q = q_ptr.load([off_z, off_h, start_m * BLOCK_M, 0]).reshape(BLOCK_M, HEAD_DIM)
    else:
        dims = tl.arange(0, HEAD_DIM)
        q = tl.load(q_ptr + rows[:, None] * stride_qm + dims[None, :] * stride_qk, mask=row_valid[:, None],
                    other=0.0)

    qk_scale = sm_scale * _LOG2E
    if SCALES == 1:
        qk_scale *= tl.load(q_scale_ptr).to(tl.float32) * tl.load(k_scale_ptr).to(tl.float32)
    row_scale = tl.full([BLOCK_M], 1.0, tl.float32) * qk_scale
    if SCALES == 2:
        q_scale_ptr += off_z.to(tl.int64) * stride_qsz + off_h.to(tl.int64) * stride_qsh
        k_scale_ptr += off_z.to(tl.int64) * stride_ksz + off_h.to(tl.int64) * stride_ksh
        row_scale *= tl.load(q_scale_ptr + rows * stride_qsm, mask=row_valid, other=0.0).to(tl.float32)

    m_i = tl.full([BLOCK_M], float("-inf"), tl.float32)
    l_i = tl.zeros([BLOCK_M], dtype=tl.float32)
    acc = tl.zeros([BLOCK_M, HEAD_DIM], dtype=tl.float32)
    # Whole key blocks below the causal diagonal need no mask; the last,
    # partial block and (causal) the blocks along the diagonal do.
    masked_start = SEQLEN_K // BLOCK_N * BLOCK_N
    masked_stop = SEQLEN_K
    if STAGE == 3:
        masked_start = tl.minimum(start_m * BLOCK_M // BLOCK_N * BLOCK_N, masked_start)
        masked_stop = tl.minimum((start_m + 1) * BLOCK_M, SEQLEN_K)
    # The unmasked loop takes the row maximum before scaling, which a negative
    # scale would turn into the minimum: then every block takes the masked loop.
    masked_start = tl.where(qk_scale < 0.0, 0, masked_start)
    acc, l_i, m_i = _attend_key_blocks(
        acc, l_i, m_i, q, row_scale, rows, k_ptr, v_ptr, k_scale_ptr, off_z, off_h,
        stride_kn, stride_kk, stride_vn, stride_vk, stride_ksn, 0, masked_start, SEQLEN_K,
        False, False, SCALES == 2, ACC_TYPE, QK_ACC_TYPE, BLOCK_N, HEAD_DIM, TMA)
    if not UNMASKED_ONLY:
        acc, l_i, m_i = _attend_key_blocks(
            acc, l_i, m_i, q, row_scale, rows, k_ptr, v_ptr, k_scale_ptr, off_z, off_h,
            stride_kn, stride_kk, stride_vn, stride_vk, stride_ksn, masked_start, masked_stop, SEQLEN_K,
            True, STAGE == 3, SCALES == 2, ACC_TYPE, QK_ACC_TYPE, BLOCK_N, HEAD_DIM, TMA)

    # Without keys there is nothing to average: the output is 0, as in PyTorch.
    l_i = tl.where(l_i == 0.0, 1.0, l_i)
    out = acc / l_i[:, None]
    if TMA:
        # Rows past the end of the queries are not written.
        o_ptr.store([off_z, off_h, start_m * BLOCK_M, 0], out.to(o_ptr.dtype).reshape(1, 1, BLOCK_M, HEAD_DIM))
    else:
        # A block pointer: the store's addresses and row mask are not held through the loops.
        o_block = tl.make_block_ptr(o_ptr, (N_CTX, HEAD_DIM), (stride_om, stride_on), (start_m * BLOCK_M, 0),
                                    (BLOCK_M, HEAD_DIM), (1, 0))
        tl.store(o_block, out.to(o_ptr.dtype.element_ty), boundary_check=(0,))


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
    BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, UNMASKED_ONLY: tl.constexpr, TMA: tl.constexpr = False,
):
    """Attention of Q and K as they are (16-bit, or FP8 taken at face value) with 16-bit V."""
    _attention_tile(
        Q, K, V, Out, None, None, sm_scale,
        stride_qz, stride_qh, stride_qm, stride_qk, stride_kz, stride_kh, stride_kn, stride_kk,
        stride_vz, stride_vh, stride_vn, stride_vk, stride_oz, stride_oh, stride_om, stride_on,
        0, 0, 0, 0, 0, 0,
        H, N_CTX, SEQLEN_K, 0, HEAD_DIM, STAGE, ACC_TYPE, QK_ACC_TYPE, BLOCK_M, BLOCK_N,
        UNMASKED_ONLY, TMA)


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
    BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, UNMASKED_ONLY: tl.constexpr, TMA: tl.constexpr = False,
):
    """Attention of Q·Q_scale and K·K_scale: FP8 Q and K, each with one scale (element 0 of its scale tensor)."""
    _attention_tile(
        Q, K, V, Out, Q_scale, K_scale, sm_scale,
        stride_qz, stride_qh, stride_qm, stride_qk, stride_kz, stride_kh, stride_kn, stride_kk,
        stride_vz, stride_vh, stride_vn, stride_vk, stride_oz, stride_oh, stride_om, stride_on,
        0, 0, 0, 0, 0, 0,
        H, N_CTX, SEQLEN_K, 1, HEAD_DIM, STAGE, ACC_TYPE, QK_ACC_TYPE, BLOCK_M, BLOCK_N,
        UNMASKED_ONLY, TMA)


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
    BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, UNMASKED_ONLY: tl.constexpr, TMA: tl.constexpr = False,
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
        H, N_CTX, SEQLEN_K, 2, HEAD_DIM, STAGE, ACC_TYPE, QK_ACC_TYPE, BLOCK_M, BLOCK_N,
        UNMASKED_ONLY, TMA)
