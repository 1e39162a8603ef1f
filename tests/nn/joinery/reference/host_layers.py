"""Stand-ins for the host application's SD3.5 reference-layout layers.

Each keeps the attribute names and the formulas of the host layer that a
replacement of quorvel.nn.joinery wraps, written here in plain PyTorch; their
forwards are the reference the replacements are compared with. Sizes are kept
small: the kernels run through Triton's interpreter.
"""

import math

import torch
import torch.nn.functional as F
from torch import nn


def attention(q, k, v, heads):
    """The host's attention entry: tokens with merged heads in, merged heads out.

    `q` and `k` are (B, L, H·D); `v` is (B, L, H·D) or (B, L, H, D).
    """
    batch, head_dim = q.shape[0], q.shape[-1] // heads
    split = [t.reshape(batch, -1, heads, head_dim).transpose(1, 2) for t in (q, k, v)]
    out = F.scaled_dot_product_attention(*split)
    return out.transpose(1, 2).reshape(batch, -1, heads * head_dim)


def timestep_embedding(t, dim, max_period=10000):
    """Cosines then sines of t · 10000^(-i/half); an odd `dim` ends in a zero column."""
    half = dim // 2
    exponent = torch.arange(half, dtype=torch.float32, device=t.device) / half
    angles = t[:, None].float() * torch.exp(-math.log(max_period) * exponent)[None]
    columns = [torch.cos(angles), torch.sin(angles)]
    if dim % 2:
        columns.append(torch.zeros_like(angles[:, :1]))
    return torch.cat(columns, dim=-1)


def modulate(x, shift, scale):
    if shift is None:
        shift = torch.zeros_like(scale)
    return torch.addcmul(shift.unsqueeze(1), x, 1 + scale.unsqueeze(1))


def split_qkv(qkv, head_dim):
    parts = qkv.reshape(qkv.shape[0], qkv.shape[1], 3, -1, head_dim).movedim(2, 0)
    return parts[0], parts[1], parts[2]


class RMSNorm(nn.Module):
    def __init__(self, dim, elementwise_affine=False, eps=1e-6):
        super().__init__()
        self.eps = eps
        self.learnable_scale = elementwise_affine
        if elementwise_affine:
            self.weight = nn.Parameter(1 + 0.5 * torch.randn(dim))
        else:
            self.register_parameter("weight", None)

    def forward(self, x):
        shape = (x.shape[-1],) if self.weight is None else self.weight.shape
        return F.rms_norm(x, shape, self.weight, eps=self.eps)


class Mlp(nn.Module):
    def __init__(self, in_features, hidden_features, act_layer=lambda: nn.GELU(approximate="tanh"),
                 norm_layer=None, drop=0.0, use_conv=False):
        super().__init__()
        if use_conv:
            self.fc1 = nn.Conv2d(in_features, hidden_features, kernel_size=1)
            self.fc2 = nn.Conv2d(hidden_features, in_features, kernel_size=1)
        else:
            self.fc1 = nn.Linear(in_features, hidden_features)
            self.fc2 = nn.Linear(hidden_features, in_features)
        self.act = act_layer()
        self.drop1 = nn.Dropout(drop)
        self.norm = norm_layer(hidden_features) if norm_layer is not None else nn.Identity()
        self.drop2 = nn.Dropout(drop)

    def forward(self, x):
        hidden = self.drop1(self.act(self.fc1(x)))
        return self.drop2(self.fc2(self.norm(hidden)))


class SwiGLUFeedForward(nn.Module):
    def __init__(self, dim, hidden_dim, multiple_of):
        super().__init__()
        hidden_dim = int(2 * hidden_dim / 3)
        hidden_dim = multiple_of * math.ceil(hidden_dim / multiple_of)
        self.w1 = nn.Linear(dim, hidden_dim, bias=False)
        self.w2 = nn.Linear(hidden_dim, dim, bias=False)
        self.w3 = nn.Linear(dim, hidden_dim, bias=False)

    def forward(self, x):
        return self.w2(F.silu(self.w1(x)) * self.w3(x))


def two_layer_mlp(in_features, hidden_size, out_features):
    return nn.Sequential(nn.Linear(in_features, hidden_size), nn.SiLU(), nn.Linear(hidden_size, out_features))


