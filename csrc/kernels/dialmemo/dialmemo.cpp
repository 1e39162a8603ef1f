// Module body of quorvel.kernels.dialmemo: Triton's autotune and heuristics
// decorators, with the tuning results kept in one JSON file per kernel in
// Triton's cache, so that a later process starts with them. The file
// operations (bounded reads of regular files only, a locked replacement) are
// in cache_files.cpp.
//
// The body reads the cache switch once. Switched off, the decorator names are
// Triton's own; switched on, the module defines, in this order, config_to_dict,
// CachedAutotuner, cached_autotune, CachedHeuristics and cached_heuristics.
#include "kernels/dialmemo/cache_files.h"
#include "runtime/runtime.h"

namespace qv::dialmemo {
namespace {

constexpr const char* kAutotunePrefix = "quorvel_triton_autotune_";
constexpr const char* kHeuristicsPrefix = "quorvel_triton_heuristics_";
// Hashed into the name of the one cache directory that holds every kernel's file.
constexpr const char* kDirectoryKeySource = "quorvel_triton_autotune";

// ---------------------------------------------------------------------------
// config_to_dict

py::object config_to_dict(Frame& f) {
  py::object config = f["config"];
  py::dict record;
  record["kwargs"] = config.attr("kwargs");
  record["num_warps"] = config.attr("num_warps");
  record["num_ctas"] = config.attr("num_ctas");
  record["num_stages"] = config.attr("num_stages");
  // Any failure of this lookup counts as absence (PyObject_HasAttr discards it).
  if (py::hasattr(config, "maxnreg")) record["maxnreg"] = config.attr("maxnreg");
  return record;
}

// ---------------------------------------------------------------------------
// CachedAutotuner: warnings

// A tuning-cache file the tuner cannot use never fails the construction or the
// launch: the tuner warns, saying what it does instead, and goes on.
void warn_tuning_cache(py::handle self, const char* failure, const py::error_already_set& error,
                       const char* outcome) {
  py::str message = py::str("Could not {} the tuning-cache file '{}' ({}: {}); {}")
                        .format(failure, self.attr("cache_key"), py::type::handle_of(error.value()).attr("__name__"),
                                error.value(), outcome);
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.cast<std::string>().c_str(), 1) < 0)
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// The key of the wrapped function

// The key text of the function that a tuner or a heuristics object wraps: its
// own cache_key. An interpreted Triton kernel (TRITON_INTERPRET=1) carries
// none; its key is made of its source and the interpreter setting, so that the
// CPU timings in its file never serve the compiled kernel.
py::object wrapped_cache_key(const Frame& f, py::handle fn) {
  if (!py::isinstance(fn, import_from("triton.runtime.interpreter", "InterpretedFunction")))
    return fn.attr("cache_key");
  py::object interpret = import_from("triton", "knobs").attr("runtime").attr("interpret");
  py::object source = import_from("inspect", "getsource")(fn.attr("fn"));
  py::object identity = py::str("interpret={}\n{}").format(interpret, source).attr("encode")();
  return f.g("hashlib").attr("sha256")(identity).attr("hexdigest")();
}

// ---------------------------------------------------------------------------
// CachedAutotuner: reading the file

// The decoded file at `path`: a dictionary, or an empty handle when there is
// no file or it is not a JSON object. A file that cannot be read (not a
// regular file, too large, no permission) or decoded (not UTF-8, not JSON,
// nested too deeply) is handed to `report` with the error, and counts as absent.
template <typename Report>
py::object load_tuning_file(const Frame& f, py::handle path, Report report) {
  py::object stored;
  try {
    const std::optional<std::string> contents = read_tuning_file_bytes(fs_path(path));
    if (!contents) return {};
    PyObject* text = PyUnicode_DecodeUTF8(contents->data(), static_cast<Py_ssize_t>(contents->size()), "strict");
    if (!text) throw py::error_already_set();
    stored = f.g("json").attr("loads")(py::reinterpret_steal<py::str>(text));
  } catch (py::error_already_set& error) {
    // OSError; JSONDecodeError and UnicodeDecodeError; RecursionError from the decoder.
    if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError) && !error.matches(PyExc_RecursionError))
      throw;
    report(error);
    return {};
  }
  if (!PyDict_Check(stored.ptr())) return {};
  return stored;
}

// The tuning key that a key text stands for, or an empty handle when the text
// does not decode (not JSON, nested too deeply) to a sequence of hashable
// values; such an entry is tuned again.
py::object decode_key(const Frame& f, py::handle key_text) {
  try {
    py::tuple key(f.g("json").attr("loads")(key_text));
    py::hash(key);
    return key;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) && !error.matches(PyExc_RecursionError))
      throw;
    return {};
  }
}

