"""The fp8 rule: each linear stage takes the FP8 operator exactly when its
weight's dtype differs from the activation's, and only an FP8 weight may
differ."""

import copy

import pytest
import torch
from diffusers.models.activations import GELU as LibraryGELU
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as LibrarySingleBlock
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as LibraryBlock

from quorvel.nn import modules
from quorvel.quantization import ingot

from ...quantization.helpers import recorder, relative_error, run_python
from .helpers import CLASS_MAP, seeded, transform

D = 64
OPERATORS = ["act_matmul_and_act", "quant_fp8_act_matmul_and_act", "fuse_linear_mul_residual",
             "fuse_quant_fp8_linear_mul_residual"]


@pytest.fixture
def calls(monkeypatch):
    calls = []
    for name in OPERATORS:
        monkeypatch.setattr(modules, name, recorder(getattr(modules, name), calls, name))
    return calls


def assert_within_fp8_error(result, library_fp8, reference32):
    """FP8 rounding of inputs that differ by one 16-bit rounding dominates the
    difference, so a result is held to the library's own FP8 error."""
    allowed = 2 * relative_error(library_fp8, reference32) + torch.finfo(result.dtype).eps
    assert relative_error(result, reference32) <= allowed


def quantized(linear, **flags):
    return ingot.Fp8QuantLinear.from_linear(linear, **flags)


@pytest.mark.parametrize("mlp_fp8, out_fp8, expected", [
    (True, False, ["quant_fp8_act_matmul_and_act", "fuse_linear_mul_residual"]),
    (False, True, ["act_matmul_and_act", "fuse_quant_fp8_linear_mul_residual"]),
    (True, True, ["quant_fp8_act_matmul_and_act", "fuse_quant_fp8_linear_mul_residual"]),
])
@pytest.mark.parametrize("batch", [1, 2])
def test_single_block_stages_choose_their_own_form(fp8_device, calls, mlp_fp8, out_fp8, expected, batch):
    block = seeded(LibrarySingleBlock(D, 2, 32), scale=0.1)
    x, temb = torch.randn(batch, 12, D), torch.randn(batch, D)
    reference32 = block(x, temb)
    block = copy.deepcopy(block).to(torch.bfloat16)
    if mlp_fp8:
        block.proj_mlp = quantized(block.proj_mlp, act_per_tensor=False)
    if out_fp8:
        block.proj_out = quantized(block.proj_out, weight_per_tensor=False)
    x, temb = x.to(torch.bfloat16), temb.to(torch.bfloat16)
    library_fp8 = block(x, temb)  # the library block runs the FP8 layers' own forward
    calls.clear()

    result = modules.FluxSingleTransformerBlock(block)(x, temb)

    assert [call[0] for call in calls] == expected
    fp8_kwargs = [call[2] for call in calls if "fp8" in call[0]]
    for kwargs, layer in zip(fp8_kwargs, [layer for layer in (block.proj_mlp, block.proj_out)
                                          if isinstance(layer, ingot.Fp8QuantLinear)]):
        assert kwargs["act_per_tensor"] is layer.act_per_tensor
        assert kwargs["weight_per_tensor"] is layer.weight_per_tensor
    assert_within_fp8_error(result, library_fp8, reference32)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_gelu_with_an_fp8_projection(fp8_device, calls, dtype):
    library = seeded(LibraryGELU(48, 40, approximate="tanh"))
    x = torch.randn(2, 5, 48)
    reference32 = library(x)
    library = library.to(dtype)
    library.proj = quantized(library.proj)
    x = x.to(dtype)
    library_fp8 = library(x)
    calls.clear()
    result = modules.GELU(library)(x)
    (name, args, kwargs), = calls
    assert name == "quant_fp8_act_matmul_and_act" and args[2] is library.proj.w_scale
    assert_within_fp8_error(result, library_fp8, reference32)