class TimestepEmbedder(nn.Module):
    def __init__(self, hidden_size, frequency_embedding_size=256):
        super().__init__()
        self.mlp = two_layer_mlp(frequency_embedding_size, hidden_size, hidden_size)
        self.frequency_embedding_size = frequency_embedding_size

    def forward(self, t, dtype, **kwargs):
        return self.mlp(timestep_embedding(t, self.frequency_embedding_size).to(dtype))


class VectorEmbedder(nn.Module):
    def __init__(self, input_dim, hidden_size):
        super().__init__()
        self.mlp = two_layer_mlp(input_dim, hidden_size, hidden_size)

    def forward(self, x):
        return self.mlp(x)


def layer_norm(dim):
    """An affine layer norm whose weight and bias are not the identity's."""
    norm = nn.LayerNorm(dim, eps=1e-6)
    with torch.no_grad():
        norm.weight.add_(0.5 * torch.randn(dim))
        norm.bias.copy_(0.5 * torch.randn(dim))
    return norm


def qk_norms(qk_norm, head_dim):
    if qk_norm == "rms":
        return RMSNorm(head_dim, elementwise_affine=True), RMSNorm(head_dim, elementwise_affine=True)
    if qk_norm == "ln":
        return layer_norm(head_dim), layer_norm(head_dim)
    return nn.Identity(), nn.Identity()


class SelfAttention(nn.Module):
    def __init__(self, dim, num_heads, qkv_bias=True, proj_drop=0.0, pre_only=False, qk_norm=None):
        super().__init__()
        self.num_heads = num_heads
        self.head_dim = dim // num_heads
        self.qkv = nn.Linear(dim, 3 * dim, bias=qkv_bias)
        if not pre_only:
            self.proj = nn.Linear(dim, dim)
            self.proj_drop = nn.Dropout(proj_drop)
        self.pre_only = pre_only
        self.ln_q, self.ln_k = qk_norms(qk_norm, self.head_dim)

    def pre_attention(self, x):
        batch, tokens, _ = x.shape
        q, k, v = split_qkv(self.qkv(x), self.head_dim)
        return self.ln_q(q).reshape(batch, tokens, -1), self.ln_k(k).reshape(batch, tokens, -1), v

    def post_attention(self, x):
        assert not self.pre_only
        return self.proj_drop(self.proj(x))

    def forward(self, x):
        q, k, v = self.pre_attention(x)
        return self.post_attention(attention(q, k, v, heads=self.num_heads))


class SelfAttentionContext(nn.Module):
    def __init__(self, dim, heads=8):
        super().__init__()
        self.heads = heads
        self.dim_head = dim // heads
        self.qkv = nn.Linear(dim, 3 * dim)
        self.proj = nn.Linear(dim, dim)

    def forward(self, x):
        q, k, v = split_qkv(self.qkv(x), self.dim_head)
        return self.proj(attention(q.reshape(q.shape[0], q.shape[1], -1), k, v, heads=self.heads))


def modulation_count(pre_only, scale_mod_only, x_block_self_attn):
    if x_block_self_attn:
        return 9
    if scale_mod_only:
        return 1 if pre_only else 4
    return 2 if pre_only else 6


