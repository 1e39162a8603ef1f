"""End-to-end run of quorvel on a small diffusion-transformer block that this
script builds itself: the block's forward pass runs once in plain PyTorch and
once on quorvel's fused operators (16-bit, then with FP8 and INT8 weights), and
the script prints how closely each agrees with PyTorch."""

import torch
import torch.nn as nn
import torch.nn.functional as F

import quorvel.nn.functional as qf
from quorvel.kernels.activations import ActivationType
from quorvel.quantization import utils as quant
from quorvel.quantization.ingot import Int8QuantLinear

DIM, HEADS, TOKENS, EPS = 64, 2, 48, 1e-6
HEAD_DIM = DIM // HEADS


class Block(nn.Module):
    """A single-stream block with adaptive layer-norm modulation, per-head
    RMS norm on query and key, rotary embedding, attention and a GELU MLP."""

    def __init__(self):
        super().__init__()
        self.modulation = nn.Linear(DIM, 6 * DIM)
        self.qkv = nn.Linear(DIM, 3 * DIM)
        self.q_norm = nn.RMSNorm(HEAD_DIM, eps=EPS)
        self.k_norm = nn.RMSNorm(HEAD_DIM, eps=EPS)
        self.proj = nn.Linear(DIM, DIM)
        self.fc1 = nn.Linear(DIM, 4 * DIM)
        self.fc2 = nn.Linear(4 * DIM, DIM)
        for norm in (self.q_norm, self.k_norm):
            nn.init.uniform_(norm.weight, 0.5, 1.5)


def rotary_tables(tokens):
    """Cosine and sine tables (tokens, head dim), each frequency repeated for its pair."""
    freqs = 1.0 / (10000 ** (torch.arange(0, HEAD_DIM, 2).double() / HEAD_DIM))
    angles = torch.outer(torch.arange(tokens).double(), freqs).repeat_interleave(2, dim=1)
    return angles.cos().float(), angles.sin().float()


def rotate(x, cos, sin):
    pairs = x.float().unflatten(-1, (-1, 2))
    rotated = torch.stack([-pairs[..., 1], pairs[..., 0]], dim=-1).flatten(-2)
    return (x.float() * cos + rotated * sin).to(x.dtype)


def split_heads(qkv):
    """(B, T, 3·D) → three (B, H, T, head dim) views, not contiguous."""
    return qkv.unflatten(-1, (3, HEADS, HEAD_DIM)).permute(2, 0, 3, 1, 4).unbind(0)


def reference_forward(block, x, c, tables):
    shift1, scale1, gate1, shift2, scale2, gate2 = block.modulation(F.silu(c)).chunk(6, dim=-1)
    h = F.layer_norm(x, (DIM,), eps=EPS) * (1 + scale1[:, None]) + shift1[:, None]
    q, k, v = split_heads(block.qkv(h))
    q, k = rotate(block.q_norm(q), *tables), rotate(block.k_norm(k), *tables)
    attn = F.scaled_dot_product_attention(q, k, v).transpose(1, 2).flatten(2)
    x = x + gate1[:, None] * block.proj(attn)
    h = F.layer_norm(x, (DIM,), eps=EPS) * (1 + scale2[:, None]) + shift2[:, None]
    return x + gate2[:, None] * block.fc2(F.gelu(block.fc1(h), approximate="tanh"))


def modulated_norm(x, shift, scale):
    return qf.fuse_layer_norm_broadcast_add_mul_residual(x, DIM, None, None, EPS, 1, scale, shift)


def fused_attention(block, h, tables):
    q, k, v = split_heads(qf.act_matmul_and_act(h, block.qkv.weight, block.qkv.bias))
    q = qf.triton_rms_norm_4d(q, HEAD_DIM, block.q_norm.weight, None, EPS)
    k = qf.triton_rms_norm_4d(k, HEAD_DIM, block.k_norm.weight, None, EPS)
    q, k = qf.triton_apply_rotary_emb(q, k, tables)
    return qf.triton_fused_attention_fwd(q, k, v).transpose(1, 2).flatten(2)


def mlp_16bit(block, h, gate, residual):
    hidden = qf.act_matmul_and_act(h, block.fc1.weight, block.fc1.bias, post_act_method=ActivationType.GELU_TANH)
    return qf.fuse_linear_mul_residual(hidden, block.fc2.weight, block.fc2.bias, gate, residual)


def mlp_fp8(weights, h, gate, residual):
    (w1, s1, b1), (w2, s2, b2) = weights
    hidden = qf.quant_fp8_act_matmul_and_act(h, w1, s1, b1, post_act_method=ActivationType.GELU_TANH,
                                             act_per_tensor=False, weight_per_tensor=False)
    return qf.fuse_quant_fp8_linear_mul_residual(hidden, w2, s2, b2, gate, residual, act_per_tensor=False,
                                                 weight_per_tensor=False)


def fp8_weights(block):
    """FP8 weights with one scale per output feature, for the two MLP layers."""
    weights = []
    for layer in (block.fc1, block.fc2):
        w, scale = quant.fp8_quantize(layer.weight, per_tensor=False)
        weights.append((w, scale.reshape(-1).to(layer.weight.dtype), layer.bias))
    return weights


def quorvel_forward(block, x, c, tables, mlp, proj=None):
    mod = qf.act_matmul_and_act(c, block.modulation.weight, block.modulation.bias,
                                pre_act_method=ActivationType.SILU)
    shift1, scale1, gate1, shift2, scale2, gate2 = mod.chunk(6, dim=-1)
    attn = fused_attention(block, modulated_norm(x, shift1, scale1), tables)
    if proj is None:
        x = qf.fuse_linear_mul_residual(attn, block.proj.weight, block.proj.bias, gate1, x)
    else:
        x = x + gate1[:, None] * proj(attn)
    return mlp(modulated_norm(x, shift2, scale2), gate2, x)


def report(name, got, want):
    error = (got.double() - want.double()).abs().max().item()
    print(f"  {name:58s} max abs error {error:.2e}  (output max {want.abs().max().item():.2f})")


@torch.no_grad()
def main():
    torch.manual_seed(0)
    dtype = torch.float16
    block = Block().to(dtype)
    x = torch.randn(1, TOKENS, DIM, dtype=dtype)
    c = torch.randn(1, DIM, dtype=dtype)
    tables = rotary_tables(TOKENS)
    print(f"quorvel demo: one block, dim {DIM}, {HEADS} heads, {TOKENS} tokens, {dtype}, on the CPU")

    want = reference_forward(block, x, c, tables)
    report("16-bit fused operators vs PyTorch", quorvel_forward(
        block, x, c, tables, lambda h, g, r: mlp_16bit(block, h, g, r)), want)

    weights = fp8_weights(block)
    report("FP8 MLP weights (per channel, per-token activations)", quorvel_forward(
        block, x, c, tables, lambda h, g, r: mlp_fp8(weights, h, g, r)), want)

    int8_proj = Int8QuantLinear.from_linear(block.proj, weight_per_tensor=False)
    report("INT8 attention output projection (Int8QuantLinear)", quorvel_forward(
        block, x, c, tables, lambda h, g, r: mlp_16bit(block, h, g, r), proj=int8_proj), want)


if __name__ == "__main__":
    main()
