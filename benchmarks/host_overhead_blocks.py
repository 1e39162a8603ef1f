"""The replacement blocks for benchmarks/host_overhead.py: one forward of each.

Each block is built small (hidden size 64, 2 heads of 32, batch 2, a few
tokens) with seeded weights, then copied twice: one copy is transformed with
the compiled replacement classes, the other with the same steps written below
as plain Python classes: the module wrapper and its attribute fall-back, the
replaced sub-layers, the attention processors and the attention entry, the
shared linear stages and modulated norm. They call the Python steps of the
fused operators from operator_steps.py, and every PyTorch or diffusers
sub-module that the compiled block calls (linear layers, the diffusers
attention module and feed-forward, the host's query-key norm) runs as it is.
"""

import copy
import dataclasses
import importlib.metadata
import pathlib
import sys

import torch
from diffusers.models import attention as diffusers_attention
from diffusers.models import attention_processor as diffusers_processors
from diffusers.models.embeddings import FluxPosEmbed
from diffusers.models.transformers import transformer_flux
from packaging import version
from torch import nn
from torch.nn import Parameter

from operator_steps import (act_matmul_and_act, fuse_layer_norm_broadcast_add_mul_residual, fuse_linear_mul_residual,
                           fuse_quant_fp8_linear_mul_residual, fuse_scale_residual, quant_fp8_act_matmul_and_act,
                           skip_layer_norm, triton_apply_rope, triton_apply_rotary_emb, triton_fp8_fused_attention_fwd,
                           triton_fused_attention_fwd, triton_rms_norm_4d)
from quorvel.compilers import custom_transform
from quorvel.kernels.activations import ActivationType
from quorvel.kernels.utils import enabled_fp8_quantize_attention, force_torch_flash_attention
from quorvel.kernels.utils import fp8_quantize_attention_type
from quorvel.nn import joinery, modules
from quorvel.quantization import ingot

# The host layers of the two reference layouts, as the test suite writes them.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from tests.nn.joinery.reference import host_layers as sd35_host  # noqa: E402
from tests.nn.modules.reference import host_layers as flux_host  # noqa: E402

diffusers_version = version.parse(importlib.metadata.version("diffusers"))
diffusers_0310_v = version.parse("0.31.0")

# No layer of the blocks measured carries a LoRA term: the type tests run as in the compiled blocks.
LoraLinear = modules.LoraLinear


# ---------------------------------------------------------------------------
# The module wrapper: the wrapped module is its one child, and what the wrapper
# does not hold itself is read from its own registries, then from that child.

class QuorvelModuleWrapper(nn.Module):
    def __init__(self, org_model):
        super().__init__()
        self.quorvel_wrapper_model = org_model

    def forward(self, *args, **kwargs):
        return self.quorvel_wrapper_model(*args, **kwargs)

    def __getattr__(self, attr_name):
        try:
            return super().__getattribute__(attr_name)
        except Exception:
            for registry in ("_modules", "_parameters", "_buffers"):
                entries = getattr(self, registry)
                if attr_name in entries:
                    return entries[attr_name]
            return getattr(self._modules["quorvel_wrapper_model"], attr_name)


# ---------------------------------------------------------------------------
# What is attached to a layer: its fields are read into a fused kernel only
# when calling it would compute just what they say.

def wrapped_module(wrapper):
    return wrapper._modules["quorvel_wrapper_model"]


def _global_hooks_set():
    module = torch.nn.modules.module
    return bool(module._global_forward_hooks) or bool(module._global_forward_pre_hooks)


def _own_forward_plain(module):
    entries = vars(module)
    if "forward" in entries:
        return False
    return not entries.get("_forward_hooks") and not entries.get("_forward_pre_hooks")


def calls_plain_forward(module):
    return _own_forward_plain(module) and not _global_hooks_set()


def _is_host_layer(layer):
    return hasattr(type(layer), "comfy_cast_weights")


CASTS, NOTHING_TO_CAST = range(2)


def _casts_or_patches(layer, cast_switch=CASTS):
    if not _is_host_layer(layer):
        return False
    return ((cast_switch == CASTS and bool(layer.comfy_cast_weights)) or bool(layer.weight_function)
            or bool(layer.bias_function))


def _plain_tensor(tensor):
    if tensor is None:
        return True
    if type(tensor) is not torch.Tensor and type(tensor) is not nn.Parameter:
        return False
    return not tensor.is_meta


def _plain_field(layer, field):
    return field is None or _plain_tensor(getattr(layer, field))


def _field_owner(layer):
    if _global_hooks_set():
        return None
    while True:
        if not _own_forward_plain(layer):
            return None
        if not isinstance(layer, QuorvelModuleWrapper):
            return layer
        layer = wrapped_module(layer)


def _linear_kind(layer):
    if type(layer) is nn.Linear:
        return True
    if isinstance(layer, nn.Linear):
        return _is_host_layer(layer)
    return isinstance(layer, ingot.Fp8QuantLinear)


def _fp8_weight_kept(layer, weight):
    if weight is None or not isinstance(layer, ingot.Fp8QuantLinear):
        return True
    from quorvel.utils.types import is_fp8_type
    return is_fp8_type(weight.dtype)


def reads_fields(layer, field):
    owner = _field_owner(layer)
    return owner is not None and not _casts_or_patches(owner) and _plain_field(owner, field)


def reads_linear_fields(layer, cast_switch=CASTS):
    owner = _field_owner(layer)
    if owner is None or not _linear_kind(owner) or _casts_or_patches(owner, cast_switch):
        return False
    weight = owner.weight
    return _plain_tensor(weight) and _plain_field(owner, "bias") and _fp8_weight_kept(owner, weight)


def runs_wrapped(self, field):
    return not reads_fields(wrapped_module(self), field)


FIELDS, FIELDS_WITH_LORA, MODULE = range(3)


def linear_use(layer, cast_switch=CASTS):
    if not isinstance(layer, LoraLinear):
        return FIELDS if reads_linear_fields(layer, cast_switch) else MODULE
    if _own_forward_plain(layer) and reads_linear_fields(wrapped_module(layer).linear, cast_switch):
        return FIELDS_WITH_LORA
    return MODULE


# ---------------------------------------------------------------------------
# What the replacement modules share: linear stages, the modulated norm, the
# float16 guards and the attention keywords. A layer is passed as a function
# that reads it, so that each use reads it anew.

def sub_layer(owner, name):
    return lambda: getattr(owner, name)


def fixed_layer(layer):
    return lambda: layer