class DismantledBlock(nn.Module):
    def __init__(self, hidden_size, num_heads, mlp_ratio=2.0, pre_only=False, rmsnorm=False, scale_mod_only=False,
                 swiglu=False, qk_norm=None, x_block_self_attn=False):
        super().__init__()
        make_norm = (lambda: RMSNorm(hidden_size)) if rmsnorm else (
            lambda: nn.LayerNorm(hidden_size, elementwise_affine=False, eps=1e-6))
        self.norm1 = make_norm()
        self.attn = SelfAttention(hidden_size, num_heads, pre_only=pre_only, qk_norm=qk_norm)
        self.x_block_self_attn = x_block_self_attn
        if x_block_self_attn:
            assert not pre_only and not scale_mod_only
            self.attn2 = SelfAttention(hidden_size, num_heads, qk_norm=qk_norm)
        if not pre_only:
            self.norm2 = make_norm()
            hidden = int(hidden_size * mlp_ratio)
            self.mlp = SwiGLUFeedForward(hidden_size, hidden, multiple_of=32) if swiglu else Mlp(hidden_size, hidden)
        self.scale_mod_only = scale_mod_only
        self.pre_only = pre_only
        count = modulation_count(pre_only, scale_mod_only, x_block_self_attn)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), nn.Linear(hidden_size, count * hidden_size))

    def pre_attention(self, x, c):
        mods = self.adaLN_modulation(c)
        if self.pre_only:
            shift_msa, scale_msa = (None, mods) if self.scale_mod_only else mods.chunk(2, dim=1)
            return self.attn.pre_attention(modulate(self.norm1(x), shift_msa, scale_msa)), None
        if self.scale_mod_only:
            scale_msa, gate_msa, scale_mlp, gate_mlp = mods.chunk(4, dim=1)
            shift_msa = shift_mlp = None
        else:
            shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp = mods.chunk(6, dim=1)
        qkv = self.attn.pre_attention(modulate(self.norm1(x), shift_msa, scale_msa))
        return qkv, (x, gate_msa, shift_mlp, scale_mlp, gate_mlp)

    def feed_forward_residual(self, x, shift_mlp, scale_mlp, gate_mlp):
        return x + gate_mlp.unsqueeze(1) * self.mlp(modulate(self.norm2(x), shift_mlp, scale_mlp))

    def post_attention(self, attn, x, gate_msa, shift_mlp, scale_mlp, gate_mlp):
        assert not self.pre_only
        x = x + gate_msa.unsqueeze(1) * self.attn.post_attention(attn)
        return self.feed_forward_residual(x, shift_mlp, scale_mlp, gate_mlp)

    def pre_attention_x(self, x, c):
        assert self.x_block_self_attn
        (shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp,
         shift_msa2, scale_msa2, gate_msa2) = self.adaLN_modulation(c).chunk(9, dim=1)
        normed = self.norm1(x)
        qkv = self.attn.pre_attention(modulate(normed, shift_msa, scale_msa))
        qkv2 = self.attn2.pre_attention(modulate(normed, shift_msa2, scale_msa2))
        return qkv, qkv2, (x, gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2)

    def post_attention_x(self, attn, attn2, x, gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2):
        assert not self.pre_only
        gated = (gate_msa.unsqueeze(1) * self.attn.post_attention(attn),
                 gate_msa2.unsqueeze(1) * self.attn2.post_attention(attn2))
        x = torch.stack([x, *gated]).sum(dim=0)
        return self.feed_forward_residual(x, shift_mlp, scale_mlp, gate_mlp)


def mix_blocks(context, x, context_block, x_block, c):
    """One joint attention over both streams, the context tokens first."""
    context_qkv, context_intermediates = context_block.pre_attention(context, c)
    if x_block.x_block_self_attn:
        x_qkv, x_qkv2, x_intermediates = x_block.pre_attention_x(x, c)
    else:
        x_qkv, x_intermediates = x_block.pre_attention(x, c)
    joint = [torch.cat((context_qkv[i], x_qkv[i]), dim=1) for i in range(3)]
    attn = attention(*joint, heads=x_block.attn.num_heads)
    split = context_qkv[0].shape[1]
    context_attn, x_attn = attn[:, :split], attn[:, split:]
    context = None if context_block.pre_only else context_block.post_attention(context_attn, *context_intermediates)
    if x_block.x_block_self_attn:
        attn2 = attention(*x_qkv2, heads=x_block.attn2.num_heads)
        return context, x_block.post_attention_x(x_attn, attn2, *x_intermediates)
    return context, x_block.post_attention(x_attn, *x_intermediates)


class JointBlock(nn.Module):
    def __init__(self, hidden_size, num_heads, pre_only=False, x_block_self_attn=False, **kwargs):
        super().__init__()
        self.context_block = DismantledBlock(hidden_size, num_heads, pre_only=pre_only, **kwargs)
        self.x_block = DismantledBlock(hidden_size, num_heads, x_block_self_attn=x_block_self_attn, **kwargs)

    def forward(self, context, x, c=None, use_checkpoint=True, transformer_options=None):
        if use_checkpoint:
            return torch.utils.checkpoint.checkpoint(mix_blocks, context, x, self.context_block, self.x_block, c,
                                                     use_reentrant=False)
        return mix_blocks(context, x, self.context_block, self.x_block, c)
