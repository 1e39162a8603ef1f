"""The tensor-descriptor (TMA) path of the attention and GEMM kernels against their pointer path, and the
launch-time choice between them."""

import pytest
import torch
from triton.tools.tensor_descriptor import TensorDescriptor

from quorvel.kernels import descriptors, gemm
from quorvel.kernels.utils import QuantType
from quorvel.nn import functional

from .attention_reference import heads

FP8 = torch.float8_e4m3fn


class RunSpy:
    """Stands in for a launcher's autotuner: records whether each launch passed descriptors."""

    def __init__(self, fn):
        self.fn, self.descriptor_launches = fn, []

    def run(self, *args, **kwargs):
        self.descriptor_launches.append(any(isinstance(arg, TensorDescriptor) for arg in args))
        return self.fn.run(*args, **kwargs)


@pytest.fixture
def spy(monkeypatch):
    """Wraps the autotuner under a kernel of the operators' namespace."""

    def wrap(name):
        launcher = getattr(functional, name)
        run_spy = RunSpy(launcher.fn)
        monkeypatch.setattr(launcher, "fn", run_spy)
        return run_spy

    return wrap


def both_paths(monkeypatch, call):
    """call() through pointers, then through descriptors."""
    results = []
    for enabled in (False, True):
        monkeypatch.setattr(descriptors, "enabled", enabled)
        results.append(call())
    return results


def assert_same(pointer_result, descriptor_result, rtol=0, atol=0):
    assert descriptor_result.dtype == pointer_result.dtype and descriptor_result.shape == pointer_result.shape
    torch.testing.assert_close(descriptor_result, pointer_result, rtol=rtol, atol=atol)


def assert_same_up_to_summation_order(pointer_result, descriptor_result):
    """The interpreter's dot is numpy's fp32 matmul, which sums a w tile loaded by descriptor as (N, K) and
    transposed in another order than the (K, N) tile the pointer path gathers: a result may round to
    the next value of its dtype."""
    eps = torch.finfo(pointer_result.dtype).eps
    assert_same(pointer_result, descriptor_result, rtol=eps, atol=eps * pointer_result.abs().max().item())


# Attention

@pytest.mark.parametrize("head_dim", [64, 128])
# Lengths on and off the interpreter's block (64x32 tiles), causal and not; key lengths other than the
# query length; the layouts of the operators' callers.
@pytest.mark.parametrize("n_ctx, seqlen_k, causal, layout", [(64, 64, False, "contiguous"), (64, 64, True, "qkv"),
                                                             (50, 50, True, "transposed"),
                                                             (40, 77, False, "contiguous")])
def test_attention_through_descriptors_matches_pointers(monkeypatch, spy, head_dim, n_ctx, seqlen_k, causal, layout):
    kernel = spy("_quorvel_fuse_attn_kernel")
    [q] = heads(layout, 1, 2, 2, n_ctx, head_dim, torch.float16)
    k, v = heads(layout, 2, 2, 2, seqlen_k, head_dim, torch.float16)
    by_pointer, by_descriptor = both_paths(
        monkeypatch, lambda: functional.triton_fused_attention_fwd(q, k, v, causal=causal))
    assert kernel.descriptor_launches == [False, True]
    assert_same(by_pointer, by_descriptor)


@pytest.mark.parametrize("quant_type, kernel_name", [
    (QuantType.PER_TENSOR, "_quorvel_per_tensor_fp8_quant_fuse_attn_kernel"),
    (QuantType.PER_TOKEN, "_quorvel_per_token_fp8_quant_fuse_attn_kernel"),
])
def test_fp8_attention_through_descriptors_matches_pointers(monkeypatch, spy, quant_type, kernel_name):
    kernel = spy(kernel_name)
    q, k, v = heads("contiguous", 3, 2, 1, 40, 128, torch.bfloat16)
    by_pointer, by_descriptor = both_paths(
        monkeypatch, lambda: functional.triton_fp8_fused_attention_fwd(q, k, v, causal=True, quant_type=quant_type))
    assert kernel.descriptor_launches == [False, True]
    assert_same(by_pointer, by_descriptor)


# GEMMs

def randn(*shape, dtype=torch.float16):
    return torch.randn(*shape, dtype=dtype)


