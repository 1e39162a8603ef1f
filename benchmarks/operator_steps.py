"""The public operators of quorvel.nn.functional written as plain Python.

Each function takes the steps of the compiled operator of the same name: the
same checks, allocations, grids and launch arguments, under the same
``with_cuda_ctx``. The Triton kernels and the FP8 quantizers are looked up in
this module's namespace, where benchmarks/host_overhead.py binds its stand-ins
before anything runs; the block steps of benchmarks/host_overhead_blocks.py
call these functions in place of the compiled operators.
"""

import functools
import math

import torch
import triton

import quorvel  # noqa: F401  (registers torch.ops.quorvel_cuda)
from quorvel.kernels.activations import ActivationType
from quorvel.kernels.utils import QuantType, acc_type, enabled_fuse_attention_fp16_reduction
from quorvel.kernels.utils import enabled_matmul_fp16_reduction, force_torch_scaled_mm, with_cuda_ctx
from quorvel.utils.types import is_fp8_type


class _InferenceOnly(torch.autograd.Function):
    @staticmethod
    def forward(ctx, name, result, *operands):
        ctx.name = name
        return result.detach()

    @staticmethod
    def backward(ctx, *grad_outputs):
        raise RuntimeError(f"{ctx.name} has no backward: quorvel's fused operators are for inference only; run the "
                           "model under torch.no_grad() or torch.inference_mode()")


def _requires_grad(value):
    if isinstance(value, (tuple, list)):
        return any(_requires_grad(entry) for entry in value)
    return isinstance(value, torch.Tensor) and value.requires_grad


def inference_only(operator):
    """The operator's tensor results refuse a backward pass when autograd would record the call."""
    @functools.wraps(operator)
    def guarded(*args, **kwargs):
        result = operator(*args, **kwargs)
        if not torch.is_grad_enabled():
            return result
        arguments = (*args, *kwargs.values())
        operands = [value for value in arguments if _requires_grad(value)]
        if not operands:
            return result

        def guard(tensor):
            if any(tensor is value for value in arguments):
                return tensor
            return _InferenceOnly.apply(operator.__name__, tensor, *operands)
        return tuple(guard(part) for part in result) if isinstance(result, tuple) else guard(result)
    return guarded


def operator(function):
    return with_cuda_ctx(inference_only(function))


def round_up(x, multiple):
    return (x + multiple - 1) // multiple * multiple


def _tuning_size(length):
    if length < 256:
        return round_up(length, 32)
    return min(2048, round_up(length, 256))


def _row_launch(n):
    largest_block = triton.language.TRITON_MAX_TENSOR_NUMEL
    if largest_block < n:
        raise ValueError(f"rows of {n} elements are longer than the largest block a kernel can hold ({largest_block})")
    block_size = triton.next_power_of_2(n)
    return block_size, 4 if block_size < 2048 else 8 if block_size < 4096 else 16


def _stride_or_zero(tensor, dim):
    return 0 if tensor is None else tensor.stride(dim)


def _empty_like_shape(like):
    return torch.empty(like.size(), device=like.device, dtype=like.dtype)


def _spans_trailing_sizes(shape, n):
    if not shape:
        return n == 1
    return any(math.prod(shape[axis:]) == n for axis in range(len(shape) - 1, -1, -1))


def _require(condition, message=None):
    """A check that holds under python -O too."""
    if not condition:
        raise AssertionError(*([] if message is None else [message]))


def _normalized_dim(input, normalized_shape):
    if not isinstance(normalized_shape, (list, tuple, torch.Size)):
        if not _spans_trailing_sizes(tuple(input.shape), normalized_shape):
            raise ValueError(f"normalized_shape {normalized_shape} is not the size of the last axes of input, "
                             f"of shape {tuple(input.shape)}")
        return normalized_shape
    _require(torch.Size(normalized_shape) == input.shape[-len(normalized_shape):])
    return math.prod(normalized_shape)


def _memory_span(tensor):
    if tensor.numel() == 0:
        return 0
    return 1 + sum((size - 1) * stride for size, stride in zip(tuple(tensor.shape), tuple(tensor.stride())))


def _reach(*extents_and_strides):
    last = 0
    for extent, step in extents_and_strides:
        if extent == 0:
            return 0
        last += (extent - 1) * step
    return last + 1


def _require_elements(tensor, name, needed):
    if tensor is None:
        return
    held = _memory_span(tensor)
    if held < needed:
        raise ValueError(f"{name} is too small: the rows need {needed} elements, it holds {held}")


