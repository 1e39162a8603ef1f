"""The rotary operators of quorvel.nn.functional: triton_apply_rope and triton_apply_rotary_emb."""

import pytest
import torch
from diffusers.models.embeddings import FluxPosEmbed, apply_rotary_emb

from quorvel.nn import functional

from .attention_reference import (
    AXES_DIM,
    DTYPES,
    LAYOUTS,
    THETA,
    apply_rope_reference,
    assert_matches,
    flux_ids,
    heads,
    rope_table_0_30,
)
from .helpers import exact, run_optimised

B, H, M, D = 2, 3, 70, 16  # M·N = 560: two programs, the second one partly masked
N = D // 2


def query_and_key(layout, dtype=torch.float16, batch=B):
    return heads(layout, 2, batch, H, M, D, dtype)


def random_rotations(*leading):
    return torch.randn(*leading, M, N, 2, 2)


def flux_cos_sin(length=M):
    """The cosine and sine tables as diffusers 0.31's FluxPosEmbed returns them: (M, D) each, float32."""
    return FluxPosEmbed(theta=THETA, axes_dim=AXES_DIM)(flux_ids(1, length)[0].float())


# Numerics

TABLES = {
    "shared": lambda: rope_table_0_30(flux_ids(1, M)),
    "per batch": lambda: rope_table_0_30(flux_ids(B, M)),
    "per batch and head": lambda: random_rotations(B, H),
    "per head": lambda: random_rotations(1, H),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("table", TABLES)
def test_apply_rope_matches_reference(dtype, layout, table):
    xq, xk = query_and_key(layout, dtype)
    freqs_cis = TABLES[table]()
    inputs = (xq.clone(), xk.clone())

    xq_out, xk_out = functional.triton_apply_rope(xq, xk, freqs_cis)

    assert_matches(xq_out, apply_rope_reference(xq, freqs_cis))
    assert_matches(xk_out, apply_rope_reference(xk, freqs_cis))
    assert xq_out.stride() == xq.stride() and xk_out.stride() == xk.stride()
    assert torch.equal(xq, inputs[0]) and torch.equal(xk, inputs[1])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_apply_rotary_emb_matches_diffusers(dtype, layout):
    xq, xk = query_and_key(layout, dtype)
    freqs_cis = flux_cos_sin()
    inputs = (xq.clone(), xk.clone())

    xq_out, xk_out = functional.triton_apply_rotary_emb(xq, xk, freqs_cis)

    assert_matches(xq_out, apply_rotary_emb(xq, freqs_cis))
    assert_matches(xk_out, apply_rotary_emb(xk, freqs_cis))
    assert xq_out.stride() == xq.stride() and xk_out.stride() == xk.stride()
    assert torch.equal(xq, inputs[0]) and torch.equal(xk, inputs[1])


def test_apply_rotary_emb_takes_the_tables_as_tuple_list_or_stacked_tensor():
    xq, xk = query_and_key("transposed")
    cos, sin = flux_cos_sin()
    results = [functional.triton_apply_rotary_emb(xq, xk, tables)
               for tables in ((cos, sin), [cos, sin], torch.stack([cos, sin]))]
    for xq_out, xk_out in results[1:]:
        assert torch.equal(xq_out, results[0][0]) and torch.equal(xk_out, results[0][1])


def test_rotary_outputs_keep_the_dtype_of_their_own_input():
    xq = torch.randn(1, H, M, D, dtype=torch.float16)
    xk = torch.randn(1, H, M, D, dtype=torch.bfloat16)
    freqs_cis = flux_cos_sin()
    xq_out, xk_out = functional.triton_apply_rotary_emb(xq, xk, freqs_cis)
    assert_matches(xq_out, apply_rotary_emb(xq, freqs_cis))
    assert_matches(xk_out, apply_rotary_emb(xk, freqs_cis))


def test_each_tensor_is_read_through_its_own_strides():
    """Query and key of different layouts, strided tables (transposed, and expanded over the batch)."""
    xq, _ = query_and_key("transposed")
    xk = heads("qkv", 3, B, H, M, D, torch.float16)[1]
    cos, sin = (table.t().contiguous().t() for table in flux_cos_sin())
    freqs_cis = rope_table_0_30(flux_ids(1, M)).expand(B, H, -1, -1, -1, -1)

    for operator, tables, reference in [(functional.triton_apply_rotary_emb, (cos, sin), apply_rotary_emb),
                                        (functional.triton_apply_rope, freqs_cis, apply_rope_reference)]:
        xq_out, xk_out = operator(xq, xk, tables)
        assert_matches(xq_out, reference(xq, tables))
        assert_matches(xk_out, reference(xk, tables))


def test_pairs_and_tables_that_are_not_packed_take_the_strided_path():
    """Halves of a pair not side by side (every other element of a wider head) and a rotation table
    stored column-major in its 2x2 matrices: read through their strides, not as contiguous runs."""
    xq, xk = (x[..., ::2] for x in heads("contiguous", 2, B, H, M, 2 * D, torch.float16))
    freqs_cis = rope_table_0_30(flux_ids(1, M)).transpose(-1, -2).contiguous().transpose(-1, -2)
    for operator, tables, reference in [(functional.triton_apply_rotary_emb, flux_cos_sin(), apply_rotary_emb),
                                        (functional.triton_apply_rope, freqs_cis, apply_rope_reference)]:
        xq_out, xk_out = operator(xq, xk, tables)
        assert_matches(xq_out, reference(xq, tables))
        assert_matches(xk_out, reference(xk, tables))
        assert xq_out.stride() == xq.stride()


# Launch protocol

def meta_heads(*shape):
    return torch.empty(shape, dtype=torch.bfloat16, device="meta")


def test_apply_rope_launch(record):
    kernel = record("_quorvel_apply_rope_kernel")
    xq = meta_heads(1, 4096, 24, 128).transpose(1, 2)
    xk = meta_heads(1, 24, 4096, 128)
    freqs_cis = torch.empty(1, 1, 4096, 64, 2, 2, device="meta")

    xq_out, xk_out = functional.triton_apply_rope(xq, xk, freqs_cis)

    [(grid, args, meta)] = kernel.launches
    assert len(args) == 26
    assert args[0].shape == args[1].shape == (1, 24, 4096, 64, 1, 2)
    assert args[2] is freqs_cis and args[3] is xq_out and args[4] is xk_out
    assert args[5:8] == (24, 4096, 64)
    assert args[8:14] == args[0].stride() and args[14:20] == args[1].stride() and args[20:26] == freqs_cis.stride()
    assert list(meta.items()) == [("BLOCK_SIZE", 512), ("num_warps", 4)]
    assert grid.__qualname__ == "triton_apply_rope.<locals>.<lambda>" and grid.__name__ == "<lambda>"
    assert grid({"BLOCK_SIZE": 512}) == grid(META={"BLOCK_SIZE": 512}) == (512,)
    assert xq_out.shape == xq.shape and xq_out.stride() == xq.stride() and xq_out.dtype == xq.dtype


def test_apply_rotary_emb_launch(record):
    kernel = record("_quorvel_apply_rotary_emb")
    xq, xk = meta_heads(2, 24, 10, 128), meta_heads(2, 24, 10, 128)
    cos = torch.empty(10, 128, device="meta")
    sin = torch.empty(10, 128, device="meta")

    xq_out, xk_out = functional.triton_apply_rotary_emb(xq, xk, (cos, sin))

    [(grid, args, meta)] = kernel.launches
    assert len(args) == 29
    assert args[0].shape == args[1].shape == (2, 24, 10, 64, 2)
    assert args[2].shape == args[3].shape == (1, 1, 10, 64, 2)
    assert args[4] is xq_out and args[5] is xk_out
    assert args[6:9] == (48, 10, 64)
    strides = [view.stride() for view in args[:4]]
    assert [args[9 + 5 * i: 14 + 5 * i] for i in range(4)] == strides
    assert list(meta.items()) == [("BLOCK_SIZE", 512), ("num_warps", 4)]
    assert grid.__qualname__ == "triton_apply_rotary_emb.<locals>.<lambda>" and grid.__name__ == "<lambda>"
    assert grid({"BLOCK_SIZE": 512}) == grid(META={"BLOCK_SIZE": 512}) == (2,)


@pytest.mark.parametrize("operator", ["triton_apply_rope", "triton_apply_rotary_emb"])
@pytest.mark.parametrize("m, n, blocks", [(15, 2, 1), (32, 16, 1), (27, 19, 2), (10, 64, 2)])
def test_grid_covers_the_position_pair_plane_in_blocks_of_512(record, operator, m, n, blocks):
    kernel = record("_quorvel_apply_rope_kernel" if operator == "triton_apply_rope" else "_quorvel_apply_rotary_emb")
    x = meta_heads(1, 1, m, 2 * n)
    tables = torch.empty(1, 1, m, n, 2, 2, device="meta") if operator == "triton_apply_rope" else \
        (torch.empty(m, 2 * n, device="meta"),) * 2
    getattr(functional, operator)(x, x, tables)
    [(grid, _, _)] = kernel.launches
    assert grid({"BLOCK_SIZE": 512}) == (blocks,)
    with pytest.raises(KeyError):
        grid({"BLOCK_M": 512})


# Failures: nothing is launched

def overlapping_heads():
    return torch.randn(1, H, M, D, dtype=torch.float16).expand(B, H, M, D)


NOT_A_TENSOR = exact("empty_like(): argument 'input' (position 1) must be Tensor, not list")
PAST_THE_LAST_AXIS = r"^Dimension out of range"

ROPE_FAILURES = [
    ("query not a tensor", lambda: ([1.0], torch.randn(1, H, M, D), random_rotations(1, 1)),
     TypeError, NOT_A_TENSOR),
    ("key not a tensor", lambda: (torch.randn(1, H, M, D), [1.0], random_rotations(1, 1)),
     TypeError, NOT_A_TENSOR),
    ("odd head dimension", lambda: (torch.randn(1, H, M, 15),) * 2 + (random_rotations(1, 1),),
     RuntimeError, None),
    ("empty query", lambda: (torch.randn(0, H, M, D),) * 2 + (random_rotations(1, 1),),
     RuntimeError, "ambiguous"),
    ("one-axis query", lambda: (torch.randn(D), torch.randn(1, H, M, D), random_rotations(1, 1)),
     ValueError, exact("need more than 3 values to unpack")),
    ("three-axis query", lambda: (torch.randn(H, M, D), torch.randn(1, H, M, D), random_rotations(1, 1)),
     AssertionError, "^$"),
    ("three-axis key", lambda: (torch.randn(1, H, M, D), torch.randn(H, M, D), random_rotations(1, 1)),
     IndexError, PAST_THE_LAST_AXIS),
    ("shorter table", lambda: (*query_and_key("contiguous"), torch.randn(1, 1, M - 1, N, 2, 2)),
     AssertionError, "^$"),
    ("longer table", lambda: (*query_and_key("contiguous"), torch.randn(1, 1, M + 1, N, 2, 2)),
     AssertionError, "^$"),
    ("three-axis table", lambda: (*query_and_key("contiguous"), torch.randn(1, 1, M)),
     IndexError, exact("tuple index out of range")),
    ("five-axis table of the right product", lambda: (*query_and_key("contiguous"), torch.randn(1, 1, M, N, 4)),
     IndexError, PAST_THE_LAST_AXIS),
    ("cosine and sine pair", lambda: (*query_and_key("contiguous"), flux_cos_sin()),
     AttributeError, exact("'tuple' object has no attribute 'shape'")),
    ("key of another shape", lambda: (*heads("contiguous", 1, B, H, M, D, torch.float16),
                                      torch.randn(1, H, M, D, dtype=torch.float16), random_rotations(1, 1)),
     ValueError, exact(f"triton_apply_rope: xq and xk must be 4-D tensors of one shape, got ({B}, {H}, {M}, {D}) "
                       f"and (1, {H}, {M}, {D})")),
    ("table axes of the right product", lambda: (*query_and_key("contiguous"), torch.randn(1, 1, M // 2, 2 * N, 2, 2)),
     ValueError, exact(f"triton_apply_rope: freqs_cis must have the shape (1 or {B}, 1 or {H}, {M}, {N}, 2, 2), "
                       f"got (1, 1, {M // 2}, {2 * N}, 2, 2)")),
    ("table for three batches", lambda: (*query_and_key("contiguous"), random_rotations(3, 1)),
     ValueError, r"freqs_cis must have the shape \(1 or 2, "),
    ("overlapping query", lambda: (overlapping_heads(), overlapping_heads(), random_rotations(B, 1)),
     ValueError, exact(f"triton_apply_rope: xq and xk must not overlap themselves in memory, got strides "
                       f"(0, {M * D}, {D}, 1) and (0, {M * D}, {D}, 1)")),
]


@pytest.mark.parametrize("case, make_args, error, message", ROPE_FAILURES, ids=[c[0] for c in ROPE_FAILURES])
def test_apply_rope_failures(record, case, make_args, error, message):
    kernel = record("_quorvel_apply_rope_kernel")
    with pytest.raises(error, match=message):
        functional.triton_apply_rope(*make_args())
    assert kernel.launches == []


def cos_sin(rows, columns):
    return torch.randn(rows, columns), torch.randn(rows, columns)


ROTARY_EMB_FAILURES = [
    ("three tables", lambda: (*query_and_key("contiguous"), cos_sin(M, D) + (torch.randn(M, D),)),
     ValueError, exact("too many values to unpack (expected 2)")),
    ("one table", lambda: (*query_and_key("contiguous"), [torch.randn(M, D)]),
     ValueError, exact("need more than 1 value to unpack")),
    ("no table", lambda: (*query_and_key("contiguous"), ()),
     ValueError, exact("need more than 0 values to unpack")),
    ("table not iterable", lambda: (*query_and_key("contiguous"), 3),
     TypeError, exact("'int' object is not iterable")),
    ("query not a tensor", lambda: ([1.0], torch.randn(1, H, M, D), cos_sin(M, D)),
     TypeError, NOT_A_TENSOR),
    ("tables not tensors", lambda: (*query_and_key("contiguous"), (None, None)),
     AttributeError, exact("'NoneType' object has no attribute 'view'")),
    ("two-axis query", lambda: (torch.randn(M, D), torch.randn(M, D), cos_sin(M, D)),
     ValueError, exact("need more than 3 values to unpack")),
    ("three-axis query", lambda: (torch.randn(H, M, D), torch.randn(1, H, M, D), cos_sin(M, D)),
     AssertionError, "^$"),
    ("three-axis key", lambda: (torch.randn(1, H, M, D), torch.randn(H, M, D), cos_sin(M, D)),
     IndexError, PAST_THE_LAST_AXIS),
    ("odd last axis", lambda: (torch.randn(1, H, M, 15), torch.randn(1, H, M, 15), cos_sin(M, 15)),
     RuntimeError, None),
    ("short cosine table", lambda: (*query_and_key("contiguous"), (torch.randn(M - 1, D), torch.randn(M, D))),
     AssertionError, "^$"),
    ("short sine table", lambda: (*query_and_key("contiguous"), (torch.randn(M, D), torch.randn(M - 1, D))),
     AssertionError, "^$"),
    ("tables of the right product", lambda: (*query_and_key("contiguous"), cos_sin(2 * M, N)),
     ValueError, exact(f"triton_apply_rotary_emb: the cosine and sine tables must have the shape ({M}, {D}), "
                       f"got ({2 * M}, {N}) and ({2 * M}, {N})")),
    ("key of another shape", lambda: (torch.randn(B, H, M, D), torch.randn(B, H, M - 2, D), cos_sin(M, D)),
     ValueError, "triton_apply_rotary_emb: xq and xk must be 4-D tensors of one shape"),
    ("overlapping key", lambda: (torch.randn(B, H, M, D), overlapping_heads(), cos_sin(M, D)),
     ValueError, "triton_apply_rotary_emb: xq and xk must not overlap themselves in memory"),
]


@pytest.mark.parametrize("case, make_args, error, message", ROTARY_EMB_FAILURES,
                         ids=[c[0] for c in ROTARY_EMB_FAILURES])
def test_apply_rotary_emb_failures(record, case, make_args, error, message):
    kernel = record("_quorvel_apply_rotary_emb")
    with pytest.raises(error, match=message):
        functional.triton_apply_rotary_emb(*make_args())
    assert kernel.launches == []


def test_without_assertions_the_tables_are_still_checked_before_the_launch():
    out = run_optimised("""
        import torch
        from quorvel.nn import functional
        x = torch.randn(1, 2, 8, 16)
        cos_sin = (torch.randn(8, 16), torch.randn(8, 16))
        for operator, xq, tables in [
                (functional.triton_apply_rope, x, torch.randn(1, 1, 4, 8, 2, 2)),
                (functional.triton_apply_rotary_emb, x, (torch.randn(4, 16), torch.randn(4, 16))),
                (functional.triton_apply_rope, x, cos_sin),
                (functional.triton_apply_rope, torch.randn(2, 8, 16), torch.randn(1, 1, 8, 8, 2, 2))]:
            try:
                operator(xq, x, tables)
            except Exception as error:
                print(type(error).__name__, error)
    """)
    assert out.splitlines() == [
        "ValueError triton_apply_rope: freqs_cis must have the shape (1 or 1, 1 or 2, 8, 8, 2, 2), "
        "got (1, 1, 4, 8, 2, 2)",
        "ValueError triton_apply_rotary_emb: the cosine and sine tables must have the shape (8, 16), "
        "got (4, 16) and (4, 16)",
        "AttributeError 'tuple' object has no attribute 'stride'",
        "IndexError Dimension out of range (expected to be in range of [-5, 4], but got 5)",
    ]


# Argument errors and traceback entries

@pytest.mark.parametrize("operator", ["triton_apply_rope", "triton_apply_rotary_emb"])
@pytest.mark.parametrize("args, kwargs, message", [
    (2, {}, "{}() takes exactly 3 positional arguments (2 given)"),
    (4, {}, "{}() takes exactly 3 positional arguments (4 given)"),
    (3, {"xq": None}, "{}() got multiple values for keyword argument 'xq'"),
    (3, {"freqs": None}, "{}() got an unexpected keyword argument 'freqs'"),
])
def test_argument_errors(operator, args, kwargs, message):
    with pytest.raises(TypeError, match=exact(message.format(operator))):
        getattr(functional, operator)(*[None] * args, **kwargs)


@pytest.mark.parametrize("operator, kernel_name, tables", [
    ("triton_apply_rope", "_quorvel_apply_rope_kernel", lambda: random_rotations(1, 1)),
    ("triton_apply_rotary_emb", "_quorvel_apply_rotary_emb", lambda: cos_sin(M, D)),
])
def test_traceback_entries_of_the_operator_and_its_grid(record, operator, kernel_name, tables):
    kernel = record(kernel_name)
    xq, xk = query_and_key("contiguous")
    getattr(functional, operator)(xq, xk, tables())
    [(grid, _, _)] = kernel.launches
    with pytest.raises(KeyError) as failure:
        grid({})
    assert failure.traceback[-1].name == f"quorvel.nn.functional.{operator}.lambda"
    assert failure.traceback[-1].path == "src/quorvel/nn/functional"
    with pytest.raises(ValueError) as failure:
        getattr(functional, operator)(torch.randn(D), xk, tables())
    assert failure.traceback[-1].name == f"quorvel.nn.functional.{operator}"

