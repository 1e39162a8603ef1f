"""quorvel.compilers.hookup: the class map that each diffusers version gets,
and its hand-over to the transform manager."""

import importlib.metadata
import json
import os
import subprocess
import sys
import textwrap

import diffusers
import packaging.version
import pytest
import torch
from diffusers.models import activations, attention, embeddings, normalization
from diffusers.models.transformers import transformer_flux

import quorvel.compilers.hookup as hookup
from quorvel.compilers.custom_transform import transform_mgr
from quorvel.nn import joinery, modules
from quorvel.quantization import ingot

# Every entry of the map, in its order: (key, value, first diffusers version that has it).
MAP = [
    (ingot.Fp8QuantLinear, modules.Fp8QuantLinear, None),
    (activations.GELU, modules.GELU, "0.30.0"),
    (torch.nn.LayerNorm, modules.LayerNorm, "0.30.0"),
    (normalization.RMSNorm, modules.RMSNorm4D, "0.30.0"),
    (embeddings.Timesteps, modules.Timesteps, "0.30.0"),
    (normalization.AdaLayerNormZero, modules.AdaLayerNormZero, "0.30.0"),
    (normalization.AdaLayerNormZeroSingle, modules.AdaLayerNormZeroSingle, "0.30.0"),
    (transformer_flux.FluxSingleTransformerBlock, modules.FluxSingleTransformerBlock, "0.30.0"),
    (transformer_flux.FluxTransformerBlock, modules.FluxTransformerBlock, "0.30.0"),
    (embeddings.TimestepEmbedding, joinery.TimestepEmbedding, "0.31.0"),
    (embeddings.PixArtAlphaTextProjection, joinery.PixArtAlphaTextProjection, "0.31.0"),
    (normalization.SD35AdaLayerNormZeroX, joinery.SD35AdaLayerNormZeroX, "0.31.0"),
    (normalization.AdaLayerNormContinuous, joinery.AdaLayerNormContinuous, "0.31.0"),
    (attention.JointTransformerBlock, joinery.JointTransformerBlock, "0.31.0"),
]


def qualified(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def entries_up_to(gates):
    return [[qualified(key), qualified(value)] for key, value, gate in MAP if gate in gates]


# Imports hookup with importlib.metadata reporting the diffusers version given
# as argv[1], imports it a second time, and prints what it finds as JSON.
REPORTED_VERSION = textwrap.dedent("""
    import importlib, importlib.metadata, json, sys

    installed_version = importlib.metadata.version
    importlib.metadata.version = lambda name: sys.argv[1] if name == "diffusers" else installed_version(name)

    from quorvel.compilers.custom_transform import transform_mgr
    handed = []
    keep = transform_mgr.update_class_proxies
    transform_mgr.update_class_proxies = lambda class_map: (handed.append(class_map), keep(class_map))[1]

    hookup = importlib.import_module("quorvel.compilers.hookup")
    del sys.modules["quorvel.compilers.hookup"]
    again = importlib.import_module("quorvel.compilers.hookup")

    name = lambda cls: f"{cls.__module__}.{cls.__qualname__}"
    the_map = hookup.torch2quorvel_class_map
    print(json.dumps({
        "entries": [[name(key), name(value)] for key, value in the_map.items()],
        "handed": len(handed),
        "by_reference": all(m is the_map for m in handed) and transform_mgr.class_proxies is the_map,
        "imported_once": again is hookup,
        "joinery_loaded": "quorvel.nn.joinery" in sys.modules,
        "flux_loaded": "diffusers.models.transformers.transformer_flux" in sys.modules,
        "version": str(hookup.diffusers_version),
    }))
""")

# (reported version, gates that admit it)
VERSIONS = [
    ("0.29", {None}),
    ("0.30.0rc1", {None}),
    ("0.30.0", {None, "0.30.0"}),
    ("0.30.1", {None, "0.30.0"}),
    ("0.31.0.dev0", {None, "0.30.0"}),
    ("0.31.0", {None, "0.30.0", "0.31.0"}),
]


def python(code, *args):
    return subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ))


