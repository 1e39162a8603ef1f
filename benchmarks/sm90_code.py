"""The kernels' code for H100 (sm_90), read without a GPU.

Every fused operator is called at Flux and SD3.5 sizes on CPU tensors with its
kernel launches recorded instead of run. Each launch is then specialised as
Triton's JIT specialises a real one (aligned pointers, unit strides and
16-divisible integers), and compiled for sm_90 once for every configuration
its autotuner keeps. A launch that would take tensor descriptors on sm_90 is
compiled both ways: with descriptors (rows marked TMA, the configurations
kept for that path) and with pointers, as on sm_80/89. Per kernel and
configuration the table gives:

- mma: the tensor-core instructions of the PTX (shape, accumulator and operand
  types) with their counts;
- regs, spill: registers per thread and spill stores/loads in bytes, from
  ``ptxas -v`` (the ptxas shipped in Triton's wheel);
- smem: shared memory per program, in bytes;
- pipeline: how tiles reach shared memory (cp.async, TMA) and the number of
  buffers of the multi-buffered tiles;
- global: the widths in bytes of the global loads / stores;
- loop: SASS instructions in the hot loop (the first loop holding the most
  tensor-core instructions, else the longest), with the spill instructions
  inside it; ``warp-instr`` is that count times the warps, per 64 keys for
  attention and per iteration elsewhere.

Run from the repository root (after ``scripts/build``):
``python3 benchmarks/sm90_code.py [--only TEXT] [--jobs N] [--quick]``. The short
form (``--quick``) records every launch at small sizes and compiles only the
first configuration of each, in each way it is compiled.
"""

import argparse
import concurrent.futures
import contextlib
import dataclasses
import importlib
import itertools
import multiprocessing
import os
import pathlib
import re
import subprocess
import sys
import tempfile

os.environ["TRITON_INTERPRET"] = "0"  # compile, never interpret
ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "src"))

import torch  # noqa: E402
import triton  # noqa: E402
from triton import knobs  # noqa: E402
from triton.backends.compiler import GPUTarget  # noqa: E402
from triton.backends.nvidia.compiler import sm_arch_from_capability  # noqa: E402
from triton.compiler import make_backend  # noqa: E402
from triton.runtime.jit import create_function_from_signature  # noqa: E402

from quorvel.kernels import descriptors  # noqa: E402
from quorvel.kernels.descriptors import DescriptorLaunch  # noqa: E402

# Every tensor as on an sm_90 device: descriptors where a launch there would take them.
descriptors.device_takes_descriptors = lambda tensor: True

TARGET = GPUTarget("cuda", 90, 32)


# Model sizes: batch 2 at 1024×1024 pixels.
@dataclasses.dataclass(frozen=True)
class Model:
    name: str
    heads: int
    head_dim: int
    tokens: int  # image and text tokens together
    mlp: int

    @property
    def hidden(self):
        return self.heads * self.head_dim


FLUX = Model("Flux", heads=24, head_dim=128, tokens=4096 + 512, mlp=12288)
SD35 = Model("SD3.5", heads=38, head_dim=64, tokens=4096 + 333, mlp=9728)
# The short form's sizes: 2 heads and fewer tokens. The head sizes and the MLP width stay, so that every launch
# takes the same path (the FP8 MLP down its scaled matmul, SD3.5's keys a partial last block).
QUICK_FLUX = dataclasses.replace(FLUX, heads=2, tokens=256 + 64)
QUICK_SD35 = dataclasses.replace(SD35, heads=2, tokens=256 + 77)
BATCH = 2


# ---------------------------------------------------------------- recording launches

@dataclasses.dataclass
class Launch:
    label: str
    kernel: object  # the module-level kernel object (autotuner, heuristics or JIT function)
    args: tuple
    kwargs: dict


class _Recorder:
    """Stands in for a kernel in the operators' namespace: ``kernel[grid](...)`` records the call."""

    def __init__(self, kernel, sink):
        self.kernel, self.sink = kernel, sink

    def __getitem__(self, grid):
        return lambda *args, **kwargs: self.sink.append(Launch("", self.kernel, args, kwargs))