def field(layer, name):
    return lambda: getattr(layer(), name)


def takes_fp8_path(activation, weight):
    activation_dtype = activation.dtype
    weight_dtype = weight.dtype
    if activation_dtype == weight_dtype:
        return False
    from quorvel.utils.types import is_fp8_type
    if not is_fp8_type(weight_dtype):
        raise TypeError(f"a linear weight of dtype {weight_dtype} cannot serve activations of dtype "
                        f"{activation_dtype}: a weight may differ from the activations' dtype only when it is FP8")
    return True


def _fp8_flags(layer):
    return {"act_per_tensor": layer().act_per_tensor, "weight_per_tensor": layer().weight_per_tensor}


def activate(act, x):
    if act is None:
        return x
    from quorvel.kernels.utils import _ActivationType2TorchMethod
    return _ActivationType2TorchMethod[act](x)


def _activation_terms(pre, post):
    terms = {}
    if pre is not None:
        terms["pre_act_method"] = pre
    if post is not None:
        terms["post_act_method"] = post
    return terms


def _own_fields(layer):
    return field(layer, "weight"), field(layer, "bias"), field(layer, "w_scale"), layer


def act_linear(tested, layer, x, pre=None, post=None, pre_function=None):
    use = linear_use(layer())
    if use == FIELDS:
        return act_linear_fields(tested, _own_fields(layer), x, **_activation_terms(pre, post))
    if use == FIELDS_WITH_LORA:
        if pre is None:
            return act_linear_fields(tested, _own_fields(layer), x, lora_states=layer().cal_lora_states(x),
                                     **_activation_terms(pre, post))
        activated = pre_function(x) if pre_function is not None else activate(pre, x)
        lora_states = layer().cal_lora_states(activated)
        return act_linear_fields(activated, _own_fields(layer), activated, lora_states=lora_states,
                                 **_activation_terms(ActivationType.IDENTITY, post))
    return activate(post, layer()(pre_function(x) if pre_function is not None else activate(pre, x)))


def act_linear_fields(tested, fields, x, **terms):
    weight, bias, w_scale, flags = fields
    if not takes_fp8_path(tested, weight()):
        return act_matmul_and_act(x, weight(), bias(), **terms)
    return quant_fp8_act_matmul_and_act(x, weight(), w_scale(), bias(), **terms, **_fp8_flags(flags))


def _gate_over_tokens(gate, out):
    return per_batch_row(gate) if gate.dim() == 2 and out.dim() == 3 else gate


def _gated_unfused(out, gate, residual):
    gated = out if gate is None else out * _gate_over_tokens(gate, out)
    return gated if residual is None else residual + gated


def gated_linear(layer, x, gate, residual):
    use = linear_use(layer())
    if use == MODULE:
        return _gated_unfused(layer()(x), gate, residual)
    lora = {"lora_states": layer().cal_lora_states(x)} if use == FIELDS_WITH_LORA else {}
    if not takes_fp8_path(x, layer().weight):
        return fuse_linear_mul_residual(x, layer().weight, layer().bias, gate, residual, **lora)
    return fuse_quant_fp8_linear_mul_residual(x, layer().weight, layer().w_scale, layer().bias, gate, residual,
                                              **lora, **_fp8_flags(layer))


def pre_activated_linear(layer, t, act, activate_function):
    return act_linear(t, layer, t, pre=act, pre_function=activate_function)


def post_activated_linear(layer, t, act):
    return act_linear(t, layer, t, post=act)


def per_batch_row(tensor):
    return tensor[:, None]


def _fused_call(norm, x, scale, shift, **kwargs):
    return fuse_layer_norm_broadcast_add_mul_residual(x, norm().normalized_shape, norm().weight, norm().bias,
                                                      norm().eps, 1, scale, shift, **kwargs)


def fused_modulated_norm(norm, x, scale, shift):
    if not reads_fields(norm(), "weight"):
        return modulated(norm()(x), scale, shift)
    return _fused_call(norm, x, scale, shift)


def fused_modulated_norm_and_norm(norm, x, scale, shift):
    if not reads_fields(norm(), "weight"):
        normalized = norm()(x)
        return modulated(normalized, scale, shift), normalized
    return _fused_call(norm, x, scale, shift, return_norm=True)


def is_layer_norm(norm):
    return isinstance(norm, (LayerNorm, nn.LayerNorm))


def modulated(normalized, scale, shift):
    return normalized * (1 + scale) + shift


def modulated_norm(norm, x, scale, shift):
    if is_layer_norm(norm()):
        return fused_modulated_norm(norm, x, scale, shift)
    return modulated(norm()(x), scale, shift)


def clip_float16(x):
    if x.dtype != torch.float16:
        return x
    return x.clip(-65504, 65504)


def repair_float16(x):
    if x.dtype != torch.float16:
        return x
    return torch.nan_to_num(x, nan=0.0, posinf=65504, neginf=-65504)


def attention_keywords(own, extra):
    if not extra:
        return own
    for key, value in extra.items():
        if key in own:
            raise TypeError(f"function() got multiple values for keyword argument '{key}'")
        own[key] = value
    return own


def gated_add(stream, gate, update):
    return stream + gate.unsqueeze(1) * update


# ---------------------------------------------------------------------------
# The attention entry and the attention processors.

def _torch_attention(query, key, value, dropout_p, is_causal, scale):
    return torch.nn.functional.scaled_dot_product_attention(query, key, value, dropout_p=dropout_p,
                                                            is_causal=is_causal, scale=scale)


def opt_scaled_dot_product_attention(query, key, value, dropout_p=0.0, is_causal=False, scale=None):
    if force_torch_flash_attention():
        return _torch_attention(query, key, value, dropout_p, is_causal, scale)
    if dropout_p != 0.0:
        return _torch_attention(query, key, value, dropout_p, is_causal, scale)
    if query.shape[-1] not in (16, 32, 64, 128, 256):
        return _torch_attention(query, key, value, dropout_p, is_causal, scale)
    if enabled_fp8_quantize_attention():
        quant_type = fp8_quantize_attention_type()
        return triton_fp8_fused_attention_fwd(query, key, value, causal=is_causal, sm_scale=scale,
                                              quant_type=quant_type)
    return triton_fused_attention_fwd(query, key, value, causal=is_causal, sm_scale=scale)


def _project(attn, states, q_name, k_name, v_name):
    return getattr(attn, q_name)(states), getattr(attn, k_name)(states), getattr(attn, v_name)(states)


