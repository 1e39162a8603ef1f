"""The public operators of quorvel.nn.functional written as plain Python.

Each function takes the steps of the compiled operator of the same name: the
same checks, allocations, grids and launch arguments, under the same
``with_cuda_ctx``. The Triton kernels and the FP8 quantizers are looked up in
this module's namespace, where benchmarks/host_overhead.py binds its stand-ins
before anything runs; the block steps of benchmarks/host_overhead_blocks.py
call these functions in place of the compiled operators.
"""

import math

import torch
import triton

import quorvel  # noqa: F401  (registers torch.ops.quorvel_cuda)
from quorvel.kernels.activations import ActivationType
from quorvel.kernels.utils import QuantType, acc_type, enabled_fuse_attention_fp16_reduction
from quorvel.kernels.utils import enabled_matmul_fp16_reduction, force_torch_scaled_mm, with_cuda_ctx
from quorvel.utils.types import is_fp8_type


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


def _normalized_dim(input, normalized_shape):
    if not isinstance(normalized_shape, (list, tuple, torch.Size)):
        return normalized_shape
    assert torch.Size(normalized_shape) == input.shape[-len(normalized_shape):]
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


def _require_row_vector(tensor, name, n):
    if tensor is None:
        return
    _require_elements(tensor, name, n)
    _refuse_surplus(tensor, name, n)
    if not tensor.is_contiguous():
        raise ValueError(f"{name} must be contiguous: the kernel reads its {n} elements at unit stride")


def _require_row_vectors(weight, bias, n):
    _require_row_vector(weight, "weight", n)
    _require_row_vector(bias, "bias", n)


def _require_rows(rows_view, name, rows, n):
    _require_elements(rows_view, name, _reach((rows, rows_view.stride(0)), (n, rows_view.stride(1))))


def _require_batch_rows(view, name, batches, n):
    if view is not None:
        _require_elements(view, name, _reach((batches, view.stride(0)), (n, view.stride(-1))))


def _batch_rows(tensor, b, n_dim):
    return None if tensor is None else tensor.reshape(b, -1, n_dim)


@with_cuda_ctx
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
        assert residual.shape == input_shape, "residual shape must match input shape"
        old_residual = residual.view(-1, n_dim)
        if return_residual:
            new_residual = torch.empty_like(old_residual)
    _require_row_vectors(weight, bias, n)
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


@with_cuda_ctx
def triton_rms_norm_4d(x, normalized_shape, weight=None, bias=None, eps=1e-05, out=None):
    eps = float(eps)
    n_dim = _normalized_dim(x, normalized_shape)
    assert n_dim == x.shape[-1]
    y = _empty_like_shape(x) if out is None else out
    z, h, m, n = x.shape
    block_size, num_warps = _row_launch(n)
    _require_row_vectors(weight, bias, n)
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


@with_cuda_ctx
def fuse_layer_norm_broadcast_add_mul_residual(input, normalized_shape, weight=None, bias=None, eps=1e-05,
                                               shift=0.0, scale=None, residual=None, out=None, return_norm=False):
    eps, shift = float(eps), float(shift)
    assert input.ndim in (2, 3), "Only support fuse 2d or 3d layer norm mul residual for now!"
    b = 1 if input.ndim == 2 else input.shape[0]
    n_dim = _normalized_dim(input, normalized_shape)
    input_shape = input.shape
    x = input.reshape(b, -1, n_dim)
    y = _empty_like_shape(x) if out is None else out.view(b, -1, n_dim)
    norm_out = _empty_like_shape(x) if return_norm else None
    _, m, n = x.shape
    block_size, num_warps = _row_launch(n)
    if residual is not None:
        assert residual.shape[-1] == x.shape[-1], "residual shape must match input shape"
        residual = _batch_rows(residual, b, n_dim)
    scale = _batch_rows(scale, b, n_dim)
    _require_row_vectors(weight, bias, n)
    _refuse_surplus(out, "out", b * m * n)
    _require_elements(y, "out", _reach((b, y.stride(0)), (m, y.stride(1)), (n, y.stride(2))))
    _require_batch_rows(scale, "scale", b, n)
    _require_batch_rows(residual, "residual", b, n)
    _quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel[(m, b)](  # noqa: F821
        y, norm_out, x, weight, bias, scale, residual, shift, y.stride(0), y.stride(1), y.stride(2),
        _stride_or_zero(norm_out, 0), _stride_or_zero(norm_out, 1), _stride_or_zero(norm_out, 2), x.stride(0),
        x.stride(1), x.stride(2), _stride_or_zero(scale, 0), _stride_or_zero(scale, 2), _stride_or_zero(residual, 0),
        _stride_or_zero(residual, 2), n, eps,
        HAS_WEIGHT=weight is not None, HAS_BIAS=bias is not None, RETURN_NORM=return_norm, BLOCK_SIZE=block_size,
        num_warps=num_warps)
    result = y.view(input_shape)
    if not return_norm:
        return result
    return result, norm_out.view(input_shape)


