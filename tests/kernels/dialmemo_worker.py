"""Tunes the tiny kernel in a fresh process and prints, as JSON, what its tuner did.

    python -m tests.kernels.dialmemo_worker VARIANT N [N ...]

VARIANT names a candidate list of ``dialmemo_kernels.candidate_configs``; each
N is one launch on a tensor of N elements.
"""

import json
import sys

from tests.kernels.dialmemo_kernels import CpuBench, candidate_configs, launch, make_tuner


def own_position(tuner, config):
    """Position of ``config`` in the tuner's candidates by identity, else None."""
    return next((i for i, candidate in enumerate(tuner.configs) if candidate is config), None)


def main(variant, *sizes):
    bench = CpuBench()
    tuner = make_tuner(candidate_configs(variant), bench)
    preloaded = [[list(key), own_position(tuner, config)] for key, config in tuner.cache.items()]
    for n in sizes:
        launch(tuner, int(n))
    print(json.dumps({"preloaded": preloaded, "benchmarks": bench.calls, "cache_size": tuner._cache_size}))


if __name__ == "__main__":
    main(*sys.argv[1:])