class _ShapeOnlyScaledMM:
    """The scaled matmul of the FP8 fallbacks, reduced to the shape and dtype of its result."""

    @staticmethod
    def _scaled_mm(a, b, *, out_dtype=None, **kwargs):
        return torch.empty(a.shape[0], b.shape[1], dtype=out_dtype or a.dtype)


@contextlib.contextmanager
def recording(functional):
    """Replaces every kernel in the operators' namespace by a recorder; yields the list of launches."""
    launches = []
    saved = {name: getattr(functional, name) for name in dir(functional) if name.startswith("_quorvel_")}
    saved["quorvel_cuda"] = functional.quorvel_cuda
    recorders = {name: _Recorder(kernel, launches) for name, kernel in saved.items() if name != "quorvel_cuda"}
    try:
        for name, recorder in recorders.items():
            setattr(functional, name, recorder)
        functional.quorvel_cuda = _ShapeOnlyScaledMM
        yield launches
    finally:
        for name, kernel in saved.items():
            setattr(functional, name, kernel)


def _tensor(*shape, dtype=torch.bfloat16):
    return torch.zeros(*shape, dtype=dtype)


def _heads_view(model, dtype):
    """(B, H, M, D) as a projection's output viewed per head: position-major in memory."""
    return _tensor(BATCH, model.tokens, model.heads, model.head_dim, dtype=dtype).transpose(1, 2)


def _heads_contiguous(model, dtype):
    return _tensor(BATCH, model.heads, model.tokens, model.head_dim, dtype=dtype)


