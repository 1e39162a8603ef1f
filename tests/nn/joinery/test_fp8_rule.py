"""The fp8 rule of every linear stage: an FP8 layer takes the FP8 operator with its scale and flags, a layer
in the activation's dtype the 16-bit operator, and any other weight dtype a clear TypeError."""

import pytest
import torch
from diffusers.models.embeddings import PixArtAlphaTextProjection as SrcTextProjection
from diffusers.models.embeddings import TimestepEmbedding as SrcTimestepEmbedding
from diffusers.models.normalization import AdaLayerNormContinuous as SrcContinuous
from diffusers.models.normalization import SD35AdaLayerNormZeroX as SrcZeroX

from .helpers import (BATCHES, DTYPES, assert_all_close_to_reference, assert_close_to_reference, fp8_layer, half,
                      inputs, run, run_python, seeded)

IN, HIDDEN, COND, TOKENS = 32, 48, 16, 4

CASES = {
    # name: (library module, replacement class, input shapes per batch size B)
    "timestep-embedding": (lambda: SrcTimestepEmbedding(IN, HIDDEN, cond_proj_dim=COND, post_act_fn="silu"),
                           "TimestepEmbedding", lambda b: [(b, IN), (b, COND)]),
    "text-projection": (lambda: SrcTextProjection(IN, HIDDEN, act_fn="silu"), "PixArtAlphaTextProjection",
                        lambda b: [(b, IN)]),
    "continuous-norm": (lambda: SrcContinuous(HIDDEN, IN, elementwise_affine=False, eps=1e-6),
                        "AdaLayerNormContinuous", lambda b: [(b, TOKENS, HIDDEN), (b, IN)]),
    "zero-x-norm": (lambda: SrcZeroX(IN), "SD35AdaLayerNormZeroX", lambda b: [(b, TOKENS, IN), (b, IN)]),
}

# (case, FP8 layers, the operators that run, in order); a layer the replacement calls as a module runs
# its own forward and reaches no operator.
STAGES = [
    ("timestep-embedding", [], ["fuse_linear_mul_residual", "act_matmul_and_act", "act_matmul_and_act"]),
    ("timestep-embedding", ["cond_proj"],
     ["fuse_quant_fp8_linear_mul_residual", "act_matmul_and_act", "act_matmul_and_act"]),
    ("timestep-embedding", ["linear_1"],
     ["fuse_linear_mul_residual", "quant_fp8_act_matmul_and_act", "act_matmul_and_act"]),
    ("timestep-embedding", ["linear_2"],
     ["fuse_linear_mul_residual", "act_matmul_and_act", "quant_fp8_act_matmul_and_act"]),
    ("timestep-embedding", ["cond_proj", "linear_1", "linear_2"],
     ["fuse_quant_fp8_linear_mul_residual", "quant_fp8_act_matmul_and_act", "quant_fp8_act_matmul_and_act"]),
    ("text-projection", ["linear_1"], ["quant_fp8_act_matmul_and_act"]),
    ("text-projection", ["linear_2"], ["act_matmul_and_act"]),
    ("continuous-norm", ["linear"], ["quant_fp8_act_matmul_and_act", "fuse_layer_norm_broadcast_add_mul_residual"]),
    ("zero-x-norm", ["linear"], ["fuse_layer_norm_broadcast_add_mul_residual"]),
]


def library_with_fp8_layers(case, dtype, layers, **flags):
    factory, _, _ = CASES[case]
    library = half(seeded(factory), dtype)
    for name in layers:
        setattr(library, name, fp8_layer(getattr(library, name), **flags))
    return library


def call(module, case, tensors):
    if case == "zero-x-norm":
        return run(module, tensors[:1], emb=tensors[1])
    return run(module, tensors)


def float32_result(case, tensors):
    """The library module's result in float32 with unquantized weights."""
    factory, _, _ = CASES[case]
    return call(seeded(factory), case, [t.float() for t in tensors])