def _refuse_surplus(tensor, name, needed):
    if tensor is None:
        return
    held = tensor.numel()
    if held > needed:
        raise ValueError(f"{name} is too large: the rows need {needed} elements, it holds {held}")


def _row_vector(tensor, name, n):
    if tensor is None:
        return None
    _refuse_surplus(tensor, name, n)
    values = tensor.contiguous()
    _require_elements(values, name, n)
    return values


def _affine_vectors(weight, bias, n):
    return _row_vector(weight, "weight", n), _row_vector(bias, "bias", n)


def _require_rows(rows_view, name, rows, n):
    _require_elements(rows_view, name, _reach((rows, rows_view.stride(0)), (n, rows_view.stride(1))))


def _batch_rows(op, name, operand, batched_stream, n):
    """(rows as (batches, N), batches): N values serve every entry; (B, N) or (B, 1, N) one row each."""
    if operand is None:
        return None, 1
    if operand.numel() == n:
        return operand.reshape(1, n), 1
    sizes = tuple(operand.shape)
    one_row_each = (len(sizes) == 2 and sizes[1] == n) or (len(sizes) == 3 and sizes[1] == 1 and sizes[2] == n)
    if not batched_stream or not one_row_each:
        raise ValueError(f"{op}: {name} must hold {n} values or one row of them per batch entry ((B, {n}) or "
                         f"(B, 1, {n})), got shape {sizes}")
    return operand.reshape(sizes[0], n), sizes[0]


class _BatchBroadcast:
    def __init__(self, op, name, shape, batches):
        self.op, self.name, self.shape, self.batches = op, name, shape, batches

    def take(self, name, shape, batches):
        if batches in (self.batches, 1):
            return
        if self.batches != 1:
            raise RuntimeError(f"{self.op}: {self.name} of shape {tuple(self.shape)} and {name} of shape "
                               f"{tuple(shape)} do not broadcast: batch {self.batches} against {batches}")
        self.name, self.shape, self.batches = name, shape, batches

    def step(self, batches, stride):
        return stride if batches == self.batches else 0


@operator
def skip_layer_norm(input, normalized_shape, weight=None, bias=None, eps=1e-05, residual=None,
                    return_residual=False, rms_norm=False, out=None):
    eps = float(eps)
    n_dim = _normalized_dim(input, normalized_shape)
    input_shape = input.shape
    x = input.reshape(-1, n_dim)
    y = torch.empty_like(x) if out is None else out.view(-1, n_dim)
    m, n = x.shape
    block_size, num_warps = _row_launch(n)
    old_residual = new_residual = None
    if residual is not None:
        _require(residual.shape == input_shape, "residual shape must match input shape")
        old_residual = residual.reshape(-1, n_dim)
        if return_residual:
            new_residual = torch.empty_like(old_residual)
    weight, bias = _affine_vectors(weight, bias, n)
    _refuse_surplus(out, "out", m * n)
    _require_rows(y, "out", m, n)
    if residual is not None:
        _require_rows(old_residual, "residual", m, n)
    kernel = _quorvel_triton_rms_norm_fwd if rms_norm else _quorvel_triton_layer_norm_fwd  # noqa: F821
    kernel[(m,)](y, x, weight, bias, old_residual, new_residual, y.stride(0), y.stride(1), x.stride(0), x.stride(1),
                 _stride_or_zero(old_residual, 0), _stride_or_zero(old_residual, 1),
                 _stride_or_zero(new_residual, 0), _stride_or_zero(new_residual, 1), n, eps,
                 HAS_WEIGHT=weight is not None, HAS_BIAS=bias is not None, HAS_RESIDUAL=residual is not None,
                 RETURN_RESIDUAL=return_residual, BLOCK_SIZE=block_size, num_warps=num_warps)
    result = y.reshape(input_shape)
    if not return_residual:
        return result
    return result, new_residual.reshape(input_shape) if residual is not None else input