def operator_calls(F, flux, sd35):
    """(label, call[, meta overrides]) for each launch to measure at the sizes of the ``flux`` and ``sd35``
    models; ``F`` is quorvel.nn.functional. Overrides reach kernel paths that no operator takes."""
    from quorvel.kernels.activations import ActivationType as Act
    from quorvel.kernels.utils import QuantType

    fp8 = torch.float8_e4m3fn
    h, mlp = flux.hidden, flux.mlp
    tokens = (BATCH, flux.tokens)
    x = _tensor(*tokens, h)

    def attention(model, dtype):
        q, k, v = (_heads_contiguous(model, dtype) for _ in range(3))
        return lambda: F.triton_fused_attention_fwd(q, k, v)

    def fp8_attention(quant_type):
        q, k, v = (_heads_contiguous(flux, torch.bfloat16) for _ in range(3))
        return lambda: F.triton_fp8_fused_attention_fwd(q, k, v, quant_type=quant_type)

    def rope():
        q, k = _heads_view(flux, torch.bfloat16), _heads_view(flux, torch.bfloat16)
        freqs = _tensor(1, 1, flux.tokens, flux.head_dim // 2, 2, 2, dtype=torch.float32)
        return lambda: F.triton_apply_rope(q, k, freqs)

    def rotary_emb():
        q, k = _heads_view(flux, torch.bfloat16), _heads_view(flux, torch.bfloat16)
        tables = (_tensor(flux.tokens, flux.head_dim, dtype=torch.float32),) * 2
        return lambda: F.triton_apply_rotary_emb(q, k, tables)

    def rms_norm_4d(model):
        q = _heads_view(model, torch.bfloat16)
        weight = _tensor(model.head_dim)
        return lambda: F.triton_rms_norm_4d(q, model.head_dim, weight, eps=1e-6)

    w16 = _tensor(h, h)
    w_mlp = _tensor(mlp, h)
    w8, w8_mlp, w8_down = _tensor(h, h, dtype=fp8), _tensor(mlp, h, dtype=fp8), _tensor(h, mlp, dtype=fp8)
    bias, bias_mlp = _tensor(h), _tensor(mlp)
    gate, residual, lora = _tensor(h), _tensor(*tokens, h), _tensor(*tokens, h)
    gate_per_entry = _tensor(BATCH, h)
    per_channel, per_channel_mlp = _tensor(h, dtype=torch.float32), _tensor(mlp, dtype=torch.float32)
    one = _tensor(1, dtype=torch.float32)
    temb = _tensor(BATCH, h)
    w_mod, w8_mod = _tensor(6 * h, h), _tensor(6 * h, h, dtype=fp8)
    x_mlp = _tensor(*tokens, mlp)
    norm_weight = _tensor(h)
    # One row per batch entry, as the blocks pass the modulation to the norm and the gate.
    scale, shift = _tensor(BATCH, 1, h), _tensor(BATCH, 1, h)

    return [
        ("attention fp16, SD3.5 (d 64)", attention(sd35, torch.float16)),
        ("attention fp16, Flux (d 128)", attention(flux, torch.float16)),
        # Head size 64 at 4608 keys: the sizes at which Triton's tutorial kernel was compared.
        ("attention fp16, d 64 at Flux length", attention(dataclasses.replace(flux, heads=2 * flux.heads,
                                                                              head_dim=64), torch.float16)),
        ("attention bf16, Flux (d 128)", attention(flux, torch.bfloat16)),
        ("attention FP8 per tensor, Flux (d 128)", fp8_attention(QuantType.PER_TENSOR)),
        ("attention FP8 per token, Flux (d 128)", fp8_attention(QuantType.PER_TOKEN)),
        ("rope (rotation table), Flux", rope()),
        ("rotary (cos, sin tables), Flux", rotary_emb()),
        ("RMS norm 4-D, Flux q", rms_norm_4d(flux)),
        ("RMS norm 4-D, SD3.5 q", rms_norm_4d(sd35)),
        (f"linear 16-bit + bias, Flux {h}->{h}",
         lambda: F.fuse_linear_mul_residual(x, w16, bias)),
        (f"linear 16-bit + bias, LoRA, gate, residual, Flux {h}->{h}",
         lambda: F.fuse_linear_mul_residual(x, w16, bias, gate, residual, lora_states=lora)),
        ("act-matmul 16-bit, GELU(tanh) after, Flux MLP up",
         lambda: F.act_matmul_and_act(x, w_mlp, bias_mlp, post_act_method=Act.GELU_TANH)),
        ("act-matmul 16-bit, GELU before and after, Flux MLP up",
         lambda: F.act_matmul_and_act(x, w_mlp, bias_mlp, pre_act_method=Act.GELU, post_act_method=Act.GELU)),
        ("act-matmul 16-bit, SiLU before, Flux modulation (M 2)",
         lambda: F.act_matmul_and_act(temb, w_mod, None, pre_act_method=Act.SILU)),
        (f"linear FP8 per tensor + bias, Flux {h}->{h}",
         lambda: F.fuse_quant_fp8_linear_mul_residual(x, w8, one, bias)),
        (f"linear FP8 per token/channel + bias, LoRA, gate, residual, Flux {h}->{h}",
         lambda: F.fuse_quant_fp8_linear_mul_residual(x, w8, per_channel, bias, gate_per_entry, residual, lora_states=lora,
                                                      act_per_tensor=False, weight_per_tensor=False)),
        ("act-matmul FP8, GELU(tanh) after, Flux MLP up",
         lambda: F.quant_fp8_act_matmul_and_act(x, w8_mlp, per_channel_mlp, bias_mlp,
                                                post_act_method=Act.GELU_TANH, weight_per_tensor=False)),
        ("act-matmul FP8, SiLU before (in the quantizer), Flux modulation (M 2)",
         lambda: F.quant_fp8_act_matmul_and_act(temb, w8_mod, one, None, pre_act_method=Act.SILU)),
        ("act-matmul FP8 kernel with its own SiLU before, Flux modulation (M 2)",
         lambda: F.quant_fp8_act_matmul_and_act(temb, w8_mod, one, None), {"PRE_ACTIVATION_METHOD": Act.SILU}),
        (f"linear FP8 per token/channel, Flux MLP down (K {mlp}: scaled matmul + row epilogue)",
         lambda: F.fuse_quant_fp8_linear_mul_residual(x_mlp, w8_down, per_channel, bias, gate_per_entry, residual,
                                                      act_per_tensor=False, weight_per_tensor=False)),
        ("RMS norm + residual, Flux rows",
         lambda: F.skip_layer_norm(x, h, norm_weight, residual=residual, return_residual=True, rms_norm=True)),
        ("layer norm with modulation, Flux rows",
         lambda: F.fuse_layer_norm_broadcast_add_mul_residual(x, (h,), None, None, 1e-6, 1, scale, shift)),
        ("scale and residual, Flux rows", lambda: F.fuse_scale_residual(x, scale, residual)),
    ]


def record_launches(only, flux, sd35):
    import quorvel.nn.functional as F

    with recording(F) as launches:
        for label, call, *overrides in operator_calls(F, flux, sd35):
            if only and only.lower() not in label.lower():
                continue
            start = len(launches)
            call()
            for launch in launches[start:]:
                launch.label = label
                launch.kwargs.update(*overrides)
    return launches


# ---------------------------------------------------------------- specialising and compiling

def jit_function(kernel):
    while not isinstance(kernel, triton.runtime.JITFunction):
        kernel = kernel.fn
    return kernel


def variants(launch):
    """(arguments, keyword arguments) of the launch as compiled for sm_90: with tensor descriptors
    where the kernel takes them and the tensors allow, and with pointers."""
    if isinstance(launch.kernel, DescriptorLaunch):
        descriptor_args = launch.kernel.with_descriptors(launch.args, launch.kwargs)
        if descriptor_args is not None:
            yield descriptor_args, dict(launch.kwargs, TMA=True)
    yield launch.args, launch.kwargs


def configurations(kernel, args, launch_kwargs):
    """The keyword arguments for each configuration that the launch would compile: the autotuner's kept
    configurations (after its pruning, each with its pre-launch hook run, which sets the descriptors'
    boxes), then the heuristics' values for each."""
    configs, heuristics = [None], []
    while not isinstance(kernel, triton.runtime.JITFunction):
        if isinstance(kernel, triton.runtime.Autotuner):
            kernel.nargs = dict(zip(kernel.arg_names, args))
            configs = kernel.prune_configs(dict(launch_kwargs))
        elif isinstance(kernel, triton.runtime.Heuristics):
            heuristics.append(kernel)
        kernel = kernel.fn
    named = dict(zip(kernel.arg_names, args))
    for config in configs:
        kwargs = dict(launch_kwargs, **(config.all_kwargs() if config else {}))
        if config and config.pre_hook:
            config.pre_hook({**named, **kwargs})
        for wrapper in heuristics:
            for name, heuristic in wrapper.values.items():
                kwargs[name] = heuristic({**named, **kwargs})
        yield kwargs


@dataclasses.dataclass
class Job:
    label: str
    kernel: str  # module:name of the JIT function
    config: str
    num_warps: int
    signature: dict
    constexprs: dict
    attrs: dict
    options: dict
    block_n: int  # keys per iteration of an attention kernel's loop, else 0


def config_label(meta, num_warps, num_stages):
    tile = "x".join(str(meta[key]) for key in ("BLOCK_M", "BLOCK_N", "BLOCK_K") if key in meta)
    if not tile:
        tile = f"block {meta['BLOCK_SIZE']}"
    return f"{tile} w{num_warps} s{num_stages}{' TMA' if meta.get('TMA') else ''}"


def specialise(launch, configs_per_variant=None):
    """A Job for each configuration of each variant of the launch, or for the first ``configs_per_variant``."""
    backend = make_backend(TARGET)
    fn = jit_function(launch.kernel)
    binder = create_function_from_signature(fn.signature, fn.params, backend)
    for args, launch_kwargs in variants(launch):
        for meta in itertools.islice(configurations(launch.kernel, args, launch_kwargs), configs_per_variant):
            bound, specialization, options = binder(*args, **meta)
            options, signature, constexprs, attrs = fn._pack_args(backend, meta, bound, specialization, options)
            yield Job(launch.label, f"{fn.fn.__module__}:{fn.fn.__name__}",
                      config_label(meta, options.num_warps, options.num_stages), options.num_warps, signature,
                      constexprs, attrs, options.__dict__, meta["BLOCK_N"] if "_attn_" in fn.fn.__name__ else 0)


def compile_job(job):
    module, name = job.kernel.split(":")
    fn = jit_function(getattr(importlib.import_module(module), name))
    source = triton.compiler.ASTSource(fn=fn, signature=job.signature, constexprs=job.constexprs, attrs=job.attrs)
    try:
        compiled = triton.compile(source, target=TARGET, options=job.options)
    except Exception as error:  # reported in the table, the other configurations go on
        return {"label": job.label, "kernel": name, "config": job.config, "error": str(error).splitlines()[0]}
    return measure(compiled, job)


# ---------------------------------------------------------------- reading the code

MMA_RE = re.compile(r"\b(wgmma\.mma_async|mma\.sync)\.\S*?(m\d+n\d+k\d+)[.\w]*?\.(f32|f16|s32)\.(\w+)\.(\w+)")
GLOBAL_RE = re.compile(r"\b(ld|st)\.global((?:\.[\w:]+)*)")
SASS_RE = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)([^;]*);")
REGISTERS_RE = re.compile(r"Used (\d+) registers")
SPILLS_RE = re.compile(r"(\d+) bytes spill stores, (\d+) bytes spill loads")
# The leading dimension of the multi-buffered tiles (rank 3: buffers x rows x columns).
BUFFERS_RE = re.compile(r"ttg\.local_alloc\s*(?:\{[^}]*\})?\s*:\s*\(\)\s*->\s*!ttg\.memdesc<(\d+)x\d+x\d+x")


