"""The README's benchmarks run in their short form and print their tables (the figures are not checked)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent

# script, lines its output must hold (regular expressions, one line each), texts it must not hold
SHORT_FORMS = [
    ("launches.py",
     [r"block +original +transformed +\(Triton \+ aten\) +ratio +goal",
      r"FluxTransformerBlock +\d.*", r"FluxSingleTransformerBlock +\d.*", r"JointTransformerBlock +\d.*"],
     []),
    ("sm90_code.py",
     [r"  config +regs +spill +smem +pipeline +global +loop +loop spills +warp-instr +mma",
      r"attention fp16, SD3\.5 \(d 64\): _quorvel_fuse_attn_kernel",
      r"layer norm with modulation, Flux rows: _quorvel_fuse_layer_norm_broadcast_add_mul_residual_kernel",
      r"  \S+ w\d+ s\d+ TMA .*"],
     ["compile error"]),
    ("host_overhead.py",
     [r"\| operator, median of \d+ calls +\| C\+\+ µs \| Python µs \| ratio \|",
      r"\| fuse_layer_norm_broadcast_add_mul_residual\(.*",
      r"\| block, median of \d+ calls +\| C\+\+ µs \| Python µs \| ratio \|",
      r"\| SingleStreamBlock\(x, vec, pe\) .*"],
     []),
]


@pytest.mark.parametrize("script, lines, refused", SHORT_FORMS, ids=[form[0] for form in SHORT_FORMS])
def test_short_form_prints_its_tables(script, lines, refused):
    result = subprocess.run([sys.executable, str(ROOT / "benchmarks" / script), "--quick"], cwd=ROOT,
                            env=dict(os.environ, PYTHONIOENCODING="utf-8"), capture_output=True,
                            encoding="utf-8", timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    printed = result.stdout.splitlines()
    for line in lines:
        assert any(re.fullmatch(line, printed_line) for printed_line in printed), (line, result.stdout)
    for text in refused:
        assert text not in result.stdout