@operator
def triton_rms_norm_4d(x, normalized_shape, weight=None, bias=None, eps=1e-05, out=None):
    eps = float(eps)
    n_dim = _normalized_dim(x, normalized_shape)
    _require(n_dim == x.shape[-1])
    y = _empty_like_shape(x) if out is None else out
    z, h, m, n = x.shape
    block_size, num_warps = _row_launch(n)
    weight, bias = _affine_vectors(weight, bias, n)
    if y.shape != x.shape:
        raise ValueError(f"out must have the shape of x, {tuple(x.shape)}, not {tuple(y.shape)}")
    if x.numel() == 0:
        return y
    rows_per_program = max(1, 1024 // block_size)
    programs = triton.cdiv(z * h * m, rows_per_program)
    _quorvel_triton_rms_norm_4d_kernel[(programs,)](  # noqa: F821
        y, x, weight, bias, z, h, m, n, y.stride(0), y.stride(1), y.stride(2), y.stride(3), x.stride(0),
        x.stride(1), x.stride(2), x.stride(3), eps, HAS_WEIGHT=weight is not None, HAS_BIAS=bias is not None,
        BLOCK_SIZE=block_size, ROWS_PER_PROGRAM=rows_per_program, num_warps=num_warps)
    return y


@operator
def fuse_layer_norm_broadcast_add_mul_residual(input, normalized_shape, weight=None, bias=None, eps=1e-05,
                                               shift=0.0, scale=None, residual=None, out=None, return_norm=False):
    op = "fuse_layer_norm_broadcast_add_mul_residual"
    eps, shift = float(eps), float(shift)
    batched = input.ndim == 3
    _require(input.ndim == 2 or batched, "Only support fuse 2d or 3d layer norm mul residual for now!")
    input_shape = input.shape
    b = input_shape[0] if batched else 1
    n_dim = _normalized_dim(input, normalized_shape)
    x = input.reshape(b, -1, n_dim)
    _, m, n = x.shape
    block_size, num_warps = _row_launch(n)
    if residual is not None:
        _require(residual.shape[-1] == x.shape[-1], "residual shape must match input shape")
    scale_rows, scale_batches = _batch_rows(op, "scale", scale, batched, n)
    shift_rows, shift_batches = _batch_rows(op, "residual", residual, batched, n)
    batch = _BatchBroadcast(op, "input", input_shape, b)
    if scale_batches != 1:
        batch.take("scale", scale.shape, scale_batches)
    if shift_batches != 1:
        batch.take("residual", residual.shape, shift_batches)
    batches = batch.batches
    result_shape = input_shape if batches == b else (batches,) + tuple(input_shape[1:])
    y = torch.empty((batches, m, n), device=x.device, dtype=x.dtype) if out is None else out.view(batches, -1, n_dim)
    norm_out = torch.empty((batches, m, n), device=x.device, dtype=x.dtype) if return_norm else None
    weight, bias = _affine_vectors(weight, bias, n)
    _refuse_surplus(out, "out", batches * m * n)
    _require_elements(y, "out", _reach((batches, y.stride(0)), (m, y.stride(1)), (n, y.stride(2))))
    _quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel[(m, batches)](  # noqa: F821
        y, norm_out, x, weight, bias, scale_rows, shift_rows, shift, y.stride(0), y.stride(1), y.stride(2),
        _stride_or_zero(norm_out, 0), _stride_or_zero(norm_out, 1), _stride_or_zero(norm_out, 2),
        batch.step(b, x.stride(0)), x.stride(1), x.stride(2),
        batch.step(scale_batches, _stride_or_zero(scale_rows, 0)), _stride_or_zero(scale_rows, 1),
        batch.step(shift_batches, _stride_or_zero(shift_rows, 0)), _stride_or_zero(shift_rows, 1), n, eps,
        HAS_WEIGHT=weight is not None, HAS_BIAS=bias is not None, RETURN_NORM=return_norm, BLOCK_SIZE=block_size,
        num_warps=num_warps)
    result = y.view(result_shape)
    if not return_norm:
        return result
    return result, norm_out.view(result_shape)


@operator
def fuse_scale_residual(x, scale, residual):
    op = "fuse_scale_residual"
    batched = x.dim() == 3
    if not batched and x.dim() != 2:
        raise NotImplementedError("Only support 2-D or 3-D tensor for now!")
    x_shape = x.shape
    b, m, n = x_shape if batched else (1, *x_shape)
    s, scale_batches = _batch_rows(op, "scale", scale, batched, n)
    residual_batches = residual.shape[0] if batched and residual.dim() == 3 else b
    r = residual.reshape(residual_batches, m, n)
    batch = _BatchBroadcast(op, "x", x_shape, b)
    batch.take("scale", scale.shape, scale_batches)
    batch.take("residual", residual.shape, residual_batches)
    batches = batch.batches
    out = torch.empty((batches, m, n) if batched else x_shape, device=x.device, dtype=x.dtype)

    def batch_stride(operand_batches, tensor):
        return batch.step(operand_batches, tensor.stride(0)) if batched else 0

    block_size, num_warps = _row_launch(n)
    _quorvel_fuse_mul_bias_scale_residual_2d_or_3d[(m, batches)](  # noqa: F821
        x, None, None, None, s, r, out, n, 0, batch_stride(scale_batches, s), s.stride(-1), batch_stride(b, x),
        x.stride(-2), x.stride(-1), batch_stride(residual_batches, r), r.stride(-2), r.stride(-1),
        batch_stride(batches, out), out.stride(-2), out.stride(-1), HAS_BIAS=False, ACT_PER_TENSOR=False,
        WEIGHT_PER_TENSOR=False, BLOCK_SIZE=block_size, num_warps=num_warps,
        ACTIVATION_METHOD=ActivationType.IDENTITY)
    return out


def _incompatible(left_label, left, right_label, right):
    return f"Incompatible dimensions, {left_label}{left} vs {right_label}{right}"


def _refuse_feature_vector(name, n):
    raise ValueError(f"{name} must be a contiguous tensor of {n} elements")


def _bias_values(b, n):
    if b is None:
        return None
    if b.numel() != n:
        _refuse_feature_vector("b", n)
    return b.contiguous()


def _require_weight_scale_values(w_s, weight_per_tensor, n):
    if not weight_per_tensor:
        if w_s.numel() != n or not w_s.is_contiguous():
            _refuse_feature_vector("w_s", n)
        return
    if w_s.numel() == 0:
        raise ValueError("w_s must hold a scale")


def _expanded_lora(lora_states, out_shape):
    if lora_states is None:
        return None
    whole = lora_states.numel() == math.prod(out_shape)
    return lora_states.reshape(out_shape) if whole else lora_states.expand(out_shape)


def _lora_rows(lora_states, out_shape, rows_shape):
    lora = _expanded_lora(lora_states, out_shape)
    if lora is None:
        return None, 0, 0
    lora = lora.reshape(rows_shape)
    return lora, lora.stride(-2), lora.stride(-1)


def _accumulator_type(w):
    return acc_type(w.dtype, allow_low_precision=enabled_matmul_fp16_reduction())


class _GatedBatch:
    """x's rows, the multiplier s and the residual r broadcast over the batch (x's first axis from rank 3)."""

    def __init__(self, op, x_shape, s, r, n):
        rank = len(x_shape)
        self.batched = rank >= 3
        self.x_batches = x_shape[0] if self.batched else 1
        own_batch = self.batched and r is not None and r.dim() == rank
        self.r_batches = r.shape[0] if own_batch else self.x_batches
        self.rows_per_entry = math.prod(x_shape[1 if self.batched else 0:-1])
        self.s, self.s_batches = _batch_rows(op, "s", s, self.batched, n)
        self.broadcast = _BatchBroadcast(op, "x", x_shape, self.x_batches)
        if self.s_batches != 1:
            self.broadcast.take("s", s.shape, self.s_batches)
        if own_batch:
            self.broadcast.take("r", r.shape, self.r_batches)
        self.batches = self.broadcast.batches
        self.out_shape = tuple(x_shape[:-1]) + (n,)
        if self.batches != self.x_batches:
            self.out_shape = (self.batches,) + self.out_shape[1:]

    def step(self, batches, stride):
        return self.broadcast.step(batches, stride)

    def residual(self, r, n):
        return None if r is None else r.reshape(self.r_batches, self.rows_per_entry, n)


def _multiplier_rows(batch, m):
    if batch.s is None:
        return None, 1, 0, 0
    if batch.s_batches == 1:
        return batch.s, 1, 0, batch.s.stride(1)
    return batch.s, 1 if m == 0 else m // batch.batches, batch.s.stride(0), batch.s.stride(1)


@operator
def fuse_linear_mul_residual(x, w, b, s=None, r=None, *, lora_states=None):
    x_shape = x.shape
    k = x_shape[-1]
    _require(k == w.shape[1], _incompatible("x.shape=", x.reshape(-1, k).shape, "w.shape=", w.shape))
    n = w.shape[0]
    b = _bias_values(b, n)
    batch = _GatedBatch("fuse_linear_mul_residual", x_shape, s, r, n)
    if batch.batches != batch.x_batches:
        x = x.expand(*batch.out_shape[:-1], k)
    x = x.reshape(-1, k)
    m = x.shape[0]
    m_for_tune = _tuning_size(m)
    r = batch.residual(r, n)
    if r is not None:
        if batch.r_batches != batch.batches:
            r = r.expand(batch.batches, -1, -1)
        r = r.reshape(-1, n)
    s, rows_per_batch, stride_sb, stride_sn = _multiplier_rows(batch, m)
    c = torch.empty((m, n), device=x.device, dtype=x.dtype)
    lora, stride_lm, stride_ln = _lora_rows(lora_states, batch.out_shape, (m, n))
    grid = lambda META: (triton.cdiv(m, META["BLOCK_M"]) * triton.cdiv(n, META["BLOCK_N"]),)  # noqa: E731
    _quorvel_fuse_linear_mul_residual_kernel[grid](  # noqa: F821
        x, w, b, lora, s, r, c, m_for_tune, m, n, k, rows_per_batch, stride_sb, stride_sn, x.stride(0), x.stride(1),
        w.stride(1), w.stride(0), stride_lm, stride_ln, _stride_or_zero(r, 0), _stride_or_zero(r, 1), c.stride(0),
        c.stride(1), HAS_BIAS=b is not None, ACC_TYPE=_accumulator_type(w))
    return c.view(batch.out_shape)


@operator
def act_matmul_and_act(x, w, b, *, lora_states=None, pre_act_method=ActivationType.IDENTITY,
                       post_act_method=ActivationType.IDENTITY):
    out_shape = x.shape[:-1] + (w.shape[0],)
    x = x.reshape(-1, x.shape[-1])
    _require(x.shape[1] == w.shape[1], _incompatible("", x.shape, "", w.shape))
    m, k = x.shape
    m_for_tune = _tuning_size(m)
    n = w.shape[0]
    b = _bias_values(b, n)
    lora, stride_lm, stride_ln = _lora_rows(lora_states, out_shape, (m, n))
    c = torch.empty((m, n), device=x.device, dtype=x.dtype)
    grid = lambda META: (triton.cdiv(m, META["BLOCK_M"]) * triton.cdiv(n, META["BLOCK_N"]),)  # noqa: E731
    _quorvel_act_and_matmul_and_act_kernel[grid](  # noqa: F821
        x, w, b, lora, c, m_for_tune, m, n, k, x.stride(0), x.stride(1), w.stride(1), w.stride(0), stride_lm,
        stride_ln, c.stride(0), c.stride(1), HAS_BIAS=b is not None, PRE_ACTIVATION_METHOD=pre_act_method,
        POST_ACTIVATION_METHOD=post_act_method, ACC_TYPE=_accumulator_type(w))
    return c.view(out_shape)


def _assert_fp8_weight(w):
    _require(is_fp8_type(w.dtype), f"Only support fp8 quantization now, but got {w.dtype} weight input!")


def _require_weight_scale(w_s, w, weight_per_tensor):
    if not weight_per_tensor:
        _require(w_s.shape[0] == w.shape[0], _incompatible("w_s.shape=", w_s.shape, "w.shape=", w.shape))


def _batched_rows(fp8_x):
    dims = fp8_x.dim()
    if dims == 3:
        b, m, k = fp8_x.shape
        return b, m, k, True
    if dims == 2:
        m, k = fp8_x.shape
        return 1, m, k, False
    raise NotImplementedError("Only support 2-D or 3-D tensor for now!")


def _quant_type_for(act_per_tensor):
    return QuantType.PER_TENSOR if act_per_tensor else QuantType.PER_TOKEN


@operator
def fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, s=None, r=None, *, lora_states=None, act_per_tensor=True,
                                       weight_per_tensor=True):
    _assert_fp8_weight(w)
    _require_weight_scale(w_s, w, weight_per_tensor)
    n, k = w.shape
    assert k <= 8192 and not force_torch_scaled_mm(), "the benchmark runs the fused path"
    fp8_x, x_scale = fp8_quantize(x, fp8_dtype=w.dtype, quant_type=_quant_type_for(act_per_tensor))  # noqa: F821
    _, m, k, three_d = _batched_rows(fp8_x)
    _require(fp8_x.shape[-1] == w.shape[-1], _incompatible("x.shape=", x.shape, "w.shape=", w.shape))
    b = _bias_values(b, n)
    _require_weight_scale_values(w_s, weight_per_tensor, n)
    batch = _GatedBatch("fuse_quant_fp8_linear_mul_residual", x.shape, s, r, n)
    if batch.batches != batch.x_batches:
        fp8_x = fp8_x.expand(batch.batches, -1, -1)
    m_for_tune = _tuning_size(m)
    r = batch.residual(r, n)
    s = batch.s
    lora = _expanded_lora(lora_states, batch.out_shape)
    stride_lb = _stride_or_zero(lora, 0) if three_d else 0
    stride_xsb = batch.step(batch.x_batches, x_scale.stride(0)) if not act_per_tensor and three_d else 0
    out = torch.empty(batch.out_shape, device=x.device, dtype=x.dtype)
    stride_yb = out.stride(0) if three_d else 0
    batches = batch.batches
    grid = lambda META: (triton.cdiv(m, META["BLOCK_M"]) * triton.cdiv(n, META["BLOCK_N"]), batches)  # noqa: E731
    _quorvel_fuse_quant_fp8_linear_mul_residual_kernel[grid](  # noqa: F821
        fp8_x, x_scale, w, w_s, b, lora, s, r, out, m_for_tune, m, n, k, stride_xsb,
        batch.step(batch.s_batches, _stride_or_zero(s, 0)), _stride_or_zero(s, 1),
        fp8_x.stride(0) if three_d else 0, fp8_x.stride(-2), fp8_x.stride(-1), w.stride(-1), w.stride(-2), stride_lb,
        _stride_or_zero(lora, -2), _stride_or_zero(lora, -1), batch.step(batch.r_batches, _stride_or_zero(r, 0)),
        _stride_or_zero(r, 1), _stride_or_zero(r, 2), stride_yb, out.stride(-2), out.stride(-1),
        HAS_BIAS=b is not None, ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=weight_per_tensor)
    return out