def _split_heads(attn, x, batch_size, head_dim):
    return x.view(batch_size, -1, attn.heads, head_dim).transpose(1, 2)


def _normed(attn, name, x):
    norm = getattr(attn, name)
    return x if norm is None else norm(x)


def _split_and_norm(attn, projected, batch_size, head_dim, norm_q_name, norm_k_name):
    query, key, value = projected
    query = _split_heads(attn, query, batch_size, head_dim)
    key = _split_heads(attn, key, batch_size, head_dim)
    value = _split_heads(attn, value, batch_size, head_dim)
    return _normed(attn, norm_q_name, query), _normed(attn, norm_k_name, key), value


def _head_dim_of(attn, key):
    return key.shape[-1] // attn.heads


def _cat_tokens(first, second):
    torch_cat = torch.cat
    return (torch_cat([first[0], second[0]], dim=2), torch_cat([first[1], second[1]], dim=2),
            torch_cat([first[2], second[2]], dim=2))


def _attend_and_merge(attn, heads, batch_size, head_dim):
    query, key, value = heads
    out = opt_scaled_dot_product_attention(query, key, value, dropout_p=0.0, is_causal=False)
    merged = out.transpose(1, 2).reshape(batch_size, -1, attn.heads * head_dim)
    return merged.to(query.dtype)


def _apply_to_out(attn, hidden_states):
    hidden_states = attn.to_out[0](hidden_states)
    return attn.to_out[1](hidden_states)


def _separate_layers(attn, states, context):
    if context:
        return _project(attn, states, "add_q_proj", "add_k_proj", "add_v_proj")
    return _project(attn, states, "to_q", "to_k", "to_v")


def _fused_layers(attn, states, context):
    qkv = (attn.to_added_qkv if context else attn.to_qkv)(states)
    split_size = qkv.shape[-1] // 3
    return torch.split(qkv, split_size, dim=-1)


def _rotate(heads, image_rotary_emb):
    query, key, value = heads
    rotary = triton_apply_rope if diffusers_version < diffusers_0310_v else triton_apply_rotary_emb
    query, key = rotary(query, key, image_rotary_emb)
    return query, key, value


def _flux_attention(attn, hidden_states, encoder_hidden_states, image_rotary_emb, project_stream):
    with_context = encoder_hidden_states is not None
    batch_size, _, _ = (encoder_hidden_states if with_context else hidden_states).shape
    sample = project_stream(attn, hidden_states, False)
    head_dim = _head_dim_of(attn, sample[1])
    heads = _split_and_norm(attn, sample, batch_size, head_dim, "norm_q", "norm_k")
    if with_context:
        context = project_stream(attn, encoder_hidden_states, True)
        heads = _cat_tokens(_split_and_norm(attn, context, batch_size, head_dim, "norm_added_q", "norm_added_k"),
                            heads)
    if image_rotary_emb is not None:
        heads = _rotate(heads, image_rotary_emb)
    merged = _attend_and_merge(attn, heads, batch_size, head_dim)
    if not with_context:
        return merged
    context_tokens = encoder_hidden_states.shape[1]
    context_out = merged[:, :context_tokens]
    image_out = _apply_to_out(attn, merged[:, context_tokens:])
    context_out = attn.to_add_out(context_out)
    return image_out, context_out


class _Processor:
    def __init__(self):
        if not hasattr(torch.nn.functional, "scaled_dot_product_attention"):
            raise ImportError(f"{self.refusal_name} requires PyTorch 2.0, to use it, please upgrade PyTorch to 2.0.")


class FluxAttnProcessor2_0(_Processor):
    refusal_name = "FluxAttnProcessor2_0"

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        return _flux_attention(attn, hidden_states, encoder_hidden_states, image_rotary_emb, _separate_layers)


class FusedFluxAttnProcessor2_0(_Processor):
    refusal_name = "FusedFluxAttnProcessor2_0"

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        return _flux_attention(attn, hidden_states, encoder_hidden_states, image_rotary_emb, _fused_layers)


class JointAttnProcessor2_0(_Processor):
    refusal_name = "AttnProcessor2_0"

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, *args, **kwargs):
        with_context = encoder_hidden_states is not None
        batch_size = hidden_states.shape[0]
        sample = _project(attn, hidden_states, "to_q", "to_k", "to_v")
        head_dim = _head_dim_of(attn, sample[1])
        heads = _split_and_norm(attn, sample, batch_size, head_dim, "norm_q", "norm_k")
        if with_context:
            context = _project(attn, encoder_hidden_states, "add_q_proj", "add_k_proj", "add_v_proj")
            heads = _cat_tokens(heads, _split_and_norm(attn, context, batch_size, head_dim, "norm_added_q",
                                                       "norm_added_k"))
        sample_out = _attend_and_merge(attn, heads, batch_size, head_dim)
        if with_context:
            sample_tokens = hidden_states.shape[1]
            encoder_hidden_states = sample_out[:, sample_tokens:]
            sample_out = sample_out[:, :sample_tokens]
            if not attn.context_pre_only:
                encoder_hidden_states = attn.to_add_out(encoder_hidden_states)
        sample_out = _apply_to_out(attn, sample_out)
        if with_context:
            return sample_out, encoder_hidden_states
        return sample_out


# ---------------------------------------------------------------------------
# The diffusers-layout sub-layers and blocks.

class GELU(QuorvelModuleWrapper):
    def forward(self, hidden_states):
        if runs_wrapped(self, None):
            return wrapped_module(self)(hidden_states)
        activation = ActivationType.GELU_TANH if self.approximate == "tanh" else ActivationType.GELU
        return act_linear(hidden_states, sub_layer(self, "proj"), hidden_states, post=activation)


def _called_layer_norm(self, input, out):
    result = wrapped_module(self)(input)
    if out is None:
        return result
    out.copy_(result)
    return out


class LayerNorm(QuorvelModuleWrapper):
    def forward(self, input, out=None):
        if runs_wrapped(self, "weight"):
            return _called_layer_norm(self, input, out)
        return skip_layer_norm(input, self.normalized_shape, self.weight, self.bias, self.eps, out=out)


class RMSNorm4D(QuorvelModuleWrapper):
    def forward(self, hidden_states):
        if runs_wrapped(self, "weight"):
            return wrapped_module(self)(hidden_states)
        return triton_rms_norm_4d(hidden_states, self.dim, self.weight, None, self.eps)


def _modulation_parts(self, emb, parts):
    linear = self.linear
    silu = self.silu
    return linear(silu(emb)).chunk(parts, dim=1)


