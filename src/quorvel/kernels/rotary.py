"""Rotary position embedding kernels.

Both kernels rotate the query and the key in one launch. The grid runs over
the (position, pair) plane of one head vector, i = m·N + n, in blocks of
``BLOCK_SIZE``; each program loads the rotations of its block once and applies
them to every (batch, head) row of both tensors.

The launch passes batch·heads as one count, with the strides of both leading
axes. The head count that splits a row index into (batch, head) comes from the
query view itself (a heuristic on its shape), so any pair of leading strides is
walked correctly. The outputs get no strides of their own: each is addressed
with the strides of its input view, and the operators allocate every output
with the exact layout of its input. Loads are in the tensors' dtypes, the
arithmetic in fp32, stores in the outputs' dtypes.
"""

import triton
import triton.language as tl


def _heads(args):
    """Heads per batch index: axis 1 of the query view."""
    return args["xq_ptr"].shape[1]


@triton.jit
def _block_of_pairs(seq_len, n_pairs, BLOCK_SIZE: tl.constexpr):
    """Position, pair index and validity of each element of this program's block of the (position, pair) plane."""
    flat = tl.program_id(0) * BLOCK_SIZE + tl.arange(0, BLOCK_SIZE)
    return flat // n_pairs, flat % n_pairs, flat < seq_len * n_pairs


