"""The kernel configuration and the helpers that the operators rely on."""

import pytest
import torch
import triton.language as tl

from quorvel.kernels import utils
from quorvel.utils.checks import cuda_capability_compare
from quorvel.utils.types import is_fp8_type

SWITCHES = [
    ("fuse_attention_fp16_reduction", utils.enabled_fuse_attention_fp16_reduction, True),
    ("matmul_fp16_reduction", utils.enabled_matmul_fp16_reduction, True),
    ("torch_scaled_mm", utils.force_torch_scaled_mm, True),
    ("torch_flash_attention", utils.force_torch_flash_attention, True),
    ("fp8_quantize_attention", utils.enabled_fp8_quantize_attention, True),
    ("fp8_quantize_attention_type", utils.fp8_quantize_attention_type, utils.QuantType.PER_TOKEN),
    ("triton_autotune_cache", utils.enabled_triton_autotune_cache, False),
]


@pytest.mark.parametrize("field, switch, value", SWITCHES)
def test_switches_read_the_configuration_and_configured_restores_it(field, switch, value):
    before = switch()
    with utils.configured(**{field: value}):
        assert switch() == value
    assert switch() == before


def test_configured_rejects_unknown_fields_and_restores():
    with pytest.raises(AttributeError, match="no field 'bogus'"):
        with utils.configured(torch_scaled_mm=True, bogus=1):
            pass
    assert utils.force_torch_scaled_mm() is False


@pytest.mark.parametrize(
    "dtype, low_precision, expected",
    [(torch.float16, False, tl.float32), (torch.float16, True, tl.float16), (torch.bfloat16, True, tl.float32)],
)
def test_acc_type(dtype, low_precision, expected):
    assert utils.acc_type(dtype, allow_low_precision=low_precision) == expected


def test_with_cuda_ctx_passes_through_on_cpu_and_keeps_the_function():
    def operator(x, *, scale=2):
        return x * scale

    wrapped = utils.with_cuda_ctx(operator)
    assert wrapped.__wrapped__ is operator and wrapped.__name__ == "operator"
    assert wrapped(torch.ones(2), scale=3).tolist() == [3.0, 3.0]


def test_capability_check_is_false_without_cuda():
    assert torch.cuda.is_available() or cuda_capability_compare("ge", 8, 9) is False


@pytest.mark.parametrize(
    "dtype, expected",
    [(torch.float8_e4m3fn, True), (torch.float8_e5m2, True), (torch.float16, False), (torch.int8, False)],
)
def test_is_fp8_type(dtype, expected):
    assert is_fp8_type(dtype) is expected


@pytest.mark.parametrize("quant_type", list(utils.QuantType))
def test_fp8_quantize_gives_rows_of_a_strided_input(quant_type):
    x = torch.randn(4, 6, 8).transpose(0, 1)
    quantized, scale = utils.fp8_quantize(x, quant_type=quant_type)
    assert quantized.is_contiguous() and quantized.shape == x.shape
    restored = quantized.float() * (scale.unsqueeze(-1) if quant_type == utils.QuantType.PER_TOKEN else scale)
    assert torch.allclose(restored, x, rtol=0.07, atol=0.02 if quant_type == utils.QuantType.CAST else 1e-6)


def test_fp8_quantize_of_an_empty_tensor_per_tensor():
    quantized, scale = utils.fp8_quantize(torch.empty(0, 8))
    assert quantized.shape == (0, 8) and scale.shape == (1,) and scale.item() > 0