@operator
def quant_fp8_act_matmul_and_act(x, w, w_s, b, *, lora_states=None, pre_act_method=ActivationType.IDENTITY,
                                 post_act_method=ActivationType.IDENTITY, act_per_tensor=True,
                                 weight_per_tensor=True):
    _assert_fp8_weight(w)
    out_shape = x.shape[:-1] + (w.shape[0],)
    _require(x.shape[-1] == w.shape[1], _incompatible("", x.shape, "", w.shape))
    _, k = w.shape
    fp8_x, x_scale = act_and_fp8_quantize(  # noqa: F821
        x, fp8_dtype=w.dtype, quant_type=_quant_type_for(act_per_tensor), act_method=pre_act_method)
    _require_weight_scale(w_s, w, weight_per_tensor)
    assert k <= 8192 and not force_torch_scaled_mm(), "the benchmark runs the fused path"
    n = w.shape[0]
    batches, m, k, three_d = _batched_rows(fp8_x)
    b = _bias_values(b, n)
    _require_weight_scale_values(w_s, weight_per_tensor, n)
    m_for_tune = _tuning_size(m)
    lora = _expanded_lora(lora_states, out_shape)
    stride_lm, stride_ln = _stride_or_zero(lora, -2), _stride_or_zero(lora, -1)
    stride_lb = _stride_or_zero(lora, 0) if three_d else 0
    stride_sb = 0 if act_per_tensor else x_scale.stride(0)
    out = torch.empty(out_shape, device=x.device, dtype=x.dtype)
    stride_yb = out.stride(0) if three_d else 0
    grid = lambda META: (triton.cdiv(m, META["BLOCK_M"]) * triton.cdiv(n, META["BLOCK_N"]), batches)  # noqa: E731
    _quorvel_quant_fp8_act_and_matmul_and_act_kernel[grid](  # noqa: F821
        fp8_x, x_scale, w, w_s, b, lora, out, m_for_tune, m, n, k, stride_sb, fp8_x.stride(0) if three_d else 0,
        fp8_x.stride(-2), fp8_x.stride(-1), w.stride(-1), w.stride(-2), stride_lb, stride_lm, stride_ln, stride_yb,
        out.stride(-2), out.stride(-1), HAS_BIAS=b is not None, PRE_ACTIVATION_METHOD=ActivationType.IDENTITY,
        POST_ACTIVATION_METHOD=post_act_method, ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=weight_per_tensor)
    return out.view(out_shape)