@pytest.fixture(scope="module")
def imports_by_version():
    """What hookup did under each reported version, each in a fresh process (run side by side)."""
    running = {reported: python(REPORTED_VERSION, reported) for reported, _ in VERSIONS}
    results = {}
    for reported, process in running.items():
        out, err = process.communicate(timeout=600)
        assert process.returncode == 0, err
        results[reported] = json.loads(out.splitlines()[-1])
    return results


@pytest.mark.parametrize("reported, gates", VERSIONS)
def test_the_map_holds_the_entries_of_the_gates_that_the_version_passes(imports_by_version, reported, gates):
    result = imports_by_version[reported]
    assert result["version"] == reported
    assert result["entries"] == entries_up_to(gates)
    assert len(result["entries"]) == {1: 1, 2: 9, 3: 14}[len(gates)]


@pytest.mark.parametrize("reported, gates", VERSIONS)
def test_the_map_is_handed_over_by_reference_once_per_process(imports_by_version, reported, gates):
    result = imports_by_version[reported]
    assert result["handed"] == 1 and result["by_reference"] and result["imported_once"]


@pytest.mark.parametrize("reported, gates", VERSIONS)
def test_a_gate_that_does_not_pass_imports_nothing(imports_by_version, reported, gates):
    result = imports_by_version[reported]
    assert result["joinery_loaded"] == ("0.31.0" in gates)
    assert result["flux_loaded"] == ("0.30.0" in gates)


def test_the_installed_diffusers_gets_the_whole_map():
    assert diffusers.__version__ == "0.31.0"
    assert list(hookup.torch2quorvel_class_map.items()) == [(key, value) for key, value, _ in MAP]
    assert transform_mgr.class_proxies is hookup.torch2quorvel_class_map


def test_module_names():
    assert (hookup.importlib, hookup.diffusers, hookup.torch, hookup.version) == (
        importlib, diffusers, torch, packaging.version)
    assert [str(v) for v in (hookup.diffusers_version, hookup.diffusers_0300_v, hookup.diffusers_0310_v)] == [
        "0.31.0", "0.30.0", "0.31.0"]
    assert hookup.transform_mgr is transform_mgr
    for key, value, _ in MAP:
        assert getattr(hookup, "Src" + key.__name__) is key
        assert getattr(hookup, value.__name__) is value


# A diffusers that lacks SD35AdaLayerNormZeroX fails the import; once the class
# is back, the model transform imports hookup again and the map is handed over.
MISSING_CLASS = textwrap.dedent("""
    import importlib, json, sys, traceback
    import torch
    from diffusers.models import attention, normalization  # loaded while the class is there
    from quorvel.compilers.custom_transform import transform_mgr, transform_model

    saved = normalization.SD35AdaLayerNormZeroX
    del normalization.SD35AdaLayerNormZeroX
    try:
        import quorvel.compilers.hookup
    except ImportError as error:
        failure = {"message": str(error),
                   "entries": [[f.name, f.filename] for f in traceback.extract_tb(error.__traceback__)],
                   "handed": transform_mgr.class_proxies is not None,
                   "registered": "quorvel.compilers.hookup" in sys.modules}
    normalization.SD35AdaLayerNormZeroX = saved

    norm = torch.nn.LayerNorm(4)
    replaced = transform_model(norm)
    hookup = sys.modules["quorvel.compilers.hookup"]
    print(json.dumps({
        "failure": failure,
        "entries_after": len(hookup.torch2quorvel_class_map),
        "handed_after": transform_mgr.class_proxies is hookup.torch2quorvel_class_map,
        "replaced": f"{type(replaced).__module__}.{type(replaced).__name__}",
    }))
""")


def test_a_failed_import_hands_nothing_over_and_the_next_import_runs_again():
    process = python(MISSING_CLASS)
    out, err = process.communicate(timeout=600)
    assert process.returncode == 0, err
    result = json.loads(out.splitlines()[-1])
    failure = result["failure"]
    assert failure["message"] == "cannot import name SD35AdaLayerNormZeroX"
    assert ["init quorvel.compilers.hookup", "src/quorvel/compilers/hookup"] in failure["entries"]
    assert not failure["handed"] and not failure["registered"]
    assert result["entries_after"] == 14 and result["handed_after"]
    assert result["replaced"] == "quorvel.nn.modules.LayerNorm"
