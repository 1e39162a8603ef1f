"""Autotuned GEMM kernels with fused prologues and epilogues.

Every kernel computes a tile of c = x · wᵀ with w given as (N, K) and read
through its strides, then applies its epilogue (dequantization scales, bias,
LoRA term, multiplier, residual, activation) before the one store. A tensor
argument passed as None is never read, whatever the flags say. Tuning is keyed
on the tuning size ``M_for_tune`` instead of M. The reduction width K is a
compile-time constant: a model has few weight widths, tuning is per K anyway,
and the K loop gets constant bounds.

On devices with TMA (compute capability 9.0) x and w go to the kernels as
tensor descriptors where their layouts allow (see ``descriptors``): ``TMA``
then loads whole tiles by their coordinates, zero-filled past the edges, in
place of masked loads; the epilogue's tensors stay pointers.
"""

import triton
import triton.language as tl
from triton import knobs

from .activation_fns import _IDENTITY, apply_activation
from .descriptors import DescriptorLaunch, Operand, box_hook
from .precision import dot_operand
from .tuning import autotune


# The tensors that go as descriptors on devices with TMA: x by (BLOCK_M, BLOCK_K) boxes (FP8 kernels: x
# of a batch dimension, one batch per box), w of (N, K) by (BLOCK_N, BLOCK_K) boxes.
_OPERANDS_16BIT = [Operand("x_ptr", lambda nargs: [nargs["BLOCK_M"], nargs["BLOCK_K"]]),
                   Operand("w_ptr", lambda nargs: [nargs["BLOCK_N"], nargs["BLOCK_K"]])]
_OPERANDS_FP8 = [Operand("x_ptr", lambda nargs: [1, nargs["BLOCK_M"], nargs["BLOCK_K"]], rank=3),
                 Operand("w_ptr", lambda nargs: [nargs["BLOCK_N"], nargs["BLOCK_K"]])]


def _configs(tiles, operands):
    return [
        triton.Config({"BLOCK_M": bm, "BLOCK_N": bn, "BLOCK_K": bk, "GROUP_M": 8}, num_stages=stages, num_warps=warps,
                      pre_hook=box_hook(operands))
        for bm, bn, bk, stages, warps in tiles
    ]


# (BLOCK_M, BLOCK_N, BLOCK_K, num_stages, num_warps)
_CONFIGS_16BIT = _configs([
    (128, 256, 64, 3, 8),
    (256, 128, 64, 3, 8),
    (128, 128, 64, 4, 4),
    (128, 64, 32, 4, 4),
    (64, 128, 32, 4, 4),
    (64, 64, 64, 4, 4),
    (128, 32, 32, 4, 4),
    (32, 64, 32, 5, 2),
    (16, 64, 64, 4, 4),
    (16, 128, 64, 3, 4),
], _OPERANDS_16BIT)

# FP8 operands are one byte wide: longer K steps for the same shared memory.
_CONFIGS_FP8 = _configs([
    (128, 256, 128, 3, 8),
    (256, 128, 128, 3, 8),
    (128, 128, 128, 3, 8),
    (128, 128, 64, 4, 4),
    (64, 128, 128, 4, 4),
    (128, 64, 128, 4, 4),
    (64, 64, 128, 4, 4),
    (32, 64, 128, 4, 4),
    (16, 64, 128, 4, 4),
    (16, 128, 128, 3, 4),
], _OPERANDS_FP8)

_INTERPRETER_CONFIGS = 2


# fp32 accumulator values per thread that still leave room for whole LoRA and
# residual tiles in the epilogue, or for an activation of the input tiles in
# the K loop; larger tiles spill registers there.
_MAX_ACC_PER_THREAD_WITH_TILE_WORK = 64


def _spills(config, named_args, kwargs):
    tile_operands = named_args.get("lora_ptr") is not None or named_args.get("r_ptr") is not None
    pre_activation = kwargs.get("PRE_ACTIVATION_METHOD", _IDENTITY) != _IDENTITY
    acc_per_thread = config.kwargs["BLOCK_M"] * config.kwargs["BLOCK_N"] // (32 * config.num_warps)
    if tile_operands or pre_activation:
        return acc_per_thread > _MAX_ACC_PER_THREAD_WITH_TILE_WORK or config.num_warps < 4
    # FP8 tiles by descriptor with an activation after them: on 4 warps, more
    # accumulator values leave no room for the activation beside the barriers.
    post_activation = kwargs.get("POST_ACTIVATION_METHOD", _IDENTITY) != _IDENTITY
    fp8_by_descriptor = "xs_ptr" in named_args and kwargs.get("TMA", False)
    return (fp8_by_descriptor and post_activation and config.num_warps == 4
            and acc_per_thread > _MAX_ACC_PER_THREAD_WITH_TILE_WORK)