@with_cuda_ctx
def fuse_scale_residual(x, scale, residual):
    out = _empty_like_shape(x)
    if x.dim() == 3:
        b, m, n = x.shape
    elif x.dim() == 2:
        b = 1
        m, n = x.shape
    else:
        raise NotImplementedError("Only support 2-D or 3-D tensor for now!")
    s = scale.view(b, -1, n)
    r = residual.view(b, m, n)
    batched = x.dim() == 3

    def batch_stride(tensor):
        return tensor.stride(0) if batched else 0

    block_size, num_warps = _row_launch(n)
    _require_elements(s, "scale", _reach((b, batch_stride(s)), (n, s.stride(-1))))
    _quorvel_fuse_mul_bias_scale_residual_2d_or_3d[(m, b)](  # noqa: F821
        x, None, None, None, s, r, out, n, 0, batch_stride(s), s.stride(-1), batch_stride(x), x.stride(-2),
        x.stride(-1), batch_stride(r), r.stride(-2), r.stride(-1), batch_stride(out), out.stride(-2),
        out.stride(-1), HAS_BIAS=False, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=block_size,
        num_warps=num_warps, ACTIVATION_METHOD=ActivationType.IDENTITY)
    return out


def _incompatible(left_label, left, right_label, right):
    return f"Incompatible dimensions, {left_label}{left} vs {right_label}{right}"


def _require_feature_vector(tensor, name, n):
    if tensor is not None and (tensor.numel() != n or not tensor.is_contiguous()):
        raise ValueError(f"{name} must be a contiguous tensor of {n} elements")


def _require_weight_scale_values(w_s, weight_per_tensor, n):
    if not weight_per_tensor:
        return _require_feature_vector(w_s, "w_s", n)
    if w_s.numel() == 0:
        raise ValueError("w_s must hold a scale")


def _view_rows(tensor, shape):
    if tensor is None:
        return None, 0, 0
    viewed = tensor.view(shape)
    return viewed, viewed.stride(-2), viewed.stride(-1)


def _accumulator_type(w):
    return acc_type(w.dtype, allow_low_precision=enabled_matmul_fp16_reduction())


def _multiplier_rows(s, x_shape, m, n):
    if s is None:
        return None, 1, 0, 0
    count = s.numel()
    if count == n:
        per_feature = s.view(n)
        return per_feature, 1, 0, per_feature.stride(0)
    batches = x_shape[0] if len(x_shape) >= 3 else 1
    if len(x_shape) < 3 or count != batches * n:
        raise ValueError(f"s must hold {n} values (one per output feature) or {batches} x {n} (one row per batch "
                         f"entry of x), got shape {s.shape}")
    per_batch = s.view(batches, n)
    return per_batch, 1 if m == 0 else m // batches, per_batch.stride(0), per_batch.stride(1)


@with_cuda_ctx
def fuse_linear_mul_residual(x, w, b, s=None, r=None, *, lora_states=None):
    x_shape = x.shape
    x = x.view(-1, x_shape[-1])
    assert x.shape[1] == w.shape[1], _incompatible("x.shape=", x.shape, "w.shape=", w.shape)
    m, k = x.shape
    m_for_tune = _tuning_size(m)
    n = w.shape[0]
    _require_feature_vector(b, "b", n)
    if r is not None:
        r = r.view(m, n)
    s, rows_per_batch, stride_sb, stride_sn = _multiplier_rows(s, x_shape, m, n)
    c = torch.empty((m, n), device=x.device, dtype=x.dtype)
    lora, stride_lm, stride_ln = _view_rows(lora_states, (m, n))
    grid = lambda META: (triton.cdiv(m, META["BLOCK_M"]) * triton.cdiv(n, META["BLOCK_N"]),)  # noqa: E731
    _quorvel_fuse_linear_mul_residual_kernel[grid](  # noqa: F821
        x, w, b, lora, s, r, c, m_for_tune, m, n, k, rows_per_batch, stride_sb, stride_sn, x.stride(0), x.stride(1),
        w.stride(1), w.stride(0), stride_lm, stride_ln, _stride_or_zero(r, 0), _stride_or_zero(r, 1), c.stride(0),
        c.stride(1), HAS_BIAS=b is not None, ACC_TYPE=_accumulator_type(w))
    return c.view(x_shape[:-1] + (n,))