def modulate_with(self, norm, x, scale, shift):
    return modulated_norm(sub_layer(self, norm), x, per_batch_row(scale), per_batch_row(shift))


class AdaLayerNormZero(QuorvelModuleWrapper):
    def forward(self, x, timestep=None, class_labels=None, hidden_dtype=None, emb=None):
        if runs_wrapped(self, None):
            return wrapped_module(self)(x, timestep, class_labels, hidden_dtype, emb)
        if self.emb is not None:
            emb = self.emb(timestep, class_labels, hidden_dtype=hidden_dtype)
        shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp = _modulation_parts(self, emb, 6)
        x = modulate_with(self, "norm", x, scale_msa, shift_msa)
        return x, gate_msa, shift_mlp, scale_mlp, gate_mlp


class AdaLayerNormZeroSingle(QuorvelModuleWrapper):
    def forward(self, x, emb=None):
        if runs_wrapped(self, None):
            return wrapped_module(self)(x, emb)
        shift_msa, scale_msa, gate_msa = _modulation_parts(self, emb, 3)
        x = modulate_with(self, "norm", x, scale_msa, shift_msa)
        return x, gate_msa


class _FluxBlock(QuorvelModuleWrapper):
    def __init__(self, org_model):
        super().__init__(org_model)
        if type(self.attn.processor) not in (diffusers_processors.FluxAttnProcessor2_0,
                                             diffusers_processors.FusedFluxAttnProcessor2_0):
            return
        fused = bool(self.attn.fused_projections)
        set_processor = self.attn.set_processor
        set_processor((FusedFluxAttnProcessor2_0 if fused else FluxAttnProcessor2_0)())


class FluxTransformerBlock(_FluxBlock):
    def forward(self, hidden_states, encoder_hidden_states, temb, image_rotary_emb=None,
                joint_attention_kwargs=None):
        if runs_wrapped(self, None):
            return wrapped_module(self)(hidden_states, encoder_hidden_states, temb, image_rotary_emb=image_rotary_emb,
                                        joint_attention_kwargs=joint_attention_kwargs)
        norm_hidden_states, gate_msa, shift_mlp, scale_mlp, gate_mlp = self.norm1(hidden_states, emb=temb)
        norm_encoder_hidden_states, c_gate_msa, c_shift_mlp, c_scale_mlp, c_gate_mlp = self.norm1_context(
            encoder_hidden_states, emb=temb)

        keywords = attention_keywords(dict(hidden_states=norm_hidden_states,
                                           encoder_hidden_states=norm_encoder_hidden_states,
                                           image_rotary_emb=image_rotary_emb), joint_attention_kwargs)
        attn_output, context_attn_output = self.attn(**keywords)

        hidden_states = gated_add(hidden_states, gate_msa, attn_output)
        ff_input = modulate_with(self, "norm2", hidden_states, scale_mlp, shift_mlp)
        hidden_states = gated_add(hidden_states, gate_mlp, self.ff(ff_input))

        encoder_hidden_states = gated_add(encoder_hidden_states, c_gate_msa, context_attn_output)
        ff_input = modulate_with(self, "norm2_context", encoder_hidden_states, c_scale_mlp, c_shift_mlp)
        encoder_hidden_states = gated_add(encoder_hidden_states, c_gate_mlp, self.ff_context(ff_input))

        encoder_hidden_states = clip_float16(encoder_hidden_states)
        return encoder_hidden_states, hidden_states


class FluxSingleTransformerBlock(_FluxBlock):
    def _mlp_projection(self, residual, x):
        act_mlp = self.act_mlp
        if not calls_plain_forward(act_mlp):
            return act_mlp(act_linear(residual, sub_layer(self, "proj_mlp"), x))
        return act_linear(residual, sub_layer(self, "proj_mlp"), x, post=ActivationType.GELU_TANH)

    def forward(self, hidden_states, temb, image_rotary_emb=None, joint_attention_kwargs=None):
        residual = hidden_states
        if runs_wrapped(self, None):
            return wrapped_module(self)(residual, temb, image_rotary_emb=image_rotary_emb,
                                        joint_attention_kwargs=joint_attention_kwargs)
        norm_hidden_states, gate = self.norm(residual, emb=temb)
        mlp_hidden_states = self._mlp_projection(residual, norm_hidden_states)

        keywords = attention_keywords(dict(hidden_states=norm_hidden_states, image_rotary_emb=image_rotary_emb),
                                      joint_attention_kwargs)
        attn_output = self.attn(**keywords)

        hidden_states = torch.cat([attn_output, mlp_hidden_states], dim=2)
        hidden_states = gated_linear(sub_layer(self, "proj_out"), hidden_states, gate, residual)
        return clip_float16(hidden_states)


def modulated_by_rows(normalized, scale, shift):
    return modulated(normalized, per_batch_row(scale), per_batch_row(shift))


class SD35AdaLayerNormZeroX(QuorvelModuleWrapper):
    def forward(self, hidden_states, emb=None):
        if runs_wrapped(self, None):
            return wrapped_module(self)(hidden_states, emb)
        emb = self.linear(self.silu(emb))
        (shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp, shift_msa2, scale_msa2,
         gate_msa2) = emb.chunk(9, dim=1)
        norm = sub_layer(self, "norm")
        if is_layer_norm(norm()):
            hidden_states, norm_hidden_states = fused_modulated_norm_and_norm(
                norm, hidden_states, per_batch_row(scale_msa), per_batch_row(shift_msa))
        else:
            norm_hidden_states = norm()(hidden_states)
            hidden_states = modulated_by_rows(norm_hidden_states, scale_msa, shift_msa)
        norm_hidden_states2 = modulated_by_rows(norm_hidden_states, scale_msa2, shift_msa2)
        return hidden_states, gate_msa, shift_mlp, scale_mlp, gate_mlp, norm_hidden_states2, gate_msa2


def _feed_forward(self, ff_name, x, chunked_feed_forward):
    if self._chunk_size is None:
        return getattr(self, ff_name)(x)
    return chunked_feed_forward(getattr(self, ff_name), x, self._chunk_dim, self._chunk_size)