def _prune_configs(configs, named_args, **kwargs):
    """Compiled, leaves out the tiles that would spill registers; under the interpreter, tunes among the
    smallest tiles only."""
    if not knobs.runtime.interpret:
        return [config for config in configs if not _spills(config, named_args, kwargs)]
    by_tile = sorted(configs, key=lambda c: (c.kwargs["BLOCK_M"] * c.kwargs["BLOCK_N"], c.kwargs["BLOCK_K"]))
    return by_tile[:_INTERPRETER_CONFIGS]


def _autotune(configs, operands):
    """Autotuned over ``configs``; x and w go as descriptors where the device and their layouts allow."""
    return lambda fn: DescriptorLaunch(autotune(configs, ["M_for_tune", "N", "K", "TMA"], _prune_configs)(fn), operands)


@triton.jit
def _tile_offsets(M, N, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, GROUP_M: tl.constexpr):
    """First row and column of this program's tile, then its rows and columns; tiles are grouped along M
    for L2 reuse."""
    pid = tl.program_id(0)
    tiles_m = tl.cdiv(M, BLOCK_M)
    tiles_n = tl.cdiv(N, BLOCK_N)
    tiles_in_group = GROUP_M * tiles_n
    first_tile_m = (pid // tiles_in_group) * GROUP_M
    group_rows = min(tiles_m - first_tile_m, GROUP_M)
    tile_m = first_tile_m + (pid % tiles_in_group) % group_rows
    tile_n = (pid % tiles_in_group) // group_rows
    start_m = tile_m * BLOCK_M
    start_n = tile_n * BLOCK_N
    return start_m, start_n, start_m + tl.arange(0, BLOCK_M), start_n + tl.arange(0, BLOCK_N)


@triton.jit
def _operand_sources(x_ptr, w_ptr, offs_m, offs_n, offs_k, stride_xm, stride_xk, stride_wk, stride_wn,
                     TMA: tl.constexpr):
    """Where the K loop reads its tiles: the descriptors themselves, or the pointers of the first x tile
    and of the first transposed w tile."""
    if TMA:
        x_tiles, w_tiles = x_ptr, w_ptr
    else:
        x_tiles = x_ptr + offs_m[:, None].to(tl.int64) * stride_xm + offs_k[None, :] * stride_xk
        w_tiles = w_ptr + offs_k[:, None] * stride_wk + offs_n[None, :].to(tl.int64) * stride_wn
    return x_tiles, w_tiles


@triton.jit
def _operand_tiles(x, w, batch, start_m, start_n, k_start, offs_m, offs_n, offs_k, M, N, K: tl.constexpr,
                   BLOCK_M: tl.constexpr, BLOCK_K: tl.constexpr, TMA: tl.constexpr):
    """The x tile (BLOCK_M, BLOCK_K) and the transposed w tile (BLOCK_K, BLOCK_N) at k_start, zero past
    the edges. With ``TMA`` x and w are descriptors (x of rank 3 indexed by ``batch``, or of rank 2 where
    ``batch`` is None); otherwise the tiles' pointers, already at k_start."""
    if TMA:
        if batch is None:
            a = x.load([start_m, k_start])
        else:
            a = x.load([batch, start_m, k_start]).reshape(BLOCK_M, BLOCK_K)
        b = w.load([start_n, k_start]).T
    else:
        k_mask = offs_k < K - k_start
        a = tl.load(x, mask=(offs_m[:, None] < M) & k_mask[None, :], other=0.0)
        b = tl.load(w, mask=k_mask[:, None] & (offs_n[None, :] < N), other=0.0)
    return a, b


@triton.jit
def _accumulate_16bit(x_ptr, w_ptr, start_m, start_n, offs_m, offs_n, M, N, K: tl.constexpr, stride_xm, stride_xk,
                      stride_wk, stride_wn, PRE_ACTIVATION_METHOD: tl.constexpr, ACC_TYPE: tl.constexpr,
                      BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr, TMA: tl.constexpr):
    """Σ_k pre(x[m, k]) · w[n, k] over the tile, in ACC_TYPE, returned as fp32. With ``TMA`` x and w are
    descriptors of (M, K) and (N, K)."""
    offs_k = tl.arange(0, BLOCK_K)
    x_tiles, w_tiles = _operand_sources(x_ptr, w_ptr, offs_m, offs_n, offs_k, stride_xm, stride_xk, stride_wk,
                                        stride_wn, TMA)
    acc = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    for k_start in range(0, K, BLOCK_K):
        a, b = _operand_tiles(x_tiles, w_tiles, None, start_m, start_n, k_start, offs_m, offs_n, offs_k, M, N, K,
                              BLOCK_M, BLOCK_K, TMA)
        # Every activation maps 0 to 0, so masked elements add nothing.
        a = apply_activation(a.to(tl.float32), PRE_ACTIVATION_METHOD)
        if ACC_TYPE == tl.float16:
            acc = tl.dot(a.to(tl.float16), b.to(tl.float16), acc, out_dtype=tl.float16)
        else:
            # The (activated) input goes back to the weight's 16-bit type, as an
            # unfused activation would store it, so the tensor cores take both natively.
            acc = tl.dot(dot_operand(a.to(b.dtype)), dot_operand(b), acc)
        if not TMA:
            x_tiles += BLOCK_K * stride_xk
            w_tiles += BLOCK_K * stride_wk
    return acc.to(tl.float32)


@triton.jit
def _tile_scales(scale_ptr, offs, size, PER_TENSOR: tl.constexpr, BLOCK: tl.constexpr):
    """Scale of each row (or column) of the tile: one for all, one per index, or 1 without a scale tensor."""
    scales = tl.full((BLOCK,), 1.0, tl.float32)
    if scale_ptr is not None:
        if PER_TENSOR:
            scales = scales * tl.load(scale_ptr).to(tl.float32)
        else:
            scales = tl.load(scale_ptr + offs, mask=offs < size, other=0.0).to(tl.float32)
    return scales


@triton.jit
def _accumulate_fp8(x_ptr, w_ptr, row_scales, batch, start_m, start_n, offs_m, offs_n, M, N, K: tl.constexpr,
                    stride_xb, stride_xm, stride_xk, stride_wk, stride_wn, PRE_ACTIVATION_METHOD: tl.constexpr,
                    BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr, TMA: tl.constexpr):
    """Σ_k xs[m] · pre(x[b, m, k]) · w[n, k] over the tile of batch b, without the weight scale. With
    ``TMA`` x and w are descriptors of (batches, M, K) and (N, K).

    The FP8 operands go to the tensor cores as FP8 and the row scale is applied
    once at the end. A pre-activation takes the real (dequantized) input and
    its result goes back to FP8 under the same row scale: every activation
    here keeps |pre(v)| <= |v|, so the result stays within the FP8 range.
    """
    offs_k = tl.arange(0, BLOCK_K)
    if not TMA:
        x_ptr += batch.to(tl.int64) * stride_xb
    x_tiles, w_tiles = _operand_sources(x_ptr, w_ptr, offs_m, offs_n, offs_k, stride_xm, stride_xk, stride_wk,
                                        stride_wn, TMA)
    # Rows past M have no scale (0): any finite divisor serves them.
    inverse_row_scales = 1.0 / tl.where(row_scales == 0.0, 1.0, row_scales)
    acc = tl.zeros((BLOCK_M, BLOCK_N), dtype=tl.float32)
    for k_start in range(0, K, BLOCK_K):
        a, b = _operand_tiles(x_tiles, w_tiles, batch, start_m, start_n, k_start, offs_m, offs_n, offs_k, M, N, K,
                              BLOCK_M, BLOCK_K, TMA)
        if PRE_ACTIVATION_METHOD != _IDENTITY:
            activated = apply_activation(a.to(tl.float32) * row_scales[:, None], PRE_ACTIVATION_METHOD)
            a = (activated * inverse_row_scales[:, None]).to(a.dtype)
        acc = tl.dot(dot_operand(a), dot_operand(b), acc)
        if not TMA:
            x_tiles += BLOCK_K * stride_xk
            w_tiles += BLOCK_K * stride_wk
    return acc * row_scales[:, None]


@triton.jit
def _add_bias_and_lora(acc, bias_ptr, lora_ptr, offs_m, offs_n, M, N, stride_lm, stride_ln, HAS_BIAS: tl.constexpr):
    if HAS_BIAS and bias_ptr is not None:
        acc += tl.load(bias_ptr + offs_n, mask=offs_n < N, other=0.0).to(tl.float32)[None, :]
    if lora_ptr is not None:
        # Column offsets are 64-bit too: a strided (say transposed) term's column
        # stride, multiplied by the column, can pass 2**31.
        lora_ptrs = lora_ptr + offs_m[:, None].to(tl.int64) * stride_lm + offs_n[None, :].to(tl.int64) * stride_ln
        lora_mask = (offs_m[:, None] < M) & (offs_n[None, :] < N)
        acc += tl.load(lora_ptrs, mask=lora_mask, other=0.0).to(tl.float32)
    return acc


@triton.jit
def _mul_and_add_residual(acc, s_ptr, r_ptr, s_rows, offs_m, offs_n, M, N, stride_sb, stride_sn, stride_rm,
                          stride_rn):
    """acc · s + r. Tile row i takes its multipliers from row ``s_rows[i]`` of s
    (rows ``stride_sb`` apart; a stride of 0 shares one row with every row)."""
    if s_ptr is not None:
        s_ptrs = s_ptr + s_rows[:, None].to(tl.int64) * stride_sb + offs_n[None, :].to(tl.int64) * stride_sn
        s = tl.load(s_ptrs, mask=(offs_m[:, None] < M) & (offs_n[None, :] < N), other=0.0)
        acc = acc * s.to(tl.float32)
    if r_ptr is not None:
        r_ptrs = r_ptr + offs_m[:, None].to(tl.int64) * stride_rm + offs_n[None, :].to(tl.int64) * stride_rn
        acc += tl.load(r_ptrs, mask=(offs_m[:, None] < M) & (offs_n[None, :] < N), other=0.0).to(tl.float32)
    return acc


@triton.jit
def _linear_16bit(x_ptr, w_ptr, bias_ptr, lora_ptr, start_m, start_n, offs_m, offs_n, M, N, K: tl.constexpr,
                  stride_xm, stride_xk, stride_wk, stride_wn, stride_lm, stride_ln,
                  HAS_BIAS: tl.constexpr, PRE_ACTIVATION_METHOD: tl.constexpr, ACC_TYPE: tl.constexpr,
                  BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr, TMA: tl.constexpr):
    """pre(x) · wᵀ + bias + lora over the tile, in fp32."""
    acc = _accumulate_16bit(x_ptr, w_ptr, start_m, start_n, offs_m, offs_n, M, N, K, stride_xm, stride_xk, stride_wk,
                            stride_wn, PRE_ACTIVATION_METHOD, ACC_TYPE, BLOCK_M, BLOCK_N, BLOCK_K, TMA)
    return _add_bias_and_lora(acc, bias_ptr, lora_ptr, offs_m, offs_n, M, N, stride_lm, stride_ln, HAS_BIAS)


@triton.jit
def _linear_fp8(x_ptr, xs_ptr, w_ptr, ws_ptr, bias_ptr, lora_ptr, batch, start_m, start_n, offs_m, offs_n, M, N,
                K: tl.constexpr, stride_xsb, stride_xb, stride_xm, stride_xk, stride_wk, stride_wn, stride_lb,
                stride_lm, stride_ln, HAS_BIAS: tl.constexpr, PRE_ACTIVATION_METHOD: tl.constexpr,
                ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr, BLOCK_M: tl.constexpr,
                BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr, TMA: tl.constexpr):
    """pre(x[b] · xs) · wᵀ · ws + bias + lora[b] over the tile of batch b, in fp32."""
    if xs_ptr is not None:
        xs_ptr += batch.to(tl.int64) * stride_xsb
    if lora_ptr is not None:
        lora_ptr += batch.to(tl.int64) * stride_lb
    row_scales = _tile_scales(xs_ptr, offs_m, M, ACT_PER_TENSOR, BLOCK_M)
    acc = _accumulate_fp8(x_ptr, w_ptr, row_scales, batch, start_m, start_n, offs_m, offs_n, M, N, K, stride_xb,
                          stride_xm, stride_xk, stride_wk, stride_wn, PRE_ACTIVATION_METHOD, BLOCK_M, BLOCK_N, BLOCK_K,
                          TMA)
    acc = acc * _tile_scales(ws_ptr, offs_n, N, WEIGHT_PER_TENSOR, BLOCK_N)[None, :]
    return _add_bias_and_lora(acc, bias_ptr, lora_ptr, offs_m, offs_n, M, N, stride_lm, stride_ln, HAS_BIAS)


@triton.jit
def _store_tile(c_ptr, acc, offs_m, offs_n, M, N, stride_cm, stride_cn):
    c_ptrs = c_ptr + offs_m[:, None].to(tl.int64) * stride_cm + offs_n[None, :] * stride_cn
    tl.store(c_ptrs, acc.to(c_ptr.dtype.element_ty), mask=(offs_m[:, None] < M) & (offs_n[None, :] < N))


@_autotune(_CONFIGS_16BIT, _OPERANDS_16BIT)
@triton.jit
def _quorvel_fuse_linear_mul_residual_kernel(
        x_ptr, w_ptr, bias_ptr, lora_ptr, s_ptr, r_ptr, c_ptr,
        M_for_tune, M, N, K: tl.constexpr, rows_per_batch,
        stride_sb, stride_sn, stride_xm, stride_xk, stride_wk, stride_wn, stride_lm, stride_ln, stride_rm, stride_rn,
        stride_cm, stride_cn,
        HAS_BIAS: tl.constexpr, ACC_TYPE: tl.constexpr,
        BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr, GROUP_M: tl.constexpr,
        TMA: tl.constexpr = False):
    """c = (x · wᵀ + bias + lora) · s + r over the rows of x.

    Every ``rows_per_batch`` consecutive rows form one batch entry, which takes
    its multipliers from its own row of s, ``stride_sb`` after the previous
    entry's; a stride of 0 gives every row the same multipliers, one per
    output feature.
    """
    start_m, start_n, offs_m, offs_n = _tile_offsets(M, N, BLOCK_M, BLOCK_N, GROUP_M)
    acc = _linear_16bit(x_ptr, w_ptr, bias_ptr, lora_ptr, start_m, start_n, offs_m, offs_n, M, N, K, stride_xm,
                        stride_xk, stride_wk, stride_wn, stride_lm, stride_ln, HAS_BIAS, _IDENTITY, ACC_TYPE, BLOCK_M,
                        BLOCK_N, BLOCK_K, TMA)
    acc = _mul_and_add_residual(acc, s_ptr, r_ptr, offs_m // rows_per_batch, offs_m, offs_n, M, N, stride_sb,
                                stride_sn, stride_rm, stride_rn)
    _store_tile(c_ptr, acc, offs_m, offs_n, M, N, stride_cm, stride_cn)


@_autotune(_CONFIGS_16BIT, _OPERANDS_16BIT)
@triton.jit
def _quorvel_act_and_matmul_and_act_kernel(
        x_ptr, w_ptr, bias_ptr, lora_ptr, c_ptr,
        M_for_tune, M, N, K: tl.constexpr,
        stride_xm, stride_xk, stride_wk, stride_wn, stride_lm, stride_ln, stride_cm, stride_cn,
        HAS_BIAS: tl.constexpr, PRE_ACTIVATION_METHOD: tl.constexpr, POST_ACTIVATION_METHOD: tl.constexpr,
        ACC_TYPE: tl.constexpr,
        BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr, GROUP_M: tl.constexpr,
        TMA: tl.constexpr = False):
    """c = post(pre(x) · wᵀ + bias + lora)."""
    start_m, start_n, offs_m, offs_n = _tile_offsets(M, N, BLOCK_M, BLOCK_N, GROUP_M)
    acc = _linear_16bit(x_ptr, w_ptr, bias_ptr, lora_ptr, start_m, start_n, offs_m, offs_n, M, N, K, stride_xm,
                        stride_xk, stride_wk, stride_wn, stride_lm, stride_ln, HAS_BIAS, PRE_ACTIVATION_METHOD,
                        ACC_TYPE, BLOCK_M, BLOCK_N, BLOCK_K, TMA)
    acc = apply_activation(acc, POST_ACTIVATION_METHOD)
    _store_tile(c_ptr, acc, offs_m, offs_n, M, N, stride_cm, stride_cn)


@_autotune(_CONFIGS_FP8, _OPERANDS_FP8)
@triton.jit
def _quorvel_fuse_quant_fp8_linear_mul_residual_kernel(
        x_ptr, xs_ptr, w_ptr, ws_ptr, bias_ptr, lora_ptr, s_ptr, r_ptr, y_ptr,
        M_for_tune, M, N, K: tl.constexpr,
        stride_xsb, stride_sb, stride_sn, stride_xb, stride_xm, stride_xk, stride_wk, stride_wn,
        stride_lb, stride_lm, stride_ln, stride_rb, stride_rm, stride_rn, stride_yb, stride_ym, stride_yn,
        HAS_BIAS: tl.constexpr, ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr,
        BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr, GROUP_M: tl.constexpr,
        TMA: tl.constexpr = False):
    """y[b] = ((x[b] · wᵀ) · xs · ws + bias + lora[b]) · s[b] + r[b], batch b on the grid's second axis.

    A per-token activation scale holds the rows of a batch contiguously,
    batches ``stride_xsb`` apart.
    """
    batch = tl.program_id(1)
    start_m, start_n, offs_m, offs_n = _tile_offsets(M, N, BLOCK_M, BLOCK_N, GROUP_M)
    acc = _linear_fp8(x_ptr, xs_ptr, w_ptr, ws_ptr, bias_ptr, lora_ptr, batch, start_m, start_n, offs_m, offs_n, M, N,
                      K, stride_xsb, stride_xb, stride_xm, stride_xk, stride_wk, stride_wn, stride_lb, stride_lm,
                      stride_ln, HAS_BIAS, _IDENTITY, ACT_PER_TENSOR, WEIGHT_PER_TENSOR, BLOCK_M, BLOCK_N, BLOCK_K, TMA)
    batch = batch.to(tl.int64)
    if s_ptr is not None:
        s_ptr += batch * stride_sb
    if r_ptr is not None:
        r_ptr += batch * stride_rb
    # s_ptr already points at this batch's multipliers: every row reads that one row.
    acc = _mul_and_add_residual(acc, s_ptr, r_ptr, offs_m, offs_m, offs_n, M, N, 0, stride_sn, stride_rm, stride_rn)
    _store_tile(y_ptr + batch * stride_yb, acc, offs_m, offs_n, M, N, stride_ym, stride_yn)


@_autotune(_CONFIGS_FP8, _OPERANDS_FP8)
@triton.jit
def _quorvel_quant_fp8_act_and_matmul_and_act_kernel(
        x_ptr, xs_ptr, w_ptr, ws_ptr, bias_ptr, lora_ptr, y_ptr,
        M_for_tune, M, N, K: tl.constexpr,
        stride_xsb, stride_xb, stride_xm, stride_xk, stride_wk, stride_wn, stride_lb, stride_lm, stride_ln,
        stride_yb, stride_ym, stride_yn,
        HAS_BIAS: tl.constexpr, PRE_ACTIVATION_METHOD: tl.constexpr, POST_ACTIVATION_METHOD: tl.constexpr,
        ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr,
        BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr, GROUP_M: tl.constexpr,
        TMA: tl.constexpr = False):
    """y[b] = post(pre(x[b] · xs) · wᵀ · ws + bias + lora[b]), batch b on the grid's second axis."""
    batch = tl.program_id(1)
    start_m, start_n, offs_m, offs_n = _tile_offsets(M, N, BLOCK_M, BLOCK_N, GROUP_M)
    acc = _linear_fp8(x_ptr, xs_ptr, w_ptr, ws_ptr, bias_ptr, lora_ptr, batch, start_m, start_n, offs_m, offs_n, M, N,
                      K, stride_xsb, stride_xb, stride_xm, stride_xk, stride_wk, stride_wn, stride_lb, stride_lm,
                      stride_ln, HAS_BIAS, PRE_ACTIVATION_METHOD, ACT_PER_TENSOR, WEIGHT_PER_TENSOR, BLOCK_M, BLOCK_N,
                      BLOCK_K, TMA)
    batch = batch.to(tl.int64)
    acc = apply_activation(acc, POST_ACTIVATION_METHOD)
    _store_tile(y_ptr + batch * stride_yb, acc, offs_m, offs_n, M, N, stride_ym, stride_yn)
