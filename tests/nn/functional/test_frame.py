"""The module frame of quorvel.nn.functional."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import quorvel.nn.functional as qf
from quorvel.kernels.activations import ActivationType
from quorvel.kernels.utils import QuantType

PUBLIC = [
    "fuse_linear_mul_residual", "fuse_scale_residual", "fuse_quant_fp8_linear_mul_residual", "act_matmul_and_act",
    "quant_fp8_act_matmul_and_act", "skip_layer_norm", "triton_rms_norm_4d",
    "fuse_layer_norm_broadcast_add_mul_residual", "triton_apply_rope", "triton_apply_rotary_emb",
    "triton_fused_attention_fwd", "triton_fp8_fused_attention_fwd",
]


def run_python(code, *flags):
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=600)


def test_all_is_the_list_of_the_twelve_operators():
    assert type(qf.__all__) is list and qf.__all__ == PUBLIC


def test_star_import_binds_exactly_the_public_operators():
    namespace = {}
    exec("from quorvel.nn.functional import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(PUBLIC)


@pytest.mark.parametrize("name", PUBLIC)
def test_public_operators_are_wrapped(name):
    wrapped = getattr(qf, name)
    inner = wrapped.__wrapped__
    assert inner.__name__ == inner.__qualname__ == name
    assert inner.__module__ == "quorvel.nn.functional"


@pytest.mark.parametrize("name", ["round_up", "_quant_fp8_linear_mul_residual"])
def test_plain_functions_are_not_wrapped(name):
    function = getattr(qf, name)
    assert not hasattr(function, "__wrapped__") and function.__name__ == name


@pytest.mark.parametrize(
    "name, signature",
    [
        ("round_up", "(x, multiple)"),
        ("fuse_linear_mul_residual", "(x, w, b, s=None, r=None, *, lora_states=None)"),
        ("fuse_scale_residual", "(x, scale, residual)"),
        ("fuse_quant_fp8_linear_mul_residual",
         "(x, w, w_s, b, s=None, r=None, *, lora_states=None, act_per_tensor=True, weight_per_tensor=True)"),
        ("_quant_fp8_linear_mul_residual",
         "(x, w, w_s, b, s=None, r=None, *, lora_states=None, act_per_tensor=True, weight_per_tensor=True)"),
        ("act_matmul_and_act",
         "(x, w, b, *, lora_states=None, pre_act_method: 'ActivationType' = <ActivationType.IDENTITY: 0>, "
         "post_act_method: 'ActivationType' = <ActivationType.IDENTITY: 0>)"),
        ("skip_layer_norm",
         "(input: 'Tensor', normalized_shape: 'Union[List[int], int]', weight: 'Optional[Tensor]' = None, "
         "bias: 'Optional[Tensor]' = None, eps: 'float' = 1e-05, residual: 'Optional[Tensor]' = None, "
         "return_residual: 'bool' = False, rms_norm: 'bool' = False, out: 'Optional[Tensor]' = None) "
         "-> 'Union[Tensor, Tuple[Tensor, Tensor]]'"),
        ("triton_rms_norm_4d",
         "(x: 'Tensor', normalized_shape: 'Union[List[int], int]', weight: 'Optional[Tensor]' = None, "
         "bias: 'Optional[Tensor]' = None, eps: 'float' = 1e-05, out: 'Optional[Tensor]' = None) "
         "-> 'Union[Tensor, Tuple[Tensor, Tensor]]'"),
        ("fuse_layer_norm_broadcast_add_mul_residual",
         "(input: 'Tensor', normalized_shape: 'Union[List[int], int]', weight: 'Optional[Tensor]' = None, "
         "bias: 'Optional[Tensor]' = None, eps: 'float' = 1e-05, shift: 'float' = 0.0, "
         "scale: 'Optional[Tensor]' = None, residual: 'Optional[Tensor]' = None, out: 'Optional[Tensor]' = None, "
         "return_norm: 'bool' = False) -> 'Union[Tensor, Tuple[Tensor, Tensor]]'"),
        ("triton_apply_rope", "(xq, xk, freqs_cis)"),
        ("triton_apply_rotary_emb", "(xq, xk, freqs_cis)"),
        ("triton_fused_attention_fwd", "(q, k, v, causal=False, sm_scale=None)"),
        ("triton_fp8_fused_attention_fwd",
         "(q, k, v, causal=False, sm_scale=None, quant_type: 'QuantType' = <QuantType.PER_TENSOR: 'per_tensor'>)"),
    ],
)
def test_signatures(name, signature):
    function = getattr(qf, name)
    function = getattr(function, "__wrapped__", function)
    assert str(inspect.signature(function)) == signature


def test_default_objects_are_the_members_read_at_import():
    act = qf.quant_fp8_act_matmul_and_act.__wrapped__.__kwdefaults__
    assert act["pre_act_method"] is ActivationType.IDENTITY and act["post_act_method"] is ActivationType.IDENTITY
    assert qf.triton_fp8_fused_attention_fwd.__wrapped__.__defaults__[-1] is QuantType.PER_TENSOR
    norm_defaults = qf.fuse_layer_norm_broadcast_add_mul_residual.__wrapped__.__defaults__
    assert norm_defaults[2] == 1e-05 and norm_defaults[3] == 0.0 and type(norm_defaults[3]) is float


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0, 32), 0), ((1, 32), 32), ((32, 32), 32), ((33, 32), 64), ((255, 32), 256), ((256, 256), 256),
        ((257, 256), 512), ((1793, 256), 2048), ((-5, 32), 0), ((-40, 32), -32), ((True, 32), 32),
        ((3, 2.5), 2.5),
    ],
)
def test_round_up(args, expected):
    assert qf.round_up(*args) == expected


def test_round_up_of_floats_and_keywords():
    result = qf.round_up(10.5, 4)
    assert result == 12.0 and type(result) is float
    assert qf.round_up(x=257, multiple=256) == 512


def test_round_up_errors_and_traceback():
    with pytest.raises(ZeroDivisionError) as excinfo:
        qf.round_up(5, 0)
    entry = excinfo.tb
    while entry.tb_next:
        entry = entry.tb_next
    assert entry.tb_frame.f_code.co_name == "quorvel.nn.functional.round_up"
    assert entry.tb_frame.f_code.co_filename == "src/quorvel/nn/functional"
    with pytest.raises(TypeError) as excinfo:
        qf.round_up(5)
    assert str(excinfo.value) == "round_up() takes exactly 2 positional arguments (1 given)"




def test_with_cuda_ctx_is_called_once_per_public_operator_at_import():
    result = run_python("""
        import quorvel.kernels.utils as utils
        seen = []
        original = utils.with_cuda_ctx
        utils.with_cuda_ctx = lambda fn: seen.append(fn.__name__) or original(fn)
        import quorvel.nn.functional
        print(",".join(seen))
    """)
    assert result.stdout.strip().split(",") == [
        "fuse_linear_mul_residual", "fuse_scale_residual", "fuse_quant_fp8_linear_mul_residual",
        "act_matmul_and_act", "quant_fp8_act_matmul_and_act", "skip_layer_norm", "triton_rms_norm_4d",
        "fuse_layer_norm_broadcast_add_mul_residual", "triton_apply_rope", "triton_apply_rotary_emb",
        "triton_fused_attention_fwd", "triton_fp8_fused_attention_fwd"], result.stderr
