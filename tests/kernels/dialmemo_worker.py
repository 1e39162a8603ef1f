"""Tunes the tiny kernel in a fresh process and prints, as JSON, what its tuner did.

    python -m tests.kernels.dialmemo_worker [--wait] [--max-file-size BYTES] VARIANT N [N ...]

VARIANT names a candidate list of ``dialmemo_kernels.candidate_configs``; each
N is one launch on a tensor of N elements. With ``--wait``, the worker prints
``ready`` once its tuner is built and launches only after a line on its
standard input, so that several workers tune at the same time. With
``--max-file-size``, no file of the process may grow beyond BYTES during the
launches, so that writing fails as on a full disk.
"""

import argparse
import json
import resource
import signal
import sys
import warnings

from tests.kernels.dialmemo_kernels import CpuBench, candidate_configs, launch, make_tuner


def own_position(tuner, config):
    """Position of ``config`` in the tuner's candidates by identity, else None."""
    return next((i for i, candidate in enumerate(tuner.configs) if candidate is config), None)


def wait_for_start():
    print("ready", flush=True)
    sys.stdin.readline()


def limit_file_size(limit):
    # Writing beyond the limit then fails with EFBIG instead of ending the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wait", action="store_true")
    parser.add_argument("--max-file-size", type=int)
    parser.add_argument("variant")
    parser.add_argument("sizes", nargs="+", type=int)
    arguments = parser.parse_args()

    bench = CpuBench()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner = make_tuner(candidate_configs(arguments.variant), bench)
        preloaded = [[list(key), own_position(tuner, config)] for key, config in tuner.cache.items()]
        if arguments.wait:
            wait_for_start()
        if arguments.max_file_size is not None:
            limit_file_size(arguments.max_file_size)
        for n in arguments.sizes:
            launch(tuner, n)
    print(json.dumps({"preloaded": preloaded, "benchmarks": bench.calls, "cache_size": tuner._cache_size,
                      "warnings": [str(warning.message) for warning in caught if warning.category is RuntimeWarning]}))


if __name__ == "__main__":
    main()