// The entries of a decoded file that this tuner can use, in file order, each
// mapped to the tuner's own Config object: none unless the file was written for
// the same candidate list.
py::dict usable_entries(const Frame& f, py::handle self, py::handle stored) {
  py::dict entries;
  if (!stored) return entries;
  py::object configs_data = self.attr("configs_data");
  if (!eq(stored.attr("pop")("configs_data", py::none()), configs_data)) return entries;
  py::object configs = self.attr("configs");
  for (auto [key_text, record] : py::reinterpret_borrow<py::dict>(stored)) {
    // A pruning hook may have chosen a Config that is not a candidate; that
    // key is tuned again rather than failing every later construction.
    if (!configs_data.contains(record)) continue;
    py::object index = configs_data.attr("index")(record);
    py::object config = configs[index];
    QV_ASSERT(eq(record, f.g("config_to_dict")(config)));
    py::object key = decode_key(f, key_text);
    if (key) entries[key] = config;
  }
  return entries;
}

// Puts the recorded configurations into `cache`.
void preload(const Frame& f, py::handle self) {
  py::object path = self.attr("_tuning_file");
  if (path.is_none()) return;
  py::object stored = load_tuning_file(f, path, [&](const py::error_already_set& error) {
    warn_tuning_cache(self, "read", error, "tuning again");
  });
  self.attr("cache").attr("update")(usable_entries(f, self, stored));
}

// Triton's cache manager for the folder of every tuner's file, or None when
// that folder cannot be made (a read-only cache root, say): the tuner then
// keeps its results in memory.
py::object open_cache_manager(const Frame& f, py::handle self) {
  py::object directory_key = f.g("hashlib").attr("sha256")(py::bytes(kDirectoryKeySource)).attr("hexdigest")();
  try {
    return f.g("get_cache_manager")(directory_key);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    warn_tuning_cache(self, "make the folder of", error, "tuning results stay in memory");
    return py::none();
  }
}

// The path of the tuner's file in the cache manager's folder, or None while
// the tuner keeps its results in memory only. A configured manager with no
// local folder (a remote cache) cannot hold the merged, locked file.
py::object tuning_file_path(const Frame& f, py::handle self) {
  py::object cache_mgr = self.attr("cache_mgr");
  if (cache_mgr.is_none()) return py::none();
  try {
    return truediv(f.g("Path")(cache_mgr.attr("cache_dir")), self.attr("cache_key"));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError)) throw;
    warn_tuning_cache(self, "find the folder of", error, "tuning results stay in memory");
    return py::none();
  }
}

py::object autotuner_init(Frame& f) {
  py::object self = f["self"];
  call_unpacked(attr(f.super_(), "__init__"), f["args"], f["kwargs"]);

  py::list configs_data;
  py::object to_record = f.g("config_to_dict");
  for (py::handle config : self.attr("configs")) configs_data.append(to_record(config));
  self.attr("configs_data") = configs_data;
  self.attr("cache_key") = add(py::str(kAutotunePrefix), wrapped_cache_key(f, self.attr("fn")));
  self.attr("cache_mgr") = open_cache_manager(f, self);
  self.attr("_tuning_file") = tuning_file_path(f, self);

  preload(f, self);
  self.attr("_cache_size") = py::len(self.attr("cache"));
  return py::none();
}

// ---------------------------------------------------------------------------
// CachedAutotuner: writing the file

// The whole file: the candidate records, then one member per entry.
std::string encode_tuning_file(const Frame& f, py::handle self, const py::dict& entries) {
  py::object dumps = f.g("json").attr("dumps");
  py::object to_record = f.g("config_to_dict");
  py::dict contents;
  contents["configs_data"] = self.attr("configs_data");
  for (auto [key, config] : entries) contents[dumps(key)] = to_record(config);
  return dumps(contents).cast<std::string>();
}

// Several tuners of one kernel, in this process or others, share the file.
// Under the lock beside it, the entries written since this tuner read it are
// merged with this tuner's cache, whose results win for its own keys, and the
// file is replaced whole. A file that cannot be used is replaced without a
// warning, as a damaged file is at any write.
void merge_into_tuning_file(const Frame& f, py::handle self, py::handle path) {
  const std::string file = fs_path(path);
  const FileLock lock(file + ".lock");
  py::dict entries = usable_entries(f, self, load_tuning_file(f, path, [](const py::error_already_set&) {}));
  entries.attr("update")(self.attr("cache"));
  replace_file(file, encode_tuning_file(f, self, entries));
}

// A failed write never fails the launch whose result the caller is waiting
// for. What made it fail (a read-only folder, a full disk) would most likely
// fail every later write too, so the tuner warns once and writes no more.
void stop_writing(py::handle self, const py::error_already_set& error) {
  self.attr("_tuning_file") = py::none();
  warn_tuning_cache(self, "write", error, "tuning results stay in memory");
}

void write_tuning_file(const Frame& f, py::handle self) {
  py::object path = self.attr("_tuning_file");
  if (!path.is_none()) {
    try {
      merge_into_tuning_file(f, self, path);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      stop_writing(self, error);
    }
  }
  self.attr("_cache_size") = py::len(self.attr("cache"));
}

py::object autotuner_run(Frame& f) {
  const py::object& self = f["self"];
  py::object result = call_unpacked(attr(f.super_(), "run"), f["args"], f["kwargs"]);
  const py::object cache_size = attr(self, "_cache_size");
  if (lt(cache_size, py::int_(py::len(attr(self, "cache"))))) write_tuning_file(f, self);
  return result;
}