def _empty_with_layout_of(x):
    if not isinstance(x, torch.Tensor):
        return torch.empty_like(x)
    return torch.empty_strided(x.size(), x.stride(), dtype=x.dtype, device=x.device)


def _split_last_axis(x, tail):
    return x.view(x.shape[:-1] + tail)


def _is_non_overlapping(x):
    axes = sorted((stride, size) for size, stride in zip(tuple(x.shape), x.stride()) if size > 1)
    reach = 0
    for stride, size in axes:
        if stride <= reach:
            return False
        reach += (size - 1) * stride
    return True


def _check_query_and_key(op, xq, xk):
    if xq.dim() != 4 or xk.shape != xq.shape:
        raise ValueError(f"{op}: xq and xk must be 4-D tensors of one shape, got {tuple(xq.shape)} and "
                         f"{tuple(xk.shape)}")
    if not _is_non_overlapping(xq) or not _is_non_overlapping(xk):
        raise ValueError(f"{op}: xq and xk must not overlap themselves in memory, got strides {xq.stride()} and "
                         f"{xk.stride()}")


def _positions_in_table(table):
    return table.shape[2] * table.shape[3]


@operator
def triton_apply_rope(xq, xk, freqs_cis):
    xq_out = _empty_with_layout_of(xq)
    xk_out = _empty_with_layout_of(xk)
    xq_ref = _split_last_axis(xq, (-1, 1, 2))
    xk_ref = _split_last_axis(xk, (-1, 1, 2))
    b, c, m, n = xq_ref.shape[0:4]
    assert m * n == _positions_in_table(freqs_cis)
    grid = lambda META: (triton.cdiv(m * n, META["BLOCK_SIZE"]),)  # noqa: E731
    launcher = _quorvel_apply_rope_kernel[grid]  # noqa: F821
    args = [xq_ref, xk_ref, freqs_cis, xq_out, xk_out, b * c, m, n]
    for tensor in (xq_ref, xk_ref, freqs_cis):
        args.extend(tensor.stride(axis) for axis in range(6))
    meta = {"BLOCK_SIZE": 512, "num_warps": 4}
    _check_query_and_key("triton_apply_rope", xq, xk)
    shape = tuple(freqs_cis.shape)
    if not (len(shape) == 6 and shape[0] in (1, b) and shape[1] in (1, c) and shape[2:] == (m, n, 2, 2)):
        raise ValueError(f"triton_apply_rope: freqs_cis must have the shape (1 or {b}, 1 or {c}, {m}, {n}, 2, 2), "
                         f"got {shape}")
    launcher(*args, **meta)
    return xq_out, xk_out