def test_mlp_stage_tests_the_block_input(calls):
    """The MLP projection follows the block input's dtype, not the normalized stream's."""
    block = seeded(LibrarySingleBlock(D, 2, 32), scale=0.1).to(torch.bfloat16)
    block.norm = torch.nn.Identity()
    block.norm.forward = lambda x, emb: (x.float(), emb)
    # The float32 stream then fails in the library attention's own projection.
    with pytest.raises(RuntimeError, match="mat1 and mat2 must have the same dtype"):
        modules.FluxSingleTransformerBlock(block)(torch.randn(1, 4, D, dtype=torch.bfloat16),
                                                  torch.ones(1, D, dtype=torch.bfloat16))
    assert calls[0][0] == "act_matmul_and_act"


REFUSAL = "a linear weight of dtype torch.float32 cannot serve activations of dtype torch.bfloat16"


def test_a_differing_weight_that_is_not_fp8_is_refused():
    block = LibrarySingleBlock(D, 2, 32).to(torch.bfloat16)
    block.proj_out.float()
    with pytest.raises(TypeError, match=REFUSAL):
        modules.FluxSingleTransformerBlock(block)(torch.randn(1, 4, D, dtype=torch.bfloat16),
                                                  torch.randn(1, D, dtype=torch.bfloat16))


def test_the_refusal_holds_when_optimised():
    result = run_python("""
        import torch
        from diffusers.models.activations import GELU
        from quorvel.nn import modules
        gelu = GELU(8, 4)
        try:
            modules.GELU(gelu)(torch.randn(2, 8, dtype=torch.bfloat16))
        except TypeError as error:
            print("refused:", error)
    """, "-O")
    assert result.returncode == 0, result.stderr
    assert "refused: " + REFUSAL in result.stdout


def test_transformed_double_block_with_fp8_feed_forwards(fp8_device, calls):
    """FP8 layers inside the feed-forwards: the GELU projection takes the FP8
    operator, the output projection runs as the FP8 linear replacement."""
    block = seeded(LibraryBlock(D, 2, 32), scale=0.1)
    inputs = [torch.randn(2, 8, D), torch.randn(2, 4, D), torch.randn(2, D)]
    reference32 = block(*inputs)
    block = copy.deepcopy(block).to(torch.bfloat16)
    for ff in (block.ff, block.ff_context):
        ff.net[0].proj = quantized(ff.net[0].proj)
        ff.net[2] = quantized(ff.net[2], act_per_tensor=False)
    inputs = [value.to(torch.bfloat16) for value in inputs]
    library_fp8 = block(*inputs)
    calls.clear()

    result = transform(block, {**CLASS_MAP, ingot.Fp8QuantLinear: modules.Fp8QuantLinear})(*inputs)

    assert isinstance(block.ff.net[2], modules.Fp8QuantLinear)
    assert [call[0] for call in calls].count("quant_fp8_act_matmul_and_act") == 4
    for part, library_part, reference_part in zip(result, library_fp8, reference32):
        assert_within_fp8_error(part, library_part, reference_part)


# (stream batch, conditioning batch): a conditioning entry of one serves every stream entry and the reverse.
@pytest.mark.parametrize("batch, conditioning_batch", [(2, 1), (1, 2)])
def test_fp8_gate_follows_the_conditioning_batch(fp8_device, batch, conditioning_batch):
    block = seeded(LibrarySingleBlock(D, 2, 32), scale=0.1)
    x, temb = torch.randn(batch, 12, D), torch.randn(conditioning_batch, D)
    reference32 = block(x, temb)
    block = copy.deepcopy(block).to(torch.bfloat16)
    block.proj_out = quantized(block.proj_out, weight_per_tensor=False)
    x, temb = x.to(torch.bfloat16), temb.to(torch.bfloat16)
    library_fp8 = block(x, temb)
    result = modules.FluxSingleTransformerBlock(block)(x, temb)
    assert result.shape == reference32.shape == (2, 12, D)
    assert_within_fp8_error(result, library_fp8, reference32)