// ---------------------------------------------------------------------------
// cached_autotune

// The values that cached_autotune's decorator captures, in parameter order.
enum AutotuneCell { kConfigs, kKey, kPruneConfigsBy, kResetToZero, kRestoreValue, kWarmup, kRep, kFurtherKeywords };

const auto kAutotuneDecorator = std::make_shared<const Signature>(
    Signature{"decorator", {arg("fn")}, "", 91, "cached_autotune.<locals>.decorator",
              "quorvel.kernels.dialmemo.cached_autotune.decorator"});

py::object autotune_decorator(Frame& f) {
  py::object cached_autotuner = f.g("CachedAutotuner");
  py::object fn = f["fn"];
  py::object arg_names = fn.attr("arg_names");
  return cached_autotuner(fn, arg_names, f.cell(kConfigs), f.cell(kKey), f.cell(kResetToZero),
                          f.cell(kRestoreValue), "prune_configs_by"_a = f.cell(kPruneConfigsBy),
                          "warmup"_a = f.cell(kWarmup), "rep"_a = f.cell(kRep), **f.cell(kFurtherKeywords));
}

py::object cached_autotune(Frame& f) {
  return f.make_closure(kAutotuneDecorator, autotune_decorator,
                        {f["configs"], f["key"], f["prune_configs_by"], f["reset_to_zero"], f["restore_value"],
                         f["warmup"], f["rep"], f["kwargs"]});
}

// ---------------------------------------------------------------------------
// CachedHeuristics and cached_heuristics

py::object heuristics_init(Frame& f) {
  py::object self = f["self"];
  call_method(f.super_(), "__init__", f["fn"], f["arg_names"], f["values"]);
  self.attr("cache_key") = add(py::str(kHeuristicsPrefix), wrapped_cache_key(f, self.attr("fn")));
  return py::none();
}

const auto kHeuristicsDecorator = std::make_shared<const Signature>(
    Signature{"decorator", {arg("fn")}, "", 115, "cached_heuristics.<locals>.decorator",
              "quorvel.kernels.dialmemo.cached_heuristics.decorator"});

py::object heuristics_decorator(Frame& f) {
  py::object cached_heuristics = f.g("CachedHeuristics");
  py::object fn = f["fn"];
  py::object arg_names = fn.attr("arg_names");
  return cached_heuristics(fn, arg_names, f.cell(0));
}

py::object cached_heuristics(Frame& f) {
  return f.make_closure(kHeuristicsDecorator, heuristics_decorator, {f["values"]});
}

// ---------------------------------------------------------------------------
// The definitions made when the cache is switched on

void define_cached_autotuner(Module& m) {
  const py::object none = py::none();
  m.bind("config_to_dict", m.def({"config_to_dict", {arg("config")}, "", 20}, config_to_dict));

  ClassBuilder autotuner = m.class_("CachedAutotuner", py::make_tuple(m.g("Autotuner")));
  autotuner.method({"__init__", {arg("self"), varargs("args"), varkwargs("kwargs")}, "", 40}, autotuner_init);
  autotuner.method({"run", {arg("self"), varargs("args"), varkwargs("kwargs")}, "", 70}, autotuner_run);
  m.bind("CachedAutotuner", autotuner.create());

  m.bind("cached_autotune",
         m.def({"cached_autotune",
                {arg("configs"), arg("key"), arg("prune_configs_by", none), arg("reset_to_zero", none),
                 arg("restore_value", none), arg("warmup", py::int_(25)), arg("rep", py::int_(100)),
                 varkwargs("kwargs")},
                "", 88},
               cached_autotune));

  ClassBuilder heuristics = m.class_("CachedHeuristics", py::make_tuple(m.g("Heuristics")));
  heuristics.method({"__init__", {arg("self"), arg("fn"), arg("arg_names"), arg("values")}, "", 104},
                    heuristics_init);
  m.bind("CachedHeuristics", heuristics.create());

  m.bind("cached_heuristics", m.def({"cached_heuristics", {arg("values")}, "", 113}, cached_heuristics));
}

}  // namespace
}  // namespace qv::dialmemo

QV_MODULE(dialmemo, "quorvel.kernels.dialmemo", "src/quorvel/kernels/dialmemo") {
  using namespace qv;
  m.import_("hashlib");
  m.import_("json");
  m.from_import("pathlib", {"Path"});
  m.from_import("triton.runtime", {"autotune", "Autotuner", "Config", "Heuristics", "heuristics"});
  m.from_import("triton.runtime.cache", {"get_cache_manager"});
  m.from_import("utils", {"enabled_triton_autotune_cache"}, 1);

  // Read once: a changed configuration takes effect in a process that imports afresh.
  if (truthy(m.g("enabled_triton_autotune_cache")())) {
    dialmemo::define_cached_autotuner(m);
  } else {
    m.bind("cached_autotune", m.g("autotune"));
    m.bind("cached_heuristics", m.g("heuristics"));
  }
}