@operator
def triton_apply_rotary_emb(xq, xk, freqs_cis):
    xq_out = _empty_with_layout_of(xq)
    xk_out = _empty_with_layout_of(xk)
    xq_ref = _split_last_axis(xq, (-1, 2))
    xk_ref = _split_last_axis(xk, (-1, 2))
    b, c, m, n = xq_ref.shape[0:4]
    cos_table, sin_table = freqs_cis
    cos_view = _split_last_axis(cos_table, (-1, 2))[None, None]
    sin_view = _split_last_axis(sin_table, (-1, 2))[None, None]
    assert m * n == _positions_in_table(cos_view)
    assert m * n == _positions_in_table(sin_view)
    grid = lambda META: (triton.cdiv(m * n, META["BLOCK_SIZE"]),)  # noqa: E731
    launcher = _quorvel_apply_rotary_emb[grid]  # noqa: F821
    args = [xq_ref, xk_ref, cos_view, sin_view, xq_out, xk_out, b * c, m, n]
    for tensor in (xq_ref, xk_ref, cos_view, sin_view):
        args.extend(tensor.stride(axis) for axis in range(5))
    meta = {"BLOCK_SIZE": 512, "num_warps": 4}
    _check_query_and_key("triton_apply_rotary_emb", xq, xk)
    if cos_view.shape != (1, 1, m, n, 2) or sin_view.shape != (1, 1, m, n, 2):
        raise ValueError(f"triton_apply_rotary_emb: the cosine and sine tables must have the shape ({m}, {2 * n}), "
                         f"got {tuple(cos_table.shape)} and {tuple(sin_table.shape)}")
    launcher(*args, **meta)
    return xq_out, xk_out