def linear_16bit_with_epilogue():
    # K = 80: a partial last K block for any BLOCK_K of the interpreter's configurations.
    x, w, b = randn(2, 20, 80), randn(48, 80) / 8, randn(48)
    s, r, lora = randn(2, 1, 48), randn(2, 20, 48), randn(2, 20, 48)
    return lambda: functional.fuse_linear_mul_residual(x, w, b, s, r, lora_states=lora)


def act_matmul_16bit():
    from quorvel.kernels.activations import ActivationType

    bf16 = torch.bfloat16
    x, w, b = randn(30, 80, dtype=bf16), randn(40, 80, dtype=bf16) / 8, randn(40, dtype=bf16)
    return lambda: functional.act_matmul_and_act(x, w, b, pre_act_method=ActivationType.SILU,
                                                 post_act_method=ActivationType.GELU_TANH)


def linear_fp8_batched_with_epilogue():
    x, w, w_s, b = randn(2, 20, 96), randn(48, 96).to(FP8), torch.rand(48) + 0.5, randn(48)
    s, r, lora = randn(2, 48), randn(2, 20, 48), randn(2, 20, 48)
    return lambda: functional.fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, s, r, lora_states=lora,
                                                                 act_per_tensor=False, weight_per_tensor=False)


def act_matmul_fp8_rows():
    from quorvel.kernels.activations import ActivationType

    x, w, w_s = randn(30, 96), randn(40, 96).to(FP8), torch.ones(1)
    return lambda: functional.quant_fp8_act_matmul_and_act(x, w, w_s, None, post_act_method=ActivationType.SILU)


GEMMS = [
    ("_quorvel_fuse_linear_mul_residual_kernel", linear_16bit_with_epilogue),
    ("_quorvel_act_and_matmul_and_act_kernel", act_matmul_16bit),
    ("_quorvel_fuse_quant_fp8_linear_mul_residual_kernel", linear_fp8_batched_with_epilogue),
    ("_quorvel_quant_fp8_act_and_matmul_and_act_kernel", act_matmul_fp8_rows),
]


@pytest.mark.parametrize("kernel_name, make_call", GEMMS, ids=[name for name, _ in GEMMS])
def test_gemm_through_descriptors_matches_pointers(monkeypatch, spy, kernel_name, make_call):
    # The interpreter's tuning picks one of its two smallest tiles by wall time: both paths tune afresh
    # among the smallest alone, so that they run the same tile.
    monkeypatch.setattr(gemm, "_INTERPRETER_CONFIGS", 1)
    monkeypatch.setattr(getattr(functional, kernel_name).fn, "cache", {})
    kernel = spy(kernel_name)
    call = make_call()
    by_pointer, by_descriptor = both_paths(monkeypatch, call)
    assert kernel.descriptor_launches == [False, True]
    assert_same_up_to_summation_order(by_pointer, by_descriptor)


# The choice at launch

def test_unaligned_rows_fall_back_to_pointers(monkeypatch, spy):
    """A row stride of 81 two-byte elements is no multiple of 16 bytes: no descriptor can address x."""
    monkeypatch.setattr(descriptors, "enabled", True)
    kernel = spy("_quorvel_fuse_linear_mul_residual_kernel")
    x, w = randn(20, 81)[:, :80], randn(48, 80)
    out = functional.fuse_linear_mul_residual(x, w, None)
    assert not any(kernel.descriptor_launches)
    torch.testing.assert_close(out.float(), x.float() @ w.float().T, atol=2e-2, rtol=2e-2)


def test_attention_with_unaligned_heads_falls_back_to_pointers(monkeypatch, spy):
    monkeypatch.setattr(descriptors, "enabled", True)
    kernel = spy("_quorvel_fuse_attn_kernel")
    q, k, v = (t[..., :64] for t in heads("contiguous", 3, 1, 2, 40, 65, torch.float16))
    o = functional.triton_fused_attention_fwd(q, k, v)
    assert kernel.descriptor_launches == [False]
    expected = torch.nn.functional.scaled_dot_product_attention(q.float(), k.float(), v.float()).half()
    torch.testing.assert_close(o, expected, atol=2e-3, rtol=2e-3)


def aligned():
    return randn(4, 64)