def as_tuple(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case, layers, operators", STAGES)
def test_each_stage_takes_the_operator_of_its_layer(joinery, fp8_device, op_calls, case, layers, operators, dtype,
                                                    batch):
    _, class_name, shapes = CASES[case]
    library = library_with_fp8_layers(case, dtype, layers)
    tensors = [t.to(dtype) for t in inputs(*shapes(batch))]
    expected = call(library, case, tensors)
    actual = call(getattr(joinery, class_name)(library), case, tensors)
    assert [name for name, _, _ in op_calls] == operators
    for name, args, kwargs in op_calls:
        if name.startswith(("quant_fp8", "fuse_quant_fp8")):
            layer = next(getattr(library, layer) for layer in layers if getattr(library, layer).weight is args[1])
            assert args[2] is layer.w_scale and args[3] is layer.bias
            assert (kwargs["act_per_tensor"], kwargs["weight_per_tensor"]) == (True, True)
    # The library's own FP8 error against its float32 result bounds ours.
    assert_all_close_to_reference(as_tuple(actual), as_tuple(expected), as_tuple(float32_result(case, tensors)))


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(False, True), (True, False), (False, False)])
def test_fp8_flags_are_passed_as_the_layer_holds_them(joinery, fp8_device, op_calls, act_per_tensor,
                                                      weight_per_tensor):
    flags = dict(act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
    library = library_with_fp8_layers("continuous-norm", torch.bfloat16, ["linear"], **flags)
    tensors = [t.bfloat16() for t in inputs((2, TOKENS, HIDDEN), (2, IN))]
    expected = run(library, tensors)
    actual = run(joinery.AdaLayerNormContinuous(library), tensors)
    name, args, kwargs = op_calls[0]
    assert name == "quant_fp8_act_matmul_and_act"
    assert kwargs == dict(pre_act_method=joinery.ActivationType.SILU, **flags)
    assert_close_to_reference(actual, expected, float32_result("continuous-norm", tensors))


def test_a_float32_conditioning_reaches_an_fp8_projection_in_the_input_dtype(joinery, fp8_device, op_calls):
    library = library_with_fp8_layers("continuous-norm", torch.bfloat16, ["linear"])
    x, conditioning = inputs((2, TOKENS, HIDDEN), (2, IN))
    expected = run(library, [x.bfloat16(), conditioning])
    actual = run(joinery.AdaLayerNormContinuous(library), [x.bfloat16(), conditioning])
    assert op_calls[0][0] == "quant_fp8_act_matmul_and_act" and op_calls[0][1][0].dtype == torch.bfloat16
    assert_close_to_reference(actual, expected, float32_result("continuous-norm", [x, conditioning]))


# (case, the layer left in another 16-bit dtype)
MISMATCHED = [("timestep-embedding", "cond_proj"), ("timestep-embedding", "linear_1"),
              ("timestep-embedding", "linear_2"), ("text-projection", "linear_1"), ("continuous-norm", "linear")]


@pytest.mark.parametrize("case, layer", MISMATCHED)
def test_a_weight_neither_in_the_activation_dtype_nor_fp8_is_refused(joinery, op_calls, case, layer):
    factory, class_name, shapes = CASES[case]
    library = half(seeded(factory), torch.float16)
    getattr(library, layer).to(torch.bfloat16)
    tensors = [t.half() for t in inputs(*shapes(2))]
    with pytest.raises(TypeError, match="^a linear weight of dtype torch.bfloat16 cannot serve activations of dtype "
                                        "torch.float16: a weight may differ from the activations' dtype only when it "
                                        "is FP8$"):
        call(getattr(joinery, class_name)(library), case, tensors)
    assert not any(name.startswith(("quant_fp8", "fuse_quant_fp8")) for name, _, _ in op_calls)


def test_the_refusal_holds_when_assertions_are_off():
    result = run_python("""
        import torch
        from diffusers.models.normalization import AdaLayerNormContinuous
        from quorvel.nn import joinery
        library = AdaLayerNormContinuous(32, 16, elementwise_affine=False).half()
        library.linear.to(torch.bfloat16)
        try:
            joinery.AdaLayerNormContinuous(library)(torch.randn(1, 4, 32).half(), torch.randn(1, 16).half())
        except TypeError as error:
            print("TypeError")
    """, "-O")
    assert result.stdout.strip() == "TypeError", result.stderr
