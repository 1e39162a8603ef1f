"""Rotary position embedding kernels.

Both kernels rotate the query and the key in one launch. The grid runs over
the (position, pair) plane of one head vector, i = m·N + n, in blocks of
``BLOCK_SIZE`` pairs; each program loads the rotations of its block once and
applies them to every (batch, head) row of both tensors. A block is read and
written as a run of elements (both halves of each pair), which is contiguous
and loads and stores 16 bytes at a time when the pairs of a position lie side
by side, as in every dense head vector.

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


def _packed(args, *views):
    """Whether the pairs of each view lie side by side along a position: halves 1 element apart, pairs 2."""
    return all(args[f"stride_{view}n"] == 2 and args[f"stride_{view}c"] == 1 for view in views)


@triton.jit
def _batch_and_head(row, n_heads):
    """The (batch, head) index pair of row ``row`` of the flattened leading axes."""
    return (row // n_heads).to(tl.int64), (row % n_heads).to(tl.int64)


@triton.jit
def _block_of_elements(seq_len, row_len, BLOCK_SIZE: tl.constexpr, ELEMENTS: tl.constexpr):
    """This program's block of the (position, element) plane of rows of ``row_len`` elements:
    BLOCK_SIZE pairs, ELEMENTS elements each. Returns each element's position, index in the
    row and validity."""
    flat = tl.program_id(0) * (BLOCK_SIZE * ELEMENTS) + tl.arange(0, BLOCK_SIZE * ELEMENTS)
    return flat // row_len, flat % row_len, flat < seq_len * row_len


@triton.jit
def _pair_offsets(pos, elem, stride_m, stride_n, stride_c, PACKED: tl.constexpr):
    """Offsets of element ``elem`` (2·pair + half) of position ``pos``. Packed pairs are
    addressed as one contiguous run, so that the accesses vectorise."""
    if PACKED:
        return pos * stride_m + elem
    return pos * stride_m + (elem // 2) * stride_n + (elem % 2) * stride_c


@triton.jit
def _halves(x, BLOCK_SIZE: tl.constexpr):
    """The even and odd elements of a block of pairs, as fp32."""
    return tl.split(tl.reshape(x.to(tl.float32), [BLOCK_SIZE, 2]))


@triton.jit
def _rotate_rows(x_ptr, out_ptr, offsets, a00, a01, a10, a11, mask, BLOCK_SIZE: tl.constexpr):
    """out = A · (x0, x1) for the pairs of elements at ``offsets`` (even, odd, even, ...)."""
    x0, x1 = _halves(tl.load(x_ptr + offsets, mask=mask, other=0.0), BLOCK_SIZE)
    out = tl.reshape(tl.join(a00 * x0 + a01 * x1, a10 * x0 + a11 * x1), [2 * BLOCK_SIZE])
    tl.store(out_ptr + offsets, out.to(out_ptr.dtype.element_ty), mask=mask)


@triton.jit
def _load_rotation(f_ptr, offsets, mask, BLOCK_SIZE: tl.constexpr):
    """The 2×2 matrices at ``offsets`` (entries (0, 0), (0, 1), (1, 0), (1, 1) of each in turn)."""
    f = tl.reshape(tl.load(f_ptr + offsets, mask=mask, other=0.0).to(tl.float32), [BLOCK_SIZE, 2, 2])
    column_0, column_1 = tl.split(f)
    a00, a10 = tl.split(column_0)
    a01, a11 = tl.split(column_1)
    return a00, a01, a10, a11


@triton.heuristics({
    "n_heads": _heads,
    "FREQS_PER_BATCH": lambda args: args["freqs_ptr"].shape[0] > 1,
    "FREQS_PER_HEAD": lambda args: args["freqs_ptr"].shape[1] > 1,
    "PAIRS_PACKED": lambda args: _packed(args, "xq", "xk"),
    "TABLE_PACKED": lambda args: args["stride_fn"] == 4 and args["stride_fi"] == 2 and args["stride_fj"] == 1,
})
@triton.jit
def _quorvel_apply_rope_kernel(
    xq_ptr, xk_ptr, freqs_ptr, xq_out_ptr, xk_out_ptr,
    n_rows, seq_len, n_pairs,
    stride_xqb, stride_xqh, stride_xqm, stride_xqn, stride_xqr, stride_xqc,
    stride_xkb, stride_xkh, stride_xkm, stride_xkn, stride_xkr, stride_xkc,
    stride_fb, stride_fh, stride_fm, stride_fn, stride_fi, stride_fj,
    n_heads,
    FREQS_PER_BATCH: tl.constexpr, FREQS_PER_HEAD: tl.constexpr, PAIRS_PACKED: tl.constexpr,
    TABLE_PACKED: tl.constexpr, BLOCK_SIZE: tl.constexpr,
):
    """out[b, h, m, 2n + i] = F[b', h', m, n, i, 0] · x[b, h, m, 2n] + F[b', h', m, n, i, 1] · x[b, h, m, 2n + 1].

    Views of shape (B, H, M, N, 1, 2) for the query and key and (B or 1, H or 1,
    M, N, 2, 2) for the table ``freqs_ptr``, each with its six element strides
    (axis 4 of the query and key views has size 1, so its stride is unused).
    ``n_rows`` is B·H, ``seq_len`` M and ``n_pairs`` N. Heuristics: ``n_heads`` H,
    whether the table has a batch (``FREQS_PER_BATCH``) or head
    (``FREQS_PER_HEAD``) axis of its own (a table axis of size 1 is shared), and
    whether the query and key pairs (``PAIRS_PACKED``) and the table's matrices
    (``TABLE_PACKED``) lie contiguously along a position.
    """
    pos, elem, mask = _block_of_elements(seq_len, 2 * n_pairs, BLOCK_SIZE, 2)
    xq_offsets = _pair_offsets(pos, elem, stride_xqm, stride_xqn, stride_xqc, PAIRS_PACKED)
    xk_offsets = _pair_offsets(pos, elem, stride_xkm, stride_xkn, stride_xkc, PAIRS_PACKED)
    # The table holds 4 entries per pair: (i, j) = (entry // 2, entry % 2).
    f_pos, f_entry, f_mask = _block_of_elements(seq_len, 4 * n_pairs, BLOCK_SIZE, 4)
    if TABLE_PACKED:
        f_offsets = f_pos * stride_fm + f_entry
    else:
        f_offsets = (f_pos * stride_fm + (f_entry // 4) * stride_fn + (f_entry // 2 % 2) * stride_fi
                     + (f_entry % 2) * stride_fj)

    a00, a01, a10, a11 = _load_rotation(freqs_ptr, f_offsets, f_mask, BLOCK_SIZE)
    for row in range(n_rows):
        batch, head = _batch_and_head(row, n_heads)
        if FREQS_PER_BATCH or FREQS_PER_HEAD:
            f_row = freqs_ptr
            if FREQS_PER_BATCH:
                f_row += batch * stride_fb
            if FREQS_PER_HEAD:
                f_row += head * stride_fh
            a00, a01, a10, a11 = _load_rotation(f_row, f_offsets, f_mask, BLOCK_SIZE)
        xq_row = batch * stride_xqb + head * stride_xqh
        xk_row = batch * stride_xkb + head * stride_xkh
        _rotate_rows(xq_ptr + xq_row, xq_out_ptr + xq_row, xq_offsets, a00, a01, a10, a11, mask, BLOCK_SIZE)
        _rotate_rows(xk_ptr + xk_row, xk_out_ptr + xk_row, xk_offsets, a00, a01, a10, a11, mask, BLOCK_SIZE)


@triton.heuristics({
    "n_heads": _heads,
    "PAIRS_PACKED": lambda args: _packed(args, "xq", "xk"),
    "TABLES_PACKED": lambda args: _packed(args, "c", "s"),
})
@triton.jit
def _quorvel_apply_rotary_emb(
    xq_ptr, xk_ptr, cos_ptr, sin_ptr, xq_out_ptr, xk_out_ptr,
    n_rows, seq_len, n_pairs,
    stride_xqb, stride_xqh, stride_xqm, stride_xqn, stride_xqc,
    stride_xkb, stride_xkh, stride_xkm, stride_xkn, stride_xkc,
    stride_cb, stride_ch, stride_cm, stride_cn, stride_cc,
    stride_sb, stride_sh, stride_sm, stride_sn, stride_sc,
    n_heads,
    PAIRS_PACKED: tl.constexpr, TABLES_PACKED: tl.constexpr, BLOCK_SIZE: tl.constexpr,
):
    """out[..., m, 2n] = x0·c0 − x1·s0 and out[..., m, 2n + 1] = x1·c1 + x0·s1.

    Views of shape (B, H, M, N, 2) for the query and key and (1, 1, M, N, 2) for
    the cosine and sine tables, each with its five element strides; (x0, x1) is
    pair n of position m and (c0, c1), (s0, s1) the table entries at (m, n).
    ``n_rows`` is B·H, ``seq_len`` M and ``n_pairs`` N; the heuristic ``n_heads``
    is H, ``PAIRS_PACKED`` and ``TABLES_PACKED`` whether the query and key pairs
    and the tables' entries lie contiguously along a position. Every row shares
    the tables, so they are read once per program.
    """
    pos, elem, mask = _block_of_elements(seq_len, 2 * n_pairs, BLOCK_SIZE, 2)
    xq_offsets = _pair_offsets(pos, elem, stride_xqm, stride_xqn, stride_xqc, PAIRS_PACKED)
    xk_offsets = _pair_offsets(pos, elem, stride_xkm, stride_xkn, stride_xkc, PAIRS_PACKED)
    cos_offsets = _pair_offsets(pos, elem, stride_cm, stride_cn, stride_cc, TABLES_PACKED)
    sin_offsets = _pair_offsets(pos, elem, stride_sm, stride_sn, stride_sc, TABLES_PACKED)

    c0, c1 = _halves(tl.load(cos_ptr + cos_offsets, mask=mask, other=0.0), BLOCK_SIZE)
    s0, s1 = _halves(tl.load(sin_ptr + sin_offsets, mask=mask, other=0.0), BLOCK_SIZE)
    for row in range(n_rows):
        batch, head = _batch_and_head(row, n_heads)
        xq_row = batch * stride_xqb + head * stride_xqh
        xk_row = batch * stride_xkb + head * stride_xkh
        # As a matrix: [[c0, -s0], [s1, c1]].
        _rotate_rows(xq_ptr + xq_row, xq_out_ptr + xq_row, xq_offsets, c0, -s0, s1, c1, mask, BLOCK_SIZE)
        _rotate_rows(xk_ptr + xk_row, xk_out_ptr + xk_row, xk_offsets, c0, -s0, s1, c1, mask, BLOCK_SIZE)