@with_cuda_ctx
def act_matmul_and_act(x, w, b, *, lora_states=None, pre_act_method=ActivationType.IDENTITY,
                       post_act_method=ActivationType.IDENTITY):
    out_shape = x.shape[:-1] + (w.shape[0],)
    x = x.view(-1, x.shape[-1])
    assert x.shape[1] == w.shape[1], _incompatible("", x.shape, "", w.shape)
    m, k = x.shape
    m_for_tune = _tuning_size(m)
    n = w.shape[0]
    _require_feature_vector(b, "b", n)
    lora, stride_lm, stride_ln = _view_rows(lora_states, (m, n))
    c = torch.empty((m, n), device=x.device, dtype=x.dtype)
    grid = lambda META: (triton.cdiv(m, META["BLOCK_M"]) * triton.cdiv(n, META["BLOCK_N"]),)  # noqa: E731
    _quorvel_act_and_matmul_and_act_kernel[grid](  # noqa: F821
        x, w, b, lora, c, m_for_tune, m, n, k, x.stride(0), x.stride(1), w.stride(1), w.stride(0), stride_lm,
        stride_ln, c.stride(0), c.stride(1), HAS_BIAS=b is not None, PRE_ACTIVATION_METHOD=pre_act_method,
        POST_ACTIVATION_METHOD=post_act_method, ACC_TYPE=_accumulator_type(w))
    return c.view(out_shape)


def _assert_fp8_weight(w):
    assert is_fp8_type(w.dtype), f"Only support fp8 quantization now, but got {w.dtype} weight input!"


def _require_weight_scale(w_s, w, weight_per_tensor):
    if not weight_per_tensor:
        assert w_s.shape[0] == w.shape[0], _incompatible("w_s.shape=", w_s.shape, "w.shape=", w.shape)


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


@with_cuda_ctx
def fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, s=None, r=None, *, lora_states=None, act_per_tensor=True,
                                       weight_per_tensor=True):
    _assert_fp8_weight(w)
    _require_weight_scale(w_s, w, weight_per_tensor)
    out_shape = x.shape[:-1] + (w.shape[0],)
    n, k = w.shape
    assert k <= 8192 and not force_torch_scaled_mm(), "the benchmark runs the fused path"
    fp8_x, x_scale = fp8_quantize(x, fp8_dtype=w.dtype, quant_type=_quant_type_for(act_per_tensor))  # noqa: F821
    batches, m, k, three_d = _batched_rows(fp8_x)
    assert fp8_x.shape[-1] == w.shape[-1], _incompatible("x.shape=", x.shape, "w.shape=", w.shape)
    _require_feature_vector(b, "b", n)
    _require_weight_scale_values(w_s, weight_per_tensor, n)
    m_for_tune = _tuning_size(m)
    if r is not None:
        r = r.view(batches, m, n)
    if s is not None:
        s = s.view(batches, n)
    lora, stride_lm, stride_ln = _view_rows(lora_states, out_shape)
    stride_lb = _stride_or_zero(lora, 0) if three_d else 0
    stride_xsb = x_scale.stride(0) if not act_per_tensor and three_d else 0
    out = torch.empty(out_shape, device=x.device, dtype=x.dtype)
    stride_yb = out.stride(0) if three_d else 0
    grid = lambda META: (triton.cdiv(m, META["BLOCK_M"]) * triton.cdiv(n, META["BLOCK_N"]), batches)  # noqa: E731
    _quorvel_fuse_quant_fp8_linear_mul_residual_kernel[grid](  # noqa: F821
        fp8_x, x_scale, w, w_s, b, lora, s, r, out, m_for_tune, m, n, k, stride_xsb, _stride_or_zero(s, -2),
        _stride_or_zero(s, -1), fp8_x.stride(0) if three_d else 0, fp8_x.stride(-2), fp8_x.stride(-1),
        w.stride(-1), w.stride(-2), stride_lb, stride_lm, stride_ln, _stride_or_zero(r, -3), _stride_or_zero(r, -2),
        _stride_or_zero(r, -1), stride_yb, out.stride(-2), out.stride(-1), HAS_BIAS=b is not None,
        ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=weight_per_tensor)
    return out.view(out_shape).to(x.dtype)


@with_cuda_ctx
def quant_fp8_act_matmul_and_act(x, w, w_s, b, *, lora_states=None, pre_act_method=ActivationType.IDENTITY,
                                 post_act_method=ActivationType.IDENTITY, act_per_tensor=True,
                                 weight_per_tensor=True):
    _assert_fp8_weight(w)
    out_shape = x.shape[:-1] + (w.shape[0],)
    assert x.shape[-1] == w.shape[1], _incompatible("", x.shape, "", w.shape)
    _, k = w.shape
    fp8_x, x_scale = act_and_fp8_quantize(  # noqa: F821
        x, fp8_dtype=w.dtype, quant_type=_quant_type_for(act_per_tensor), act_method=pre_act_method)
    _require_weight_scale(w_s, w, weight_per_tensor)
    assert k <= 8192 and not force_torch_scaled_mm(), "the benchmark runs the fused path"
    n = w.shape[0]
    batches, m, k, three_d = _batched_rows(fp8_x)
    _require_feature_vector(b, "b", n)
    _require_weight_scale_values(w_s, weight_per_tensor, n)
    m_for_tune = _tuning_size(m)
    lora, stride_lm, stride_ln = _view_rows(lora_states, out_shape)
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


@with_cuda_ctx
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


@with_cuda_ctx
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


@with_cuda_ctx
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


@with_cuda_ctx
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