class JointTransformerBlock(QuorvelModuleWrapper):
    def __init__(self, org_model):
        super().__init__(org_model)
        if type(self.attn.processor) not in (diffusers_processors.JointAttnProcessor2_0,
                                             diffusers_processors.FusedJointAttnProcessor2_0):
            return
        set_processor = self.attn.set_processor
        set_processor(JointAttnProcessor2_0())

    def forward(self, hidden_states, encoder_hidden_states, temb):
        from diffusers.models.attention import _chunked_feed_forward
        if runs_wrapped(self, None):
            return wrapped_module(self)(hidden_states, encoder_hidden_states, temb)
        if self.use_dual_attention:
            (norm_hidden_states, gate_msa, shift_mlp, scale_mlp, gate_mlp, norm_hidden_states2,
             gate_msa2) = self.norm1(hidden_states, emb=temb)
        else:
            norm_hidden_states, gate_msa, shift_mlp, scale_mlp, gate_mlp = self.norm1(hidden_states, emb=temb)

        if self.context_pre_only:
            norm_encoder_hidden_states = self.norm1_context(encoder_hidden_states, temb)
        else:
            norm_encoder_hidden_states, c_gate_msa, c_shift_mlp, c_scale_mlp, c_gate_mlp = self.norm1_context(
                encoder_hidden_states, emb=temb)

        attn_output, context_attn_output = self.attn(hidden_states=norm_hidden_states,
                                                     encoder_hidden_states=norm_encoder_hidden_states)
        hidden_states = gated_add(hidden_states, gate_msa, attn_output)
        if self.use_dual_attention:
            attn_output2 = self.attn2(hidden_states=norm_hidden_states2)
            hidden_states = gated_add(hidden_states, gate_msa2, attn_output2)
        ff_input = modulated_by_rows(self.norm2(hidden_states), scale_mlp, shift_mlp)
        hidden_states = gated_add(hidden_states, gate_mlp, _feed_forward(self, "ff", ff_input, _chunked_feed_forward))

        if self.context_pre_only:
            return None, hidden_states
        encoder_hidden_states = gated_add(encoder_hidden_states, c_gate_msa, context_attn_output)
        context_ff_input = modulated_by_rows(self.norm2_context(encoder_hidden_states), c_scale_mlp, c_shift_mlp)
        encoder_hidden_states = gated_add(encoder_hidden_states, c_gate_mlp,
                                          _feed_forward(self, "ff_context", context_ff_input, _chunked_feed_forward))
        return encoder_hidden_states, hidden_states


# ---------------------------------------------------------------------------
# The reference layout's Flux sub-layers and blocks.

RMS_NORM_EPS = 1e-6


class RMSNorm4Comfy4D(QuorvelModuleWrapper):
    def forward(self, hidden_states):
        if runs_wrapped(self, "scale"):
            return wrapped_module(self)(hidden_states)
        return triton_rms_norm_4d(hidden_states, self.scale.shape, self.scale, None, RMS_NORM_EPS)


@dataclasses.dataclass
class ModulationOut:
    shift: torch.Tensor
    scale: torch.Tensor
    gate: torch.Tensor


class Modulation(QuorvelModuleWrapper):
    def forward(self, vec):
        if runs_wrapped(self, None):
            return wrapped_module(self)(vec)
        silu = torch.nn.functional.silu
        out = pre_activated_linear(sub_layer(self, "lin"), vec, ActivationType.SILU, silu)
        chunks = per_batch_row(out).chunk(self.multiplier, dim=-1)
        first = ModulationOut(*chunks[0:3])
        second = ModulationOut(*chunks[3:]) if self.is_double else None
        return first, second


def optimize_attention_for_comfy(q, k, v, pe):
    q, k = triton_apply_rope(q, k, pe)
    heads = q.shape[1]
    batch, _, _, dim_head = q.shape
    out = opt_scaled_dot_product_attention(q, k, v)
    return out.transpose(1, 2).reshape(batch, -1, heads * dim_head)


def _flux_split_heads(qkv, num_heads):
    shape = qkv.shape
    q, k, v = qkv.view(shape[0], shape[1], 3, num_heads, -1).permute(2, 0, 3, 1, 4)
    return q, k, v


def _normed_heads(qkv, num_heads, attn):
    q, k, v = _flux_split_heads(qkv, num_heads)
    q, k = attn.norm(q, k, v)
    return q, k, v


def _attention_width(self):
    return 3 * self.hidden_size


def _take_slot(layer, registry, name):
    entries = getattr(layer, registry)
    value = entries.get(name)
    if value is not None:
        entries[name] = None
    return value


def _parameter_of(view, source):
    return Parameter(view, requires_grad=source.requires_grad)


def _weight_holder(linear1, use):
    return wrapped_module(linear1).linear if use == FIELDS_WITH_LORA else linear1


def _set_parts(self, attention_part, mlp_part, source):
    setattr(self, attention_part, _parameter_of(source[:_attention_width(self)], source))
    setattr(self, mlp_part, _parameter_of(source[_attention_width(self):], source))


def _repack_what_was_set(self, layer):
    weight = _take_slot(layer, "_parameters", "weight")
    if weight is not None:
        _set_parts(self, "qkv_w", "mlp_w", weight)
    bias = _take_slot(layer, "_parameters", "bias")
    if bias is not None:
        _set_parts(self, "qkv_b", "mlp_b", bias)


def _repacked_part(self, weight, bias, w_scale):
    return sub_layer(self, weight), sub_layer(self, bias), sub_layer(self, w_scale), sub_layer(self, "linear1")