TMA_LAYOUTS = [
    ("contiguous", aligned, True),
    ("transposed: the last stride is not 1", lambda: aligned().T, False),
    ("rows of 72 bytes", lambda: randn(4, 36), False),
    ("a base 2 bytes past alignment", lambda: randn(4 * 64 + 1)[1:].view(4, 64), False),
    ("no element", lambda: randn(0, 64), False),
    ("64-bit elements", lambda: randn(4, 64, dtype=torch.float64), False),
    ("FP8", lambda: aligned().to(FP8), True),
    ("one dimension", lambda: randn(64), True),
    ("five dimensions", lambda: randn(1, 2, 1, 4, 64), True),
    ("six dimensions", lambda: randn(1, 1, 2, 1, 4, 64), False),
    ("a scalar", lambda: randn(()), False),
    ("outer rows of 528 bytes", lambda: randn(1024).as_strided((3, 4, 64), (264, 64, 1)), True),
    ("outer rows of 520 bytes", lambda: randn(1024).as_strided((3, 4, 64), (260, 64, 1)), False),
]


@pytest.mark.parametrize("make_tensor, expected", [case[1:] for case in TMA_LAYOUTS], ids=[c[0] for c in TMA_LAYOUTS])
def test_which_layouts_a_descriptor_addresses(make_tensor, expected):
    """Where a descriptor can address the tensor, it holds what Triton's own (checking) constructor makes
    of it, and the tensor's dtype."""
    tensor = make_tensor()
    assert descriptors.tma_compatible(tensor) is expected
    if expected:
        assert_built_as_checked(descriptors.descriptor(tensor), tensor, tensor)


def assert_built_as_checked(made, tensor, addressed):
    """``made`` addresses ``addressed`` as Triton's own constructor, which checks the layout, makes a
    descriptor of it; its base is ``tensor``, and it has the tensor's dtype."""
    checked = TensorDescriptor.from_tensor(addressed, [1] * addressed.dim())
    assert type(made) is TensorDescriptor and made.base is tensor and made.dtype == tensor.dtype
    assert {**vars(made), "base": None, "dtype": None} == {**vars(checked), "base": None, "dtype": None}


@pytest.mark.parametrize("make_tensor, rank, expected", [
    (aligned, 3, True),
    (lambda: randn(32), 3, True),
    (lambda: randn(2, 4, 64), 3, True),
    # A leading stride of 36 two-byte elements is no multiple of 16 bytes.
    (lambda: randn(36), 2, False),
    (lambda: randn(2, 1, 4, 64), 6, False),
], ids=["2-D to 3-D", "1-D to 3-D", "3-D as it is", "unaligned once unsqueezed", "six dimensions once unsqueezed"])
def test_a_descriptor_of_higher_rank_addresses_the_unsqueezed_tensor(make_tensor, rank, expected):
    """FP8 GEMMs address x of (M, K) as (1, M, K): the tensor with leading dimensions of one."""
    tensor = make_tensor()
    unsqueezed = tensor
    while unsqueezed.dim() < rank:
        unsqueezed = unsqueezed.unsqueeze(0)
    assert descriptors.tma_compatible(unsqueezed) is expected
    made = descriptors.descriptor(tensor, rank)
    if expected:
        assert_built_as_checked(made, tensor, unsqueezed)
    else:
        assert made is None


class CudaTensor:
    """What the device test reads of a tensor on the second GPU."""

    is_cuda = True

    def get_device(self):
        return 1


@pytest.mark.parametrize("capability, expected", [((8, 9), False), ((9, 0), True), ((10, 0), True)])
def test_devices_from_compute_capability_9_take_descriptors(monkeypatch, capability, expected):
    monkeypatch.setattr(descriptors, "_capability", {1: capability}.__getitem__)
    assert descriptors.device_takes_descriptors(CudaTensor()) is expected
    assert descriptors.device_takes_descriptors(torch.ones(1)) is False


@pytest.mark.parametrize("head_dim, expected", [(64, False), (128, True)])
def test_on_devices_with_tma_attention_takes_descriptors_from_head_size_128(monkeypatch, spy, head_dim, expected):
    """Left to the device (the default), attention takes descriptors where they take fewer instructions
    per key block; on a CPU tensor no device takes them."""
    kernel = spy("_quorvel_fuse_attn_kernel")
    q, k, v = heads("contiguous", 3, 1, 1, 32, head_dim, torch.float16)
    functional.triton_fused_attention_fwd(q, k, v)
    monkeypatch.setattr(descriptors, "device_takes_descriptors", lambda tensor: True)
    functional.triton_fused_attention_fwd(q, k, v)
    assert kernel.descriptor_launches == [False, expected]
