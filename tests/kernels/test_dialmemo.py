"""The cached autotuner: tuning results kept in a JSON file and reused by later tuners and processes."""

import hashlib
import inspect
import json
import os
import pathlib
import subprocess
import sys
import warnings

import pytest
import triton
import triton.runtime
from triton.runtime import Autotuner, Config, Heuristics
from triton.runtime.cache import get_cache_manager
from triton.runtime.interpreter import InterpretedFunction

from quorvel.kernels import dialmemo
from tests.kernels import dialmemo_kernels as kernels
from tests.kernels.dialmemo_kernels import CpuBench

REPO = pathlib.Path(__file__).resolve().parents[2]

# SHA-256 of b"quorvel_triton_autotune": every tuner's files share this directory of Triton's cache.
DIRECTORY_KEY = "e6b29500300a747b9dfabf5e0425f16f800a1c131384bcc79d864e2f0a99b814"

# The base tuner's keys: the value of `n`, then the dtype of each tensor argument.
KEY_8 = (8, "torch.float32", "torch.float32")
KEY_40 = (40, "torch.float32", "torch.float32")
KEY_8_TEXT = '[8, "torch.float32", "torch.float32"]'
KEY_40_TEXT = '[40, "torch.float32", "torch.float32"]'

# Records of the three base candidates; CpuBench makes the last one win.
RECORD_8 = {"kwargs": {"BLOCK": 8}, "num_warps": 1, "num_ctas": 1, "num_stages": 3, "maxnreg": None}
RECORD_16 = {"kwargs": {"BLOCK": 16}, "num_warps": 1, "num_ctas": 1, "num_stages": 3, "maxnreg": None}
RECORD_32 = {"kwargs": {"BLOCK": 32}, "num_warps": 2, "num_ctas": 1, "num_stages": 3, "maxnreg": None}
RECORD_64 = {"kwargs": {"BLOCK": 64}, "num_warps": 4, "num_ctas": 1, "num_stages": 3, "maxnreg": None}
BASE_RECORDS = [RECORD_8, RECORD_16, RECORD_32]


@pytest.fixture(autouse=True)
def cache_dir(tmp_path, monkeypatch):
    """A fresh Triton cache directory per test (subprocesses inherit it)."""
    directory = tmp_path / "triton-cache"
    monkeypatch.setenv("TRITON_CACHE_DIR", str(directory))
    return directory


def kernel_key(kernel):
    """The key of an interpreted kernel: its source with the interpreter setting, hashed."""
    return hashlib.sha256(f"interpret=True\n{inspect.getsource(kernel.fn)}".encode()).hexdigest()


def tuning_file(kernel=kernels.add_kernel, prefix="quorvel_triton_autotune_"):
    return pathlib.Path(get_cache_manager(DIRECTORY_KEY).cache_dir) / (prefix + kernel_key(kernel))


def write_tuning_file(content):
    path = tuning_file()
    path.write_bytes(content if isinstance(content, bytes) else json.dumps(content).encode())
    return path


def stored():
    return json.loads(tuning_file().read_text())


def worker_command(*arguments):
    return [sys.executable, "-m", "tests.kernels.dialmemo_worker", *map(str, arguments)]


def worker_report(stdout):
    return json.loads(stdout.splitlines()[-1])