class SingleStreamBlock(QuorvelModuleWrapper):
    def __init__(self, org_model):
        super().__init__(org_model)
        if runs_wrapped(self, None):
            return
        linear1 = self.linear1
        use = linear_use(linear1)
        if use == MODULE:
            return
        layer = _weight_holder(linear1, use)
        weight = _take_slot(layer, "_parameters", "weight")
        bias = _take_slot(layer, "_parameters", "bias")
        w_scale = layer._buffers.pop("w_scale", None)
        layer._non_persistent_buffers_set.discard("w_scale")
        assert weight is not None
        _set_parts(self, "qkv_w", "mlp_w", weight)
        if w_scale is not None:
            per_tensor = bool(layer.weight_per_tensor)
            self.register_buffer("qkv_w_s", w_scale if per_tensor else w_scale[:_attention_width(self)])
            self.register_buffer("mlp_w_s", w_scale if per_tensor else w_scale[_attention_width(self):])
        if bias is not None:
            _set_parts(self, "qkv_b", "mlp_b", bias)
        else:
            self.register_parameter("qkv_b", None)
            self.register_parameter("mlp_b", None)

    def _attention_projection(self, x_mod, lora_states):
        fp8 = takes_fp8_path(x_mod, self.qkv_w)
        if not fp8 and lora_states is None:
            return torch.nn.functional.linear(x_mod, self.qkv_w, self.qkv_b)
        return act_linear_fields(x_mod, _repacked_part(self, "qkv_w", "qkv_b", "qkv_w_s"), x_mod,
                                 lora_states=lora_states)

    def _repacked_projections(self, x_mod):
        linear1 = self.linear1
        use = linear_use(linear1, NOTHING_TO_CAST)
        if use == MODULE:
            raise RuntimeError(
                f"linear1 ({type(linear1).__name__}) of this SingleStreamBlock was re-packed into qkv_w and mlp_w "
                "when the block was built and cannot apply the weight patches or forward hooks it has received "
                "since; give them to the host block before building SingleStreamBlock")
        _repack_what_was_set(self, _weight_holder(linear1, use))
        qkv_lora_states = mlp_lora_states = None
        if use == FIELDS_WITH_LORA:
            lora_states = linear1.cal_lora_states(x_mod)
            if lora_states is not None:
                qkv_lora_states = lora_states[..., :_attention_width(self)]
                mlp_lora_states = lora_states[..., _attention_width(self):]
        qkv = self._attention_projection(x_mod, qkv_lora_states)
        mlp = act_linear_fields(x_mod, _repacked_part(self, "mlp_w", "mlp_b", "mlp_w_s"), x_mod,
                                lora_states=mlp_lora_states, post_act_method=ActivationType.GELU_TANH)
        return qkv, mlp

    def _called_projections(self, x_mod):
        out = self.linear1(x_mod)
        return out[..., :_attention_width(self)], activate(ActivationType.GELU_TANH, out[..., _attention_width(self):])

    def forward(self, x, vec, pe):
        if runs_wrapped(self, None):
            if "qkv_w" in self._parameters:
                raise RuntimeError("this SingleStreamBlock re-packed the first linear layer of the host block it "
                                   "wraps when it was built and cannot run that block with the forward hooks it has "
                                   "received since; give them to the host block before building SingleStreamBlock")
            return wrapped_module(self)(x, vec, pe)
        mod, _ = self.modulation(vec)
        x_mod = modulated_norm(sub_layer(self, "pre_norm"), x, mod.scale, mod.shift)

        repacked = "qkv_w" in self._parameters
        qkv, mlp = self._repacked_projections(x_mod) if repacked else self._called_projections(x_mod)
        q, k, v = _normed_heads(qkv, self.num_heads, self)
        attn = optimize_attention_for_comfy(q, k, v, pe=pe)
        hidden_states = torch.cat((attn, mlp), 2)

        x = gated_linear(sub_layer(self, "linear2"), hidden_states, mod.gate, x)
        return repair_float16(x)


@dataclasses.dataclass(frozen=True)
class _Stream:
    mod: str
    norm1: str
    attn: str
    norm2: str
    mlp: str


_IMAGE = _Stream("img_mod", "img_norm1", "img_attn", "img_norm2", "img_mlp")
_TEXT = _Stream("txt_mod", "txt_norm1", "txt_attn", "txt_norm2", "txt_mlp")


def _stream_heads(self, stream, x, mod1):
    modulated_x = fused_modulated_norm(sub_layer(self, stream.norm1), x, mod1.scale, mod1.shift)
    qkv = getattr(self, stream.attn).qkv(modulated_x)
    return _normed_heads(qkv, self.num_heads, getattr(self, stream.attn))


def _stream_update(self, stream, x, attn_slice, mod1, mod2):
    a = attn_slice.contiguous()
    proj = lambda: getattr(self, stream.attn).proj  # noqa: E731
    x = gated_linear(proj, a, mod1.gate, x)

    states = fused_modulated_norm(sub_layer(self, stream.norm2), x, mod2.scale, mod2.shift)
    up = lambda: getattr(self, stream.mlp)[0]  # noqa: E731
    states = post_activated_linear(up, states, ActivationType.GELU_TANH)
    down = getattr(self, stream.mlp)[2](states)
    return x + mod2.gate * down


class DoubleStreamBlock(QuorvelModuleWrapper):
    def forward(self, img, txt, vec, pe):
        if runs_wrapped(self, None):
            return wrapped_module(self)(img, txt, vec, pe)
        img_mod1, img_mod2 = getattr(self, _IMAGE.mod)(vec)
        txt_mod1, txt_mod2 = getattr(self, _TEXT.mod)(vec)

        img_heads = _stream_heads(self, _IMAGE, img, img_mod1)
        txt_heads = _stream_heads(self, _TEXT, txt, txt_mod1)
        cat = torch.cat
        joint = [cat((txt_heads[i], img_heads[i]), dim=2) for i in range(3)]
        attn = optimize_attention_for_comfy(joint[0], joint[1], joint[2], pe=pe)

        text_tokens = txt.shape[1]
        txt_attn = attn[:, :text_tokens]
        img_attn = attn[:, text_tokens:]

        new_img = _stream_update(self, _IMAGE, img, img_attn, img_mod1, img_mod2)
        new_txt = _stream_update(self, _TEXT, txt, txt_attn, txt_mod1, txt_mod2)
        return new_img, repair_float16(new_txt)


# ---------------------------------------------------------------------------
# The reference layout's SD3.5 sub-layers and joint block.

def split_qkv(qkv, head_dim):
    shape = qkv.shape
    parts = qkv.reshape(shape[0], shape[1], 3, -1, head_dim).movedim(2, 0)
    return parts[0], parts[1], parts[2]


def _shift_or_zeros(shift, scale):
    return torch.zeros_like(scale) if shift is None else shift


def modulate(x, shift, scale):
    return modulated_by_rows(x, scale, _shift_or_zeros(shift, scale))


def _heads_first(t, heads, head_dim):
    shape = t.shape
    return t.view(shape[0], shape[1], heads, head_dim).transpose(1, 2)


def _attend(q, k, v, heads, head_dim):
    q_heads = _heads_first(q, heads, head_dim)
    out = opt_scaled_dot_product_attention(q_heads, _heads_first(k, heads, head_dim), _heads_first(v, heads, head_dim))
    return out.transpose(1, 2).reshape(q_heads.shape[0], -1, heads * head_dim)


def _rms_normalized_shape(self, x):
    if self.learnable_scale:
        return self.weight.shape
    return x.shape[-1]


class RMSNorm4SD354D(QuorvelModuleWrapper):
    def forward(self, x):
        if runs_wrapped(self, "weight"):
            return wrapped_module(self)(x)
        return triton_rms_norm_4d(x, _rms_normalized_shape(self, x), self.weight, None, self.eps)