def _checked_head_dim(q, k, v):
    head_dim_q, head_dim_k, head_dim_v = q.shape[-1], k.shape[-1], v.shape[-1]
    assert head_dim_q == head_dim_k and head_dim_k == head_dim_v
    assert head_dim_k in {16, 32, 64, 128, 256}
    return head_dim_k


def _attention_lengths(q, k):
    n_ctx = q.shape[2]
    return n_ctx, k.shape[2], _tuning_size(n_ctx)


def _accumulation_type(operand):
    return acc_type(operand.dtype, allow_low_precision=enabled_fuse_attention_fp16_reduction())


def _check_operands(op, q, k, v):
    qs, ks, vs = tuple(q.shape), tuple(k.shape), tuple(v.shape)
    fits = (len(qs) == 4 and len(ks) == 4 and len(vs) == 4 and ks[:2] == qs[:2] and vs[:3] == ks[:3]
            and ks[3] == qs[3] and vs[3] == qs[3])
    if not fits:
        raise ValueError(f"{op}: expected q of shape (Z, H, N_CTX, D) and k, v of shape (Z, H, SEQLEN_K, D), "
                         f"got {qs}, {ks} and {vs}")


@operator
def triton_fused_attention_fwd(q, k, v, causal=False, sm_scale=None):
    head_dim = _checked_head_dim(q, k, v)
    o = torch.empty_like(q)
    stage = 3 if causal else 1
    if sm_scale is None:
        sm_scale = 1.0 / (q.shape[-1] ** 0.5)
    n_ctx, seqlen_k, n_ctx_for_tune = _attention_lengths(q, k)
    grid = lambda args: (triton.cdiv(q.shape[2], args["BLOCK_M"]), q.shape[0] * q.shape[1], 1)  # noqa: E731
    launcher = _quorvel_fuse_attn_kernel[grid]  # noqa: F821
    args = [q, k, v, sm_scale, o]
    for tensor in (q, k, v, o):
        args.extend(tensor.stride(axis) for axis in range(4))
    args.extend((q.shape[0], q.shape[1], n_ctx_for_tune, n_ctx, seqlen_k))
    meta = {"HEAD_DIM": head_dim, "STAGE": stage, "ACC_TYPE": _accumulation_type(q),
            "QK_ACC_TYPE": _accumulation_type(q)}
    _check_operands("triton_fused_attention_fwd", q, k, v)
    launcher(*args, **meta)
    return o