def run_worker(*arguments):
    """Tunes in a fresh process with the same cache directory; returns its report."""
    # The timeout ends a worker that hangs instead of the whole run.
    done = subprocess.run(worker_command(*arguments), cwd=REPO, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return worker_report(done.stdout)


def walk_traceback(entry):
    while entry:
        yield entry
        entry = entry.tb_next


# --- config_to_dict ---------------------------------------------------------


def config_without_maxnreg():
    config = Config({"BLOCK": 16}, num_warps=1)
    del config.maxnreg
    return config


class UnreadableMaxnreg(Config):
    @property
    def maxnreg(self):
        raise RuntimeError("not readable")

    @maxnreg.setter
    def maxnreg(self, value):
        pass


FOUR_MEMBERS = [("kwargs", {"BLOCK": 16}), ("num_warps", 1), ("num_ctas", 1), ("num_stages", 3)]


@pytest.mark.parametrize("config, members", [
    (Config({"BLOCK": 16}, num_warps=1), FOUR_MEMBERS + [("maxnreg", None)]),
    (Config({"BLOCK": 16}, num_warps=1, maxnreg=128), FOUR_MEMBERS + [("maxnreg", 128)]),
    (config_without_maxnreg(), FOUR_MEMBERS),
    (UnreadableMaxnreg({"BLOCK": 16}, num_warps=1), FOUR_MEMBERS),  # any failed lookup counts as absence
], ids=["maxnreg none", "maxnreg set", "no maxnreg", "unreadable maxnreg"])
def test_config_to_dict(config, members):
    record = dialmemo.config_to_dict(config=config)
    assert list(record.items()) == members
    assert record["kwargs"] is config.kwargs


# --- the file ---------------------------------------------------------------


def test_first_tuning_writes_the_file_in_its_exact_layout():
    bench = CpuBench()
    tuner = kernels.make_tuner(bench=bench)
    path = tuning_file()
    assert (tuner.cache_key, tuner._cache_size) == (path.name, 0) and not path.exists()

    kernels.launch(tuner, 8)
    record_8 = '{"kwargs": {"BLOCK": 8}, "num_warps": 1, "num_ctas": 1, "num_stages": 3, "maxnreg": null}'
    record_16 = '{"kwargs": {"BLOCK": 16}, "num_warps": 1, "num_ctas": 1, "num_stages": 3, "maxnreg": null}'
    record_32 = '{"kwargs": {"BLOCK": 32}, "num_warps": 2, "num_ctas": 1, "num_stages": 3, "maxnreg": null}'
    assert path.read_text() == (
        '{"configs_data": [' + record_8 + ", " + record_16 + ", " + record_32 + '], '
        '"[8, \\"torch.float32\\", \\"torch.float32\\"]": ' + record_32 + "}")
    # The lock file that writers share stays; nothing else is left beside the file.
    assert sorted(entry.name for entry in path.parent.iterdir()) == [path.name, path.name + ".lock"]
    assert (tuner._cache_size, bench.calls) == (1, 3)

    # A launch with a key that is already tuned writes nothing ...
    path.unlink()
    kernels.launch(tuner, 8)
    assert not path.exists() and bench.calls == 3
    # ... and a newly tuned key rewrites the whole file, older entries first.
    kernels.launch(tuner, 40)
    assert list(stored()) == ["configs_data", KEY_8_TEXT, KEY_40_TEXT]
    assert tuner._cache_size == 2


def test_a_later_process_preloads_the_file_and_does_not_tune_again():
    first = kernels.make_tuner()
    kernels.launch(first, 8)
    kernels.launch(first, 40)
    written = tuning_file().read_bytes()

    # Both keys map to the second process's own candidate at position 2.
    report = run_worker("base", 8, 40)
    assert report == {"preloaded": [[list(KEY_8), 2], [list(KEY_40), 2]], "benchmarks": 0, "cache_size": 2,
                      "warnings": []}
    assert tuning_file().read_bytes() == written

    # A new key is tuned alone, and the file keeps the preloaded entries.
    report = run_worker("base", 24)
    assert (len(report["preloaded"]), report["benchmarks"], report["cache_size"]) == (2, 3, 3)
    assert list(stored()) == ["configs_data", KEY_8_TEXT, KEY_40_TEXT, '[24, "torch.float32", "torch.float32"]']


@pytest.mark.parametrize("variant", ["added", "removed", "reordered", "changed"])
def test_a_changed_candidate_list_ignores_the_file_and_rewrites_it(variant):
    kernels.launch(kernels.make_tuner(), 8)
    configs = kernels.candidate_configs(variant)
    bench = CpuBench()
    tuner = kernels.make_tuner(configs, bench)
    assert (tuner.cache, tuner._cache_size) == ({}, 0)
    assert stored()["configs_data"] == BASE_RECORDS  # untouched until the next write

    kernels.launch(tuner, 8)
    assert bench.calls == len(configs)
    records = [dialmemo.config_to_dict(config) for config in configs]
    assert stored() == {"configs_data": records, KEY_8_TEXT: records[-1]}


def test_a_changed_candidate_list_is_seen_by_another_process():
    kernels.launch(kernels.make_tuner(), 8)
    assert run_worker("added", 8) == {"preloaded": [], "benchmarks": 4, "cache_size": 1, "warnings": []}
    assert stored() == {"configs_data": BASE_RECORDS + [RECORD_64], KEY_8_TEXT: RECORD_64}


def test_equal_candidates_load_as_the_first():
    configs = [Config({"BLOCK": 16}, num_warps=1), Config({"BLOCK": 16}, num_warps=1)]
    write_tuning_file({"configs_data": [RECORD_16, RECORD_16], KEY_8_TEXT: RECORD_16})
    assert kernels.make_tuner(configs).cache[KEY_8] is configs[0]


@pytest.mark.parametrize("value, loaded", [((1, 2), False), ([1, 2], True)], ids=["tuple", "list"])
def test_a_value_that_changes_type_in_json_never_matches(value, loaded):
    configs = [Config({"BLOCK": 8, "SHAPE": value}, num_warps=1), Config({"BLOCK": 16, "SHAPE": value}, num_warps=1)]
    # What a tuner over these candidates writes after tuning KEY_8.
    records = [dialmemo.config_to_dict(config) for config in configs]
    write_tuning_file({"configs_data": records, KEY_8_TEXT: records[1]})
    tuner = kernels.make_tuner(configs)
    assert tuner.cache == ({KEY_8: configs[1]} if loaded else {})
    assert tuner._cache_size == int(loaded)


def test_entries_removed_from_the_cache_stay_in_the_file_and_new_ones_wait_until_the_cache_outgrows_it():
    tuner = kernels.make_tuner()
    kernels.launch(tuner, 8)
    kernels.launch(tuner, 40)
    tuner.cache.clear()

    # Newly tuned, but the cache holds no more entries than at the last write.
    kernels.launch(tuner, 24)
    kernels.launch(tuner, 56)
    assert list(stored()) == ["configs_data", KEY_8_TEXT, KEY_40_TEXT]
    assert tuner._cache_size == 2

    # The write merges with the file, so the removed entries stay in it.
    kernels.launch(tuner, 72)
    key_texts = [f'[{n}, "torch.float32", "torch.float32"]' for n in (8, 40, 24, 56, 72)]
    assert list(stored()) == ["configs_data", *key_texts]
    assert tuner._cache_size == 3


def test_two_tuners_of_one_kernel_merge_their_entries_into_the_file():
    decorator = dialmemo.cached_autotune(kernels.candidate_configs(), ["n"], warmup=None, rep=None,
                                         do_bench=CpuBench())
    first, second = decorator(kernels.add_kernel), decorator(kernels.add_kernel)
    kernels.launch(first, 8)
    assert list(stored()) == ["configs_data", KEY_8_TEXT]
    kernels.launch(second, 40)
    assert list(stored()) == ["configs_data", KEY_8_TEXT, KEY_40_TEXT]

    # A key that both tuned holds the result of the tuner that wrote last.
    second.cache[KEY_8] = second.configs[0]
    kernels.launch(second, 24)
    assert stored()[KEY_8_TEXT] == RECORD_8


def test_processes_tuning_into_one_file_at_once_keep_every_key():
    sizes = [[8 + 3 * worker + i for i in range(3)] for worker in range(8)]
    workers = [subprocess.Popen(worker_command("--wait", "base", *each), cwd=REPO, text=True, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE) for each in sizes]
    try:
        # Every tuner has found no file before any of them tunes.
        for worker in workers:
            assert worker.stdout.readline() == "ready\n", worker.communicate(timeout=60)[1]
        for worker in workers:
            worker.stdin.write("start\n")
            worker.stdin.flush()
        outputs = [worker.communicate(timeout=120) for worker in workers]
    finally:
        for worker in workers:
            worker.kill()
    for worker, (stdout, stderr) in zip(workers, outputs):
        assert worker.returncode == 0, stderr
        assert worker_report(stdout) == {"preloaded": [], "benchmarks": 9, "cache_size": 3, "warnings": []}

    key_texts = {f'[{n}, "torch.float32", "torch.float32"]' for each in sizes for n in each}
    assert stored() == {"configs_data": BASE_RECORDS, **dict.fromkeys(key_texts, RECORD_32)}
    path = tuning_file()
    assert sorted(entry.name for entry in path.parent.iterdir()) == [path.name, path.name + ".lock"]


def test_a_failed_launch_writes_nothing():
    def failing_bench(kernel_call, quantiles):
        raise RuntimeError("benchmark failed")

    tuner = kernels.make_tuner(bench=failing_bench)
    with pytest.raises(RuntimeError, match="^benchmark failed$") as excinfo:
        kernels.launch(tuner, 8)
    assert "quorvel.kernels.dialmemo.CachedAutotuner.run" in [
        entry.tb_frame.f_code.co_name for entry in walk_traceback(excinfo.tb)]
    assert (tuner.cache, tuner._cache_size) == ({}, 0)
    assert not tuning_file().exists()


# --- damaged and special files count as absent ------------------------------


def write_warnings(caught):
    return [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


def assert_warned(messages, prefixes):
    """The tuner's warnings are one for each prefix, in order."""
    assert len(messages) == len(prefixes), messages
    for message, prefix in zip(messages, prefixes):
        assert message.startswith(prefix), message


def contents(data):
    return lambda path: path.write_bytes(data)


def link_to_dev_zero(path):
    path.symlink_to("/dev/zero")


def sparse_400_mib(path):
    with open(path, "wb") as file:
        file.truncate(400 << 20)


NOT_REGULAR = "OSError: '{path}' is not a regular file); tuning again"
TOO_LARGE = "OSError: '{path}' is larger than the 64 MiB that a tuning-cache file may hold); tuning again"

# A file that cannot be read or decoded is reported by the error that reading or decoding raised; one that
# decodes to something else than a tuning file of these candidates is passed over silently. Either is tuned
# again and replaced by the next write. Nothing is read from a special file, nor more than 64 MiB.
DAMAGED_FILES = {
    "empty": (contents(b""), "JSONDecodeError: "),
    "not json": (contents(b"{not json"), "JSONDecodeError: "),
    "not utf-8": (contents(b"\xff\xfe\x00"), "UnicodeDecodeError: "),
    "nested too deeply": (contents(b"[" * 100_000 + b"]" * 100_000), "RecursionError: "),
    "array": (contents(b"[1, 2]"), None),
    "text": (contents(b'"text"'), None),
    "no configs_data": (contents(json.dumps({KEY_8_TEXT: RECORD_32}).encode()), None),
    "link to /dev/zero": (link_to_dev_zero, NOT_REGULAR),
    "400 MiB": (sparse_400_mib, TOO_LARGE),
}


@pytest.mark.parametrize("make_file, error", DAMAGED_FILES.values(), ids=DAMAGED_FILES.keys())
def test_a_damaged_or_special_file_counts_as_absent_and_is_replaced(make_file, error):
    path = tuning_file()
    make_file(path)
    bench = CpuBench()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner = kernels.make_tuner(bench=bench)
    assert (tuner.cache, tuner._cache_size) == ({}, 0)
    prefix = f"Could not read the tuning-cache file '{tuner.cache_key}' ("
    assert_warned(write_warnings(caught), [prefix + error.format(path=path)] if error else [])

    kernels.launch(tuner, 8)
    assert bench.calls == 3
    assert not path.is_symlink() and stored() == {"configs_data": BASE_RECORDS, KEY_8_TEXT: RECORD_32}


def test_a_fifo_in_place_of_the_file_never_blocks_the_tuner():
    # Opened the usual way, a FIFO waits for a writer forever: the worker's timeout ends that.
    path = tuning_file()
    os.mkfifo(path)
    report = run_worker("base", 8)
    key = path.name
    assert report["warnings"] == [f"Could not read the tuning-cache file '{key}' (" + NOT_REGULAR.format(path=path)]
    assert (report["benchmarks"], report["cache_size"]) == (3, 1)
    assert stored() == {"configs_data": BASE_RECORDS, KEY_8_TEXT: RECORD_32}


def file_replaced_by_a_folder(monkeypatch):
    tuning_file().mkdir()


def read_only_cache_root(monkeypatch):
    def cannot_make_the_folder(key):
        raise PermissionError(13, "Permission denied", "/read-only/triton-cache/" + key)

    monkeypatch.setattr(dialmemo, "get_cache_manager", cannot_make_the_folder)


class RemoteCacheManager:
    """A configured cache manager that keeps no local folder."""

    def __init__(self, key):
        self.key = key


def remote_cache_manager(monkeypatch):
    monkeypatch.setattr(dialmemo, "get_cache_manager", RemoteCacheManager)


# A cache the tuner cannot use: it warns (what failed, which error, what it does instead), tunes in memory
# and the run goes on.
UNUSABLE_CACHES = {
    "file_is_a_folder": (file_replaced_by_a_folder, [
        "Could not read the tuning-cache file '{key}' (" + NOT_REGULAR,
        "Could not write the tuning-cache file '{key}' (IsADirectoryError: [Errno 21] Is a directory: "]),
    "cache_root_read_only": (read_only_cache_root, [
        "Could not make the folder of the tuning-cache file '{key}' (PermissionError: [Errno 13] Permission "
        "denied: '/read-only/triton-cache/" + DIRECTORY_KEY + "'); tuning results stay in memory"]),
    "remote_cache_manager": (remote_cache_manager, [
        "Could not find the folder of the tuning-cache file '{key}' (AttributeError: 'RemoteCacheManager' object "
        "has no attribute 'cache_dir'); tuning results stay in memory"]),
}


@pytest.mark.parametrize("make_unusable, expected", UNUSABLE_CACHES.values(), ids=UNUSABLE_CACHES.keys())
def test_an_unusable_cache_warns_and_tuning_goes_on_in_memory(monkeypatch, make_unusable, expected):
    make_unusable(monkeypatch)
    bench = CpuBench()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner = kernels.make_tuner(bench=bench)
        assert (tuner.cache, tuner._cache_size) == ({}, 0)
        kernels.launch(tuner, 8)  # checks the result the launch computed
        kernels.launch(tuner, 8)
        kernels.launch(tuner, 40)
    assert bench.calls == 6 and tuner._cache_size == 2
    expected = [prefix.format(key=tuner.cache_key, path=tuning_file()) for prefix in expected]
    assert_warned(write_warnings(caught), expected)


def test_an_entry_from_a_pruning_hook_that_is_not_a_candidate_is_tuned_again():
    def prune_to_a_new_config(configs, named_args, **kwargs):
        return [Config({"BLOCK": 64}, num_warps=4)]

    kernels.launch(kernels.make_tuner(prune_configs_by={"early_config_prune": prune_to_a_new_config}), 8)
    assert stored() == {"configs_data": BASE_RECORDS, KEY_8_TEXT: RECORD_64}

    bench = CpuBench()
    tuner = kernels.make_tuner(bench=bench)
    assert (tuner.cache, tuner._cache_size) == ({}, 0)
    kernels.launch(tuner, 8)
    assert bench.calls == 3
    assert stored() == {"configs_data": BASE_RECORDS, KEY_8_TEXT: RECORD_32}


def test_unusable_entries_are_skipped_and_good_ones_loaded():
    write_tuning_file({
        "configs_data": BASE_RECORDS,
        KEY_8_TEXT: RECORD_32,
        KEY_40_TEXT: RECORD_64,  # not a candidate
        "{not json": RECORD_16,
        "7": RECORD_16,  # not a sequence
        "[[1, 2]]": RECORD_16,  # not hashable as a key
        "[" * 100_000 + "]" * 100_000: RECORD_16,  # nested too deeply
    })
    bench = CpuBench()
    tuner = kernels.make_tuner(bench=bench)
    assert tuner.cache == {KEY_8: tuner.configs[2]} and tuner.cache[KEY_8] is tuner.configs[2]
    assert tuner._cache_size == 1

    kernels.launch(tuner, 8)
    assert bench.calls == 0
    kernels.launch(tuner, 40)
    assert bench.calls == 3
    assert stored() == {"configs_data": BASE_RECORDS, KEY_8_TEXT: RECORD_32, KEY_40_TEXT: RECORD_32}


# --- failed writes never fail the launch ------------------------------------


def test_a_failed_write_warns_once_and_the_tuner_writes_no_more():
    tuner = kernels.make_tuner()
    directory = pathlib.Path(tuner.cache_mgr.cache_dir)
    directory.rmdir()
    directory.write_text("")  # the cache directory cannot hold files any more

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kernels.launch(tuner, 8)  # checks the result the launch computed
        kernels.launch(tuner, 40)
    (message,) = write_warnings(caught)
    assert message == (f"Could not write the tuning-cache file '{tuner.cache_key}' (NotADirectoryError: [Errno 20] "
                       f"Not a directory: '{directory / tuner.cache_key}.lock'); tuning results stay in memory")
    assert tuner._cache_size == 2

    # Usable again, but the results stay in memory as the warning said.
    directory.unlink()
    directory.mkdir()
    kernels.launch(tuner, 24)
    assert tuner._cache_size == 3 and list(directory.iterdir()) == []


def test_a_write_on_a_full_disk_removes_its_temporary_file_and_warns_once():
    # Files that may not grow beyond 100 bytes: the tuning-cache file does not fit.
    report = run_worker("--max-file-size", 100, "base", 8, 40, 24)
    path = tuning_file()
    (message,) = report["warnings"]
    assert message.startswith(f"Could not write the tuning-cache file '{path.name}' (OSError: [Errno 27] File too "
                              f"large: '{path}.")
    assert message.endswith(".tmp'); tuning results stay in memory")
    assert (report["benchmarks"], report["cache_size"]) == (9, 3)
    assert [entry.name for entry in path.parent.iterdir()] == [path.name + ".lock"]


def test_a_key_the_encoder_cannot_write_warns_once():
    tuner = kernels.make_tuner()
    tuner.cache[(object(),)] = tuner.configs[0]  # an entry the JSON encoder cannot write

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kernels.launch(tuner, 8)
        kernels.launch(tuner, 40)
    (message,) = write_warnings(caught)
    assert message.startswith(f"Could not write the tuning-cache file '{tuner.cache_key}' (TypeError: ")
    assert not tuning_file().exists() and tuner._cache_size == 3


def test_a_write_failure_raised_as_error_by_the_warning_filter_propagates():
    tuner = kernels.make_tuner()
    tuner.cache[(object(),)] = tuner.configs[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="Could not write the tuning-cache file"):
            kernels.launch(tuner, 8)


# --- decorators ---------------------------------------------------------------


def test_cached_autotune_hands_its_arguments_and_defaults_to_triton(monkeypatch):
    calls = []
    original_init = Autotuner.__init__

    def recording_init(self, *args, **kwargs):
        calls.append((args, kwargs))
        original_init(self, *args, **kwargs)

    monkeypatch.setattr(Autotuner, "__init__", recording_init)
    configs, key, bench = kernels.candidate_configs(), ["n"], CpuBench()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # Triton 3.6 deprecates warmup and rep
        tuner = dialmemo.cached_autotune(configs, key, do_bench=bench)(kernels.add_kernel)

    ((args, keywords),) = calls
    kernel = kernels.add_kernel
    assert args == (kernel, kernel.arg_names, configs, key, None, None)
    assert args[2] is configs and args[3] is key
    assert list(keywords.items()) == [("prune_configs_by", None), ("warmup", 25), ("rep", 100), ("do_bench", bench)]
    assert type(tuner) is dialmemo.CachedAutotuner and tuner.fn is kernel


def test_each_decorator_application_builds_its_own_object():
    decorator = dialmemo.cached_autotune(kernels.candidate_configs(), ["n"], warmup=None, rep=None)
    assert decorator.__qualname__ == "cached_autotune.<locals>.decorator"
    assert dialmemo.cached_heuristics({}).__qualname__ == "cached_heuristics.<locals>.decorator"

    first, second, again = decorator(kernels.add_kernel), decorator(kernels.scale_kernel), decorator(kernels.add_kernel)
    assert len({id(first), id(second), id(again)}) == 3
    assert first.cache_key == again.cache_key == "quorvel_triton_autotune_" + kernel_key(kernels.add_kernel)
    assert second.cache_key == "quorvel_triton_autotune_" + kernel_key(kernels.scale_kernel)
    assert first.cache_key != second.cache_key


def test_cached_heuristics_stacked_under_a_tuner():
    values = {"VALUE": lambda args: args["n"] // 8}
    heuristics = dialmemo.cached_heuristics(values)(kernels.add_kernel)
    assert type(heuristics) is dialmemo.CachedHeuristics and isinstance(heuristics, Heuristics)
    assert (heuristics.fn, heuristics.values, heuristics.arg_names) == (
        kernels.add_kernel, values, kernels.add_kernel.arg_names)
    assert heuristics.cache_key == "quorvel_triton_heuristics_" + kernel_key(kernels.add_kernel)

    tuner = kernels.make_tuner(kernel=heuristics)
    assert tuner.arg_names is heuristics.arg_names
    assert tuner.cache_key == "quorvel_triton_autotune_quorvel_triton_heuristics_" + kernel_key(kernels.add_kernel)
    kernels.launch(tuner, 40, added=5)  # VALUE comes from the heuristic
    assert tuning_file(prefix="quorvel_triton_autotune_quorvel_triton_heuristics_").exists()


def test_an_interpreted_kernel_is_named_after_its_source_and_the_interpreter_setting(monkeypatch):
    kernel = kernels.add_kernel
    assert isinstance(kernel, InterpretedFunction) and not hasattr(kernel, "cache_key")
    # Another interpreted kernel of the same function shares the file.
    assert kernels.make_tuner(kernel=triton.jit(kernel.fn)).cache_key == kernels.make_tuner().cache_key
    assert kernels.make_tuner().cache_key == tuning_file().name

    monkeypatch.setenv("TRITON_INTERPRET", "0")
    assert kernels.make_tuner().cache_key != tuning_file().name


def failing_entry_name(excinfo):
    *_, last = walk_traceback(excinfo.tb)
    return last.tb_frame.f_code.co_name


@pytest.mark.parametrize("build, entry", [
    (lambda: dialmemo.cached_autotune([], ["n"])(object()), "quorvel.kernels.dialmemo.cached_autotune.decorator"),
    (lambda: dialmemo.cached_heuristics({})(object()), "quorvel.kernels.dialmemo.cached_heuristics.decorator"),
    # Triton's own heuristics carry no cache_key to name a file after.
    (lambda: kernels.make_tuner(kernel=triton.runtime.heuristics({})(kernels.add_kernel)),
     "quorvel.kernels.dialmemo.CachedAutotuner.__init__"),
    (lambda: dialmemo.cached_heuristics({})(triton.runtime.heuristics({})(kernels.add_kernel)),
     "quorvel.kernels.dialmemo.CachedHeuristics.__init__"),
], ids=["autotune without arg_names", "heuristics without arg_names", "tuner without cache_key",
        "heuristics without cache_key"])
def test_decorating_an_unsuitable_object_fails_with_the_lookup_error(build, entry):
    with pytest.raises(AttributeError) as excinfo:
        build()
    assert failing_entry_name(excinfo) == entry


@pytest.mark.parametrize("call, message", [
    (lambda: dialmemo.cached_autotune([]), "cached_autotune() takes at least 2 positional arguments (1 given)"),
    (lambda: dialmemo.cached_autotune(*range(8)), "cached_autotune() takes at most 7 positional arguments (8 given)"),
    (lambda: dialmemo.cached_heuristics(), "cached_heuristics() takes exactly 1 positional argument (0 given)"),
    (lambda: dialmemo.cached_heuristics({})(), "decorator() takes exactly 1 positional argument (0 given)"),
    (lambda: dialmemo.CachedHeuristics(kernels.add_kernel, []),
     "__init__() takes exactly 4 positional arguments (3 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message


# --- the module and its switch ----------------------------------------------


def test_switched_on_the_module_defines_the_cached_classes():
    assert [name for name in vars(dialmemo) if not name.startswith("__")] == [
        "hashlib", "json", "Path", "autotune", "Autotuner", "Config", "Heuristics", "heuristics",
        "get_cache_manager", "enabled_triton_autotune_cache", "config_to_dict", "CachedAutotuner",
        "cached_autotune", "CachedHeuristics", "cached_heuristics"]
    assert dialmemo.CachedAutotuner.__bases__ == (Autotuner,)
    assert dialmemo.CachedHeuristics.__bases__ == (Heuristics,)
    assert [name for name in vars(dialmemo.CachedAutotuner) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "run"]


SWITCHED_OFF = """
import json, os, pathlib, triton.runtime
import quorvel.kernels.utils as utils
utils.config.triton_autotune_cache = False
from quorvel.kernels import dialmemo
from tests.kernels import dialmemo_kernels as kernels
tuner = kernels.make_tuner()
kernels.launch(tuner, 8)
print(json.dumps({
    "autotune": dialmemo.cached_autotune is triton.runtime.autotune,
    "heuristics": dialmemo.cached_heuristics is triton.runtime.heuristics,
    "names": [name for name in vars(dialmemo) if not name.startswith("__")],
    "tuner": type(tuner).__name__,
    "files": [p.name for p in pathlib.Path(os.environ["TRITON_CACHE_DIR"]).rglob("quorvel_*")],
}))
"""


def test_switched_off_the_decorators_are_tritons_own():
    done = subprocess.run([sys.executable, "-c", SWITCHED_OFF], cwd=REPO, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "autotune": True,
        "heuristics": True,
        "names": ["hashlib", "json", "Path", "autotune", "Autotuner", "Config", "Heuristics", "heuristics",
                  "get_cache_manager", "enabled_triton_autotune_cache", "cached_autotune", "cached_heuristics"],
        "tuner": "Autotuner",
        "files": [],
    }


@pytest.mark.parametrize("function, signature, defaults", [
    (dialmemo.config_to_dict, "(config)", None),
    (dialmemo.cached_autotune,
     "(configs, key, prune_configs_by=None, reset_to_zero=None, restore_value=None, warmup=25, rep=100, **kwargs)",
     (None, None, None, 25, 100)),
    (dialmemo.cached_heuristics, "(values)", None),
    (dialmemo.cached_heuristics({}), "(fn)", None),
    (dialmemo.CachedAutotuner.__init__, "(self, *args, **kwargs)", None),
    (dialmemo.CachedAutotuner.run, "(self, *args, **kwargs)", None),
    (dialmemo.CachedHeuristics.__init__, "(self, fn, arg_names, values)", None),
], ids=["config_to_dict", "cached_autotune", "cached_heuristics", "heuristics decorator", "tuner init", "run",
        "heuristics init"])
def test_signatures(function, signature, defaults):
    assert str(inspect.signature(function)) == signature
    assert function.__defaults__ == defaults and function.__kwdefaults__ is None
    assert function.__module__ == "quorvel.kernels.dialmemo"


def test_classes_are_made_like_class_statements():
    for cls, methods in [(dialmemo.CachedAutotuner, ["__init__", "run"]), (dialmemo.CachedHeuristics, ["__init__"])]:
        assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("quorvel.kernels.dialmemo", cls.__name__, None)
        assert [name for name in vars(cls) if not name.startswith("__") or name == "__init__"] == methods
        assert [vars(cls)[name].__qualname__ for name in methods] == [f"{cls.__name__}.{name}" for name in methods]






FAILING_SWITCH = """
import sys, traceback
import quorvel.kernels.utils as utils
calls = []
switch = utils.enabled_triton_autotune_cache

def failing(*args):
    calls.append(args)
    raise RuntimeError("configuration unreadable")

def counting(*args):
    calls.append(args)
    return switch(*args)

utils.enabled_triton_autotune_cache = failing
try:
    import quorvel.kernels.dialmemo
except RuntimeError as error:
    entry = traceback.extract_tb(error.__traceback__)[-2]
    print(error, "|", entry.name, "|", entry.filename)
print("quorvel.kernels.dialmemo" in sys.modules)
utils.enabled_triton_autotune_cache = counting
import quorvel.kernels.dialmemo
import quorvel.kernels.dialmemo as again
print(again.enabled_triton_autotune_cache is counting, hasattr(again, "CachedAutotuner"), calls)
"""


def test_a_failing_switch_fails_the_import_and_the_next_import_runs_the_body_again():
    done = subprocess.run([sys.executable, "-c", FAILING_SWITCH], cwd=REPO, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "configuration unreadable | init quorvel.kernels.dialmemo | src/quorvel/kernels/dialmemo",
        "False",
        "True True [(), ()]",
    ]