def _merged_heads(t, like):
    shape = like.shape
    return t.view(shape[0], shape[1], -1)


class SelfAttention(QuorvelModuleWrapper):
    def __init__(self, org_model):
        super().__init__(org_model)
        if org_model.pre_only:
            return
        assert self.proj_drop.p == 0, f"probability of self.proj_drop must be 0 in inference mode, but got " \
                                      f"{self.proj_drop.p}"

    def pre_attention(self, x):
        _, _, _ = x.shape
        q4, k4, v = split_qkv(self.qkv(x), self.head_dim)
        q = _merged_heads(self.ln_q(q4), q4)
        k = _merged_heads(self.ln_k(k4), q)
        return q, k, v

    def post_attention(self, x):
        assert not self.pre_only
        return self.proj(x)


def _activated_linear(layer, x, act_type):
    return act_linear(x, layer, x, post=act_type)


def _mlp_hidden(mlp, x):
    if mlp.use_conv:
        hidden = mlp.act(mlp.fc1(x))
    else:
        hidden = _activated_linear(sub_layer(mlp, "fc1"), x, mlp.act_type)
    return mlp.norm(hidden)


class Mlp(QuorvelModuleWrapper):
    def __init__(self, org_model):
        super().__init__(org_model)
        self.use_conv = isinstance(org_model.fc1, nn.Conv2d)
        self.act_type = ActivationType.GELU_TANH
        assert self.drop1.p == 0, "probability of self.drop1 must be 0 in inference mode, but got " + str(
            self.drop1.p)

    def forward(self, x):
        if runs_wrapped(self, None):
            return wrapped_module(self)(x)
        return self.fc2(_mlp_hidden(self, x))


def _modulation(self, c, count):
    return self.adaLN_modulation(c).chunk(count, dim=1)


def _modulated_norm_of(self, norm, x, shift, scale):
    return modulated_norm(sub_layer(self, norm), x, per_batch_row(scale), per_batch_row(_shift_or_zeros(shift, scale)))


def _gated_residual(out, gate, x):
    return fuse_scale_residual(out, gate.unsqueeze(1), x)


def _fused_fp8_stage(layer, input):
    return linear_use(layer) != MODULE and takes_fp8_path(input, layer.weight)


class DismantledBlock(QuorvelModuleWrapper):
    def pre_attention(self, x, c):
        if self.pre_only:
            shift_msa = None
            if self.scale_mod_only:
                scale_msa = self.adaLN_modulation(c)
            else:
                shift_msa, scale_msa = _modulation(self, c, 2)
            hidden_states = _modulated_norm_of(self, "norm1", x, shift_msa, scale_msa)
            return self.attn.pre_attention(hidden_states), None
        shift_msa = shift_mlp = None
        if self.scale_mod_only:
            scale_msa, gate_msa, scale_mlp, gate_mlp = _modulation(self, c, 4)
        else:
            shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp = _modulation(self, c, 6)
        hidden_states = _modulated_norm_of(self, "norm1", x, shift_msa, scale_msa)
        qkv = self.attn.pre_attention(hidden_states)
        return qkv, (x, gate_msa, shift_mlp, scale_mlp, gate_mlp)

    def pre_attention_x(self, x, c):
        assert self.x_block_self_attn
        (shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp, shift_msa2, scale_msa2,
         gate_msa2) = _modulation(self, c, 9)
        norm1 = sub_layer(self, "norm1")
        scale, shift = per_batch_row(scale_msa), per_batch_row(shift_msa)
        if is_layer_norm(norm1()):
            x_mod, x_norm = fused_modulated_norm_and_norm(norm1, x, scale, shift)
        else:
            x_norm = norm1()(x)
            x_mod = modulate(x_norm, shift_msa, scale_msa)
        qkv = self.attn.pre_attention(x_mod)
        qkv2 = self.attn2.pre_attention(modulate(x_norm, shift_msa2, scale_msa2))
        return qkv, qkv2, (x, gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2)

    def post_attention(self, attn, x, gate_msa, shift_mlp, scale_mlp, gate_mlp):
        assert not self.pre_only
        proj = self.attn.proj
        if _fused_fp8_stage(proj, attn):
            x = gated_linear(fixed_layer(proj), attn, gate_msa.unsqueeze(1), x)
        else:
            x = _gated_residual(proj(attn), gate_msa, x)
        hidden_states = _modulated_norm_of(self, "norm2", x, shift_mlp, scale_mlp)
        mlp = self.mlp
        if isinstance(mlp, Mlp) and calls_plain_forward(mlp) and _fused_fp8_stage(mlp.fc2, hidden_states):
            return gated_linear(sub_layer(mlp, "fc2"), _mlp_hidden(mlp, hidden_states), gate_mlp.unsqueeze(1), x)
        return _gated_residual(mlp(hidden_states), gate_mlp, x)

    def post_attention_x(self, attn, attn2, x, gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2):
        assert not self.pre_only
        attn1 = self.attn.post_attention(attn)
        attn2 = self.attn2.post_attention(attn2)
        x = _gated_residual(attn1, gate_msa, x)
        x = _gated_residual(attn2, gate_msa2, x)
        hidden_states = _modulated_norm_of(self, "norm2", x, shift_mlp, scale_mlp)
        return _gated_residual(self.mlp(hidden_states), gate_mlp, x)


class JointBlock(QuorvelModuleWrapper):
    def forward(self, *args, **kwargs):
        if runs_wrapped(self, None):
            return wrapped_module(self)(*args, **kwargs)
        context, x = args
        c = kwargs.get("c")
        context_block, x_block = self.context_block, self.x_block

        context_qkv, context_intermediates = context_block.pre_attention(context, c)
        if x_block.x_block_self_attn:
            x_qkv, x_qkv2, x_intermediates = x_block.pre_attention_x(x, c)
        else:
            x_qkv, x_intermediates = x_block.pre_attention(x, c)

        qkv = [torch.cat((context_qkv[t], x_qkv[t]), dim=1) for t in range(3)]
        x_attn_layer = x_block.attn
        attn = _attend(qkv[0], qkv[1], qkv[2], x_attn_layer.num_heads, x_attn_layer.head_dim)
        context_tokens = context_qkv[0].shape[1]
        context_attn = attn[:, :context_tokens]
        x_attn = attn[:, context_tokens:]

        new_context = None
        if not context_block.pre_only:
            new_context = context_block.post_attention(context_attn, *context_intermediates)
        if x_block.x_block_self_attn:
            q2, k2, v2 = x_qkv2
            attn2_layer = x_block.attn2
            attn2 = _attend(q2, k2, v2, attn2_layer.num_heads, attn2_layer.head_dim)
            new_x = x_block.post_attention_x(x_attn, attn2, *x_intermediates)
        else:
            new_x = x_block.post_attention(x_attn, *x_intermediates)
        return new_context, new_x