@operator
def triton_fp8_fused_attention_fwd(q, k, v, causal=False, sm_scale=None, quant_type=QuantType.PER_TENSOR):
    op = "triton_fp8_fused_attention_fwd"
    head_dim = _checked_head_dim(q, k, v)
    o = torch.empty_like(q)
    stage = 3 if causal else 1
    fp8_q, q_scale = fp8_quantize(q, fp8_dtype=torch.float8_e4m3fn, quant_type=quant_type)  # noqa: F821
    fp8_k, k_scale = fp8_quantize(k, fp8_dtype=torch.float8_e4m3fn, quant_type=quant_type)  # noqa: F821
    if sm_scale is None:
        sm_scale = 1.0 / (q.shape[-1] ** 0.5)
    n_ctx, seqlen_k, n_ctx_for_tune = _attention_lengths(q, k)
    grid = lambda args: (triton.cdiv(q.shape[2], args["BLOCK_M"]), q.shape[0] * q.shape[1], 1)  # noqa: E731
    if quant_type == QuantType.PER_TENSOR:
        kernel, scales = _quorvel_per_tensor_fp8_quant_fuse_attn_kernel, "tensor"  # noqa: F821
    elif quant_type == QuantType.PER_TOKEN:
        kernel, scales = _quorvel_per_token_fp8_quant_fuse_attn_kernel, "token"  # noqa: F821
    elif quant_type == QuantType.CAST:
        kernel, scales = _quorvel_fuse_attn_kernel, None  # noqa: F821
    else:
        raise ValueError(f"quant_type={quant_type!r} is invaild value!")
    launcher = kernel[grid]
    args = [fp8_q, fp8_k, v] + ([q_scale, k_scale] if scales else []) + [sm_scale, o]
    for tensor in (fp8_q, fp8_k, v, o):
        args.extend(tensor.stride(axis) for axis in range(4))
    if scales == "token":
        for scale in (q_scale, k_scale):
            args.extend(scale.stride(axis) for axis in range(3))
    args.extend((fp8_q.shape[0], fp8_q.shape[1], n_ctx_for_tune, n_ctx, seqlen_k))
    meta = {"HEAD_DIM": head_dim, "STAGE": stage, "ACC_TYPE": _accumulation_type(q),
            "QK_ACC_TYPE": _accumulation_type(fp8_q)}
    _check_operands(op, q, k, v)
    for source, values, scale in ((q, fp8_q, q_scale), (k, fp8_k, k_scale)):
        if values.shape != source.shape:
            raise ValueError(f"{op}: fp8_quantize must keep the shape {tuple(source.shape)}, "
                             f"got {tuple(values.shape)}")
        if scales == "tensor" and scale.numel() < 1:
            raise ValueError(f"{op}: a per-tensor scale must hold a value, got the shape {tuple(scale.shape)}")
        if scales == "token" and tuple(scale.shape)[:3] != tuple(source.shape)[:3]:
            raise ValueError(f"{op}: a per-token scale must have the shape {tuple(source.shape)[:3]}, "
                             f"got {tuple(scale.shape)}")
    launcher(*args, **meta)
    return o