def mma_summary(ptx):
    counts = {}
    for match in MMA_RE.finditer(ptx):
        kind = "wgmma" if match.group(1).startswith("wgmma") else "mma.sync"
        key = f"{kind} {match.group(2)} {match.group(3)}<-{match.group(4)}x{match.group(5)}"
        counts[key] = counts.get(key, 0) + 1
    return ", ".join(f"{key} x{count}" for key, count in sorted(counts.items())) or "-"


def global_widths(ptx):
    """Bytes per access of the global loads and stores, as 'ld 2/16 st 2'."""
    widths = {"ld": set(), "st": set()}
    for match in GLOBAL_RE.finditer(ptx):
        parts = match.group(2).split(".")
        lanes = next((int(p[1:]) for p in parts if re.fullmatch(r"v\d", p)), 1)
        bits = next((int(p[1:]) for p in parts if re.fullmatch(r"[bufs]\d+", p)), 0)
        widths[match.group(1)].add(lanes * bits // 8)
    return " ".join(f"{op} {'/'.join(map(str, sorted(w)))}" for op, w in widths.items() if w) or "-"


def ptxas_usage(ptx):
    """(registers, spill store bytes, spill load bytes) as ptxas reports them for sm_90a."""
    with tempfile.TemporaryDirectory() as tmp:
        source = pathlib.Path(tmp, "kernel.ptx")
        source.write_text(ptx)
        result = subprocess.run([knobs.nvidia.ptxas.path, "-v", f"--gpu-name={sm_arch_from_capability(90)}",
                                 str(source), "-o", str(pathlib.Path(tmp, "kernel.cubin"))],
                                capture_output=True, text=True, check=True)
    stores, loads = SPILLS_RE.search(result.stderr).groups()
    return int(REGISTERS_RE.search(result.stderr).group(1)), int(stores), int(loads)


def sass_instructions(cubin):
    """(address, opcode, operands) of every SASS instruction, from cuobjdump."""
    with tempfile.NamedTemporaryFile(suffix=".cubin") as binary:
        binary.write(cubin)
        binary.flush()
        listing = subprocess.run([knobs.nvidia.cuobjdump.path, "-sass", binary.name], capture_output=True,
                                 text=True, check=True).stdout
    return [(int(addr, 16), opcode, operands) for addr, opcode, operands in SASS_RE.findall(listing)]


def hot_loop(instructions):
    """Instructions of the first loop among those with the most tensor-core instructions (else the
    longest loop): the main loop, where a masked tail loop follows it. Branches after the last EXIT
    are no loops: they return from out-of-line blocks (the retries of a barrier wait)."""
    loops = []
    end = max((address for address, opcode, _ in instructions if opcode == "EXIT"), default=float("inf"))
    for address, opcode, operands in instructions:
        target = re.search(r"0x([0-9a-f]+)", operands) if opcode.startswith("BRA") else None
        if target and int(target.group(1), 16) < address < end:
            start = int(target.group(1), 16)
            loops.append([i for i in instructions if start <= i[0] <= address])
    if not loops:
        return []
    mma_counts = [sum(op.startswith(("HGMMA", "HMMA")) for _, op, _ in body) for body in loops]
    if max(mma_counts) == 0:
        return max(loops, key=len)
    return min((body for body, count in zip(loops, mma_counts) if count == max(mma_counts)),
               key=lambda body: body[0][0])


def pipelining(ptx, ttgir):
    kinds = []
    if "cp.async.bulk.tensor" in ptx:
        kinds.append("TMA")
    if re.search(r"cp\.async\.c[ag]\.shared", ptx):
        kinds.append("cp.async")
    buffers = max((int(n) for n in BUFFERS_RE.findall(ttgir) if int(n) > 1), default=1)
    return f"{'+'.join(kinds) or 'none'}, {buffers} buf"


def measure(compiled, job):
    ptx = compiled.asm["ptx"]
    registers, spill_stores, spill_loads = ptxas_usage(ptx)
    loop = hot_loop(sass_instructions(compiled.asm["cubin"]))
    warp_instr = len(loop) * job.num_warps
    if job.block_n:
        warp_instr = warp_instr * 64 // job.block_n
    return {
        "label": job.label, "kernel": job.kernel.split(":")[1], "config": job.config, "regs": registers,
        "spill": f"{spill_stores}/{spill_loads}", "smem": compiled.metadata.shared,
        "pipeline": pipelining(ptx, compiled.asm["ttgir"]), "global": global_widths(ptx), "loop": len(loop),
        "loop spills": sum(op.startswith(("LDL", "STL")) for _, op, _ in loop), "warp-instr": warp_instr,
        "mma": mma_summary(ptx),
    }


# ---------------------------------------------------------------- report

COLUMNS = [("config", 22), ("regs", 4), ("spill", 9), ("smem", 6), ("pipeline", 16), ("global", 14),
           ("loop", 5), ("loop spills", 11), ("warp-instr", 10), ("mma", 0)]


def print_table(results):
    by_launch = {}
    for result in results:
        by_launch.setdefault((result["label"], result["kernel"]), []).append(result)
    header = "  ".join(name.ljust(width) for name, width in COLUMNS).rstrip()
    for (label, kernel), rows in by_launch.items():
        print(f"\n{label}: {kernel}")
        print("  " + header)
        for row in rows:
            if "error" in row:
                print(f"  {row['config'].ljust(COLUMNS[0][1])}  compile error: {row['error']}")
                continue
            print("  " + "  ".join(str(row[name]).ljust(width) for name, width in COLUMNS).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", help="measure only the launches whose label contains this text")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="parallel compilations")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes, and only the first configuration of each launch compiled")
    options = parser.parse_args()

    flux, sd35, configs_per_variant = (QUICK_FLUX, QUICK_SD35, 1) if options.quick else (FLUX, SD35, None)
    jobs = [job for launch in record_launches(options.only, flux, sd35)
            for job in specialise(launch, configs_per_variant)]
    print(f"sm_90, ptxas {knobs.nvidia.ptxas.version}; {len(jobs)} compilations; batch {BATCH}: "
          f"Flux {flux.hidden} wide, {flux.tokens} tokens; SD3.5 {sd35.hidden} wide, {sd35.tokens} tokens")
    print("warp-instr: hot-loop SASS instructions x warps, per 64 keys for attention, per iteration otherwise")
    with concurrent.futures.ProcessPoolExecutor(options.jobs,
                                                mp_context=multiprocessing.get_context("spawn")) as pool:
        results = list(pool.map(compile_job, jobs))
    print_table(results)


if __name__ == "__main__":
    main()
