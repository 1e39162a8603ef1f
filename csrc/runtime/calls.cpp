#include "runtime/calls.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace qv {

namespace {

// Names are found by the address of their text (a string literal at nearly
// every use) in a small open-addressed table, confirmed by the text itself, so
// a buffer reused for another name is never mistaken for the first. A few
// probes from a well-mixed hash keep two literals from evicting each other on
// every call. Every use holds the GIL.
// Names are a few characters: compared inline, without a library call.
bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

py::handle intern_text(const char* name) {
  struct Entry {
    const char* address = nullptr;
    const char* text = nullptr;  // the string's UTF-8 text, which lives as long as it does
    PyObject* string = nullptr;  // kept for the process
  };
  constexpr size_t kBits = 12, kSize = size_t{1} << kBits, kProbes = 8;
  static Entry table[kSize];
  const size_t home = static_cast<size_t>((reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  Entry* slot = &table[home];
  for (size_t probe = 0; probe < kProbes; ++probe) {
    Entry& entry = table[(home + probe) % kSize];
    if (entry.address == name) {
      if (same_text(entry.text, name)) return entry.string;
      slot = &entry;  // the buffer now holds another name
      break;
    }
    if (!entry.address) {
      slot = &entry;
      break;
    }
  }
  PyObject* string = PyUnicode_InternFromString(name);
  if (!string) throw py::error_already_set();
  const char* text = PyUnicode_AsUTF8(string);
  if (!text) throw py::error_already_set();
  *slot = {name, text, string};
  return string;
}

// Keyword-name tuples, one per sequence of interned names, found by the
// names' addresses.
PyObject* names_tuple(PyObject* const* names, size_t count) {
  struct Entry {
    std::vector<PyObject*> names;
    PyObject* tuple;  // kept for the process
  };
  static auto& by_hash = *new std::unordered_multimap<size_t, Entry>();
  size_t hash = count;
  for (size_t i = 0; i < count; ++i) hash = hash * 1000003u ^ std::hash<PyObject*>()(names[i]);
  auto [first, last] = by_hash.equal_range(hash);
  for (auto it = first; it != last; ++it)
    if (std::equal(it->second.names.begin(), it->second.names.end(), names, names + count)) return it->second.tuple;
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
  if (!tuple) throw py::error_already_set();
  for (size_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(names[i]));
  by_hash.emplace(hash, Entry{{names, names + count}, tuple});
  return tuple;
}

py::object steal_result(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::handle interned(const char* name) { return intern_text(name); }

py::object attr(py::handle object, const char* name) {
  return steal_result(PyObject_GetAttr(object.ptr(), interned(name).ptr()));
}

Keywords::Keywords(std::initializer_list<py::arg_v> keywords) {
  for (const py::arg_v& keyword : keywords) (*this)[keyword.name] = keyword.value;
}

py::object& Keywords::operator[](const char* name) {
  PyObject* key = interned(name).ptr();
  if (names_.empty()) {
    names_.reserve(8);
    values_.reserve(8);
  }
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == key) return values_[i];
  names_.push_back(key);
  values_.emplace_back();
  return values_.back();
}

PyObject* Keywords::names() const { return names_.empty() ? nullptr : names_tuple(names_.data(), names_.size()); }

namespace {

// Runs `run(stack)` on a vectorcall stack of the gathered arguments whose slot 0
// holds `first` (free for the callee, or `self`).
template <typename Run>
py::object with_stack(py::handle first, const Arguments& args, const Keywords& keywords, Run run) {
  const auto& positional = args.values();
  const auto& keyword_values = keywords.values();
  // A launch's arguments fit the fixed stack.
  const size_t size = 1 + positional.size() + keyword_values.size();
  std::array<PyObject*, 64> fixed_stack;
  std::vector<PyObject*> large_stack(size > fixed_stack.size() ? size : 0);
  PyObject** stack = large_stack.empty() ? fixed_stack.data() : large_stack.data();
  size_t slot = 0;
  stack[slot++] = first.ptr();
  for (const py::object& value : positional) stack[slot++] = value.ptr();
  for (const py::object& value : keyword_values) stack[slot++] = value.ptr();
  return run(stack);
}

}  // namespace

py::object call(py::handle callable, const Arguments& args, const Keywords& keywords) {
  return with_stack(py::handle(), args, keywords, [&](PyObject** stack) {
    return detail::vectorcall(callable, stack, args.values().size(), keywords.names());
  });
}

py::object call_unpacked(py::handle callable, py::handle args, py::handle kwargs) {
  PyObject* result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object call_method(py::handle self, const char* name, const Arguments& args, const Keywords& keywords) {
  return with_stack(self, args, keywords, [&](PyObject** stack) {
    return detail::vectorcall_method(name, stack, args.values().size(), keywords.names());
  });
}

namespace detail {

py::object vectorcall(py::handle callable, PyObject** stack, size_t positional, PyObject* keyword_names) {
  return steal_result(
      PyObject_Vectorcall(callable.ptr(), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
}

py::object vectorcall_method(const char* name, PyObject** stack, size_t positional, PyObject* keyword_names) {
  return steal_result(PyObject_VectorcallMethod(interned(name).ptr(), stack,
                                                (positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
}

PyObject* keyword_names(const char* const* names, size_t count) {
  std::array<PyObject*, kMaxKeywords> interned_names;
  for (size_t i = 0; i < count; ++i) interned_names[i] = interned(names[i]).ptr();
  return names_tuple(interned_names.data(), count);
}

}  // namespace detail

}  // namespace qv
