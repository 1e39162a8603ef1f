"""Helpers shared by the operator tests."""

import os
import re
import subprocess
import sys
import textwrap

# What a script run by run_optimised can call: the outcome of a call as "<exception type>: <message>", or "ran".
_OUTCOME = """
def outcome(call):
    try:
        call()
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return "ran"
"""


def run_optimised(code):
    """Runs ``code`` under ``python -O`` (assertions skipped) with the interpreter, ``outcome`` defined for it;
    returns its stdout."""
    env = dict(os.environ, TRITON_INTERPRET="1")
    result = subprocess.run([sys.executable, "-O", "-c", _OUTCOME + textwrap.dedent(code)], capture_output=True,
                            text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout


def exact(message):
    """A pattern for pytest.raises(match=...) that matches ``message`` whole."""
    return f"^{re.escape(message)}$"


class RecordingKernel:
    """Stands in for a kernel: records the grid and the launch arguments."""

    def __init__(self):
        self.launches = []

    def __getitem__(self, grid):
        def launch(*args, **meta):
            self.launches.append((grid, args, meta))

        return launch