@triton.jit
def _batch_and_head(row, n_heads):
    """The (batch, head) index pair of row ``row`` of the flattened leading axes."""
    return (row // n_heads).to(tl.int64), (row % n_heads).to(tl.int64)


@triton.jit
def _rotate_rows(x_ptr, out_ptr, offsets, stride_pair_elem, a00, a01, a10, a11, mask):
    """out = A · (x0, x1) for the pairs at ``offsets``; x0 and x1 are ``stride_pair_elem`` apart."""
    x0 = tl.load(x_ptr + offsets, mask=mask, other=0.0).to(tl.float32)
    x1 = tl.load(x_ptr + offsets + stride_pair_elem, mask=mask, other=0.0).to(tl.float32)
    out_ty = out_ptr.dtype.element_ty
    tl.store(out_ptr + offsets, (a00 * x0 + a01 * x1).to(out_ty), mask=mask)
    tl.store(out_ptr + offsets + stride_pair_elem, (a10 * x0 + a11 * x1).to(out_ty), mask=mask)


@triton.jit
def _load_rotation(f_ptr, offsets, stride_fi, stride_fj, mask):
    """The 2×2 matrices at ``offsets``: entry (i, j) at i·stride_fi + j·stride_fj."""
    a00 = tl.load(f_ptr + offsets, mask=mask, other=0.0).to(tl.float32)
    a01 = tl.load(f_ptr + offsets + stride_fj, mask=mask, other=0.0).to(tl.float32)
    a10 = tl.load(f_ptr + offsets + stride_fi, mask=mask, other=0.0).to(tl.float32)
    a11 = tl.load(f_ptr + offsets + stride_fi + stride_fj, mask=mask, other=0.0).to(tl.float32)
    return a00, a01, a10, a11


@triton.heuristics({
    "n_heads": _heads,
    "FREQS_PER_BATCH": lambda args: args["freqs_ptr"].shape[0] > 1,
    "FREQS_PER_HEAD": lambda args: args["freqs_ptr"].shape[1] > 1,
})
@triton.jit
def _quorvel_apply_rope_kernel(
    xq_ptr, xk_ptr, freqs_ptr, xq_out_ptr, xk_out_ptr,
    n_rows, seq_len, n_pairs,
    stride_xqb, stride_xqh, stride_xqm, stride_xqn, stride_xqr, stride_xqc,
    stride_xkb, stride_xkh, stride_xkm, stride_xkn, stride_xkr, stride_xkc,
    stride_fb, stride_fh, stride_fm, stride_fn, stride_fi, stride_fj,
    n_heads,
    FREQS_PER_BATCH: tl.constexpr, FREQS_PER_HEAD: tl.constexpr, BLOCK_SIZE: tl.constexpr,
):
    """out[b, h, m, 2n + i] = F[b', h', m, n, i, 0] · x[b, h, m, 2n] + F[b', h', m, n, i, 1] · x[b, h, m, 2n + 1].

    Views of shape (B, H, M, N, 1, 2) for the query and key and (B or 1, H or 1,
    M, N, 2, 2) for the table ``freqs_ptr``, each with its six element strides
    (axis 4 of the query and key views has size 1, so its stride is unused).
    ``n_rows`` is B·H, ``seq_len`` M and ``n_pairs`` N. Heuristics: ``n_heads`` H,
    and whether the table has a batch (``FREQS_PER_BATCH``) or head
    (``FREQS_PER_HEAD``) axis of its own; a table axis of size 1 is shared.
    """
    pos, pair, mask = _block_of_pairs(seq_len, n_pairs, BLOCK_SIZE)
    xq_offsets = pos * stride_xqm + pair * stride_xqn
    xk_offsets = pos * stride_xkm + pair * stride_xkn
    f_offsets = pos * stride_fm + pair * stride_fn

    a00, a01, a10, a11 = _load_rotation(freqs_ptr, f_offsets, stride_fi, stride_fj, mask)
    for row in range(n_rows):
        batch, head = _batch_and_head(row, n_heads)
        if FREQS_PER_BATCH or FREQS_PER_HEAD:
            f_row = freqs_ptr
            if FREQS_PER_BATCH:
                f_row += batch * stride_fb
            if FREQS_PER_HEAD:
                f_row += head * stride_fh
            a00, a01, a10, a11 = _load_rotation(f_row, f_offsets, stride_fi, stride_fj, mask)
        xq_row = batch * stride_xqb + head * stride_xqh
        xk_row = batch * stride_xkb + head * stride_xkh
        _rotate_rows(xq_ptr + xq_row, xq_out_ptr + xq_row, xq_offsets, stride_xqc, a00, a01, a10, a11, mask)
        _rotate_rows(xk_ptr + xk_row, xk_out_ptr + xk_row, xk_offsets, stride_xkc, a00, a01, a10, a11, mask)


@triton.heuristics({"n_heads": _heads})
@triton.jit
def _quorvel_apply_rotary_emb(
    xq_ptr, xk_ptr, cos_ptr, sin_ptr, xq_out_ptr, xk_out_ptr,
    n_rows, seq_len, n_pairs,
    stride_xqb, stride_xqh, stride_xqm, stride_xqn, stride_xqc,
    stride_xkb, stride_xkh, stride_xkm, stride_xkn, stride_xkc,
    stride_cb, stride_ch, stride_cm, stride_cn, stride_cc,
    stride_sb, stride_sh, stride_sm, stride_sn, stride_sc,
    n_heads,
    BLOCK_SIZE: tl.constexpr,
):
    """out[..., m, 2n] = x0·c0 − x1·s0 and out[..., m, 2n + 1] = x1·c1 + x0·s1.

    Views of shape (B, H, M, N, 2) for the query and key and (1, 1, M, N, 2) for
    the cosine and sine tables, each with its five element strides; (x0, x1) is
    pair n of position m and (c0, c1), (s0, s1) the table entries at (m, n).
    ``n_rows`` is B·H, ``seq_len`` M and ``n_pairs`` N; the heuristic ``n_heads``
    is H. Every row shares the tables, so they are read once per program.
    """
    pos, pair, mask = _block_of_pairs(seq_len, n_pairs, BLOCK_SIZE)
    xq_offsets = pos * stride_xqm + pair * stride_xqn
    xk_offsets = pos * stride_xkm + pair * stride_xkn
    cos_offsets = pos * stride_cm + pair * stride_cn
    sin_offsets = pos * stride_sm + pair * stride_sn

    c0 = tl.load(cos_ptr + cos_offsets, mask=mask, other=0.0).to(tl.float32)
    c1 = tl.load(cos_ptr + cos_offsets + stride_cc, mask=mask, other=0.0).to(tl.float32)
    s0 = tl.load(sin_ptr + sin_offsets, mask=mask, other=0.0).to(tl.float32)
    s1 = tl.load(sin_ptr + sin_offsets + stride_sc, mask=mask, other=0.0).to(tl.float32)
    for row in range(n_rows):
        batch, head = _batch_and_head(row, n_heads)
        xq_row = batch * stride_xqb + head * stride_xqh
        xk_row = batch * stride_xkb + head * stride_xkh
        # As a matrix: [[c0, -s0], [s1, c1]].
        _rotate_rows(xq_ptr + xq_row, xq_out_ptr + xq_row, xq_offsets, stride_xqc, c0, -s0, s1, c1, mask)
        _rotate_rows(xk_ptr + xk_row, xk_out_ptr + xk_row, xk_offsets, stride_xkc, c0, -s0, s1, c1, mask)