# ---------------------------------------------------------------------------
# The blocks measured, each transformed twice: with the compiled replacement
# classes and with the Python ones above.

DTYPE = torch.bfloat16
BATCH, IMAGE_TOKENS, TEXT_TOKENS = 2, 8, 4
DIM, HEADS, HEAD_DIM = 64, 2, 32
AXES_DIM = (8, 12, 12)  # rotary axes of a head of 32 features


def _class_maps(compiled_map):
    """The compiled map and its Python twin, for the entries that have a Python class."""
    python_classes = {name: value for name, value in globals().items()
                      if isinstance(value, type) and issubclass(value, QuorvelModuleWrapper)}
    kept = {source: target for source, target in compiled_map.items() if target.__name__ in python_classes}
    return kept, {source: python_classes[target.__name__] for source, target in kept.items()}


def _diffusers_maps():
    return _class_maps(custom_transform._class_map())


def _flux_reference_maps():
    return _class_maps({flux_host.RMSNorm: modules.RMSNorm4Comfy4D, flux_host.Modulation: modules.Modulation,
                        flux_host.SingleStreamBlock: modules.SingleStreamBlock,
                        flux_host.DoubleStreamBlock: modules.DoubleStreamBlock})


def _sd35_reference_maps():
    # The host's RMS norms of this block are its query-key norms, which see (B, L, H, D).
    return _class_maps({sd35_host.RMSNorm: joinery.RMSNorm4SD354D, sd35_host.Mlp: joinery.Mlp,
                        sd35_host.SelfAttention: joinery.SelfAttention,
                        sd35_host.DismantledBlock: joinery.DismantledBlock, sd35_host.JointBlock: joinery.JointBlock})


def _transformed_pair(block, maps):
    """The block transformed by each map of the pair; both must replace the same modules."""
    block = block.to(DTYPE).eval().requires_grad_(False)
    pair = tuple(custom_transform._Transform(class_map)(copy.deepcopy(block)) for class_map in maps)
    layouts = [[type(module).__name__ for module in tree.modules()] for tree in pair]
    if layouts[0] != layouts[1]:
        raise SystemExit(f"{type(block).__name__}: the Python classes replace {layouts[1]}, the compiled {layouts[0]}")
    return pair


def _stream(tokens):
    return torch.randn(BATCH, tokens, DIM).to(DTYPE)


def _conditioning():
    return torch.randn(BATCH, DIM).to(DTYPE)


def _flux_ids():
    tokens = TEXT_TOKENS + IMAGE_TOKENS
    ids = torch.zeros(tokens, 3)
    ids[TEXT_TOKENS:, 1] = torch.arange(IMAGE_TOKENS) // 4
    ids[TEXT_TOKENS:, 2] = torch.arange(IMAGE_TOKENS) % 4
    return ids


def _seeded_scales(block):
    """Host RMS norms leave their scale unset; seeded here, away from one."""
    for module in block.modules():
        if isinstance(module, flux_host.RMSNorm):
            nn.init.normal_(module.scale, 1.0, 0.3)
    return block


def cases():
    """(label, name, (compiled forward, Python forward), args, kwargs) of each block."""
    torch.manual_seed(0)
    diffusers_maps, flux_maps, sd35_maps = _diffusers_maps(), _flux_reference_maps(), _sd35_reference_maps()
    rotary = FluxPosEmbed(theta=10000, axes_dim=list(AXES_DIM))(_flux_ids())
    pe = flux_host.position_table(_flux_ids().expand(BATCH, -1, -1), AXES_DIM)
    single_stream, temb = _stream(TEXT_TOKENS + IMAGE_TOKENS), _conditioning()
    return [
        ("FluxTransformerBlock(hidden_states, encoder_hidden_states, temb, image_rotary_emb)", "FluxTransformerBlock",
         _transformed_pair(transformer_flux.FluxTransformerBlock(DIM, HEADS, HEAD_DIM), diffusers_maps), (),
         dict(hidden_states=_stream(IMAGE_TOKENS), encoder_hidden_states=_stream(TEXT_TOKENS), temb=temb,
              image_rotary_emb=rotary)),
        ("FluxSingleTransformerBlock(hidden_states, temb, image_rotary_emb)", "FluxSingleTransformerBlock",
         _transformed_pair(transformer_flux.FluxSingleTransformerBlock(DIM, HEADS, HEAD_DIM), diffusers_maps), (),
         dict(hidden_states=single_stream, temb=temb, image_rotary_emb=rotary)),
        ("JointTransformerBlock(hidden_states, encoder_hidden_states, temb), dual attention, RMS qk norms",
         "JointTransformerBlock",
         _transformed_pair(diffusers_attention.JointTransformerBlock(DIM, HEADS, HEAD_DIM, qk_norm="rms_norm",
                                                                     use_dual_attention=True), diffusers_maps), (),
         dict(hidden_states=_stream(IMAGE_TOKENS), encoder_hidden_states=_stream(TEXT_TOKENS), temb=temb)),
        ("DoubleStreamBlock(img, txt, vec, pe)", "DoubleStreamBlock",
         _transformed_pair(_seeded_scales(flux_host.DoubleStreamBlock(DIM, HEADS, 4.0, qkv_bias=True)), flux_maps),
         (_stream(IMAGE_TOKENS), _stream(TEXT_TOKENS), temb, pe), {}),
        ("SingleStreamBlock(x, vec, pe)", "SingleStreamBlock",
         _transformed_pair(_seeded_scales(flux_host.SingleStreamBlock(DIM, HEADS, 4.0)), flux_maps),
         (single_stream, temb, pe), {}),
        ("JointBlock(context, x, c=c, use_checkpoint=False), x-block self-attention, RMS qk norms", "JointBlock",
         _transformed_pair(sd35_host.JointBlock(DIM, HEADS, qk_norm="rms", x_block_self_attn=True), sd35_maps),
         (_stream(TEXT_TOKENS), _stream(IMAGE_TOKENS)), dict(c=temb, use_checkpoint=False)),
    ]
