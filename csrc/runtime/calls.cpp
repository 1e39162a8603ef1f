#include "runtime/calls.h"

#include <cstring>
#include <functional>
#include <unordered_map>

namespace qv {

namespace {

// Names are found by the address of their text (a string literal at nearly
// every use), confirmed by the text itself, so a buffer reused for another
// name is never mistaken for the first. Every use holds the GIL.
py::handle intern_text(const char* name) {
  struct Entry {
    PyObject* string;  // kept for the process
    const char* text;  // its UTF-8 text, which lives as long as it does
  };
  static auto& by_address = *new std::unordered_map<const char*, Entry>();
  auto found = by_address.find(name);
  if (found != by_address.end() && std::strcmp(found->second.text, name) == 0) return found->second.string;
  PyObject* string = PyUnicode_InternFromString(name);
  if (!string) throw py::error_already_set();
  const char* text = PyUnicode_AsUTF8(string);
  if (!text) throw py::error_already_set();
  by_address[name] = {string, text};
  return string;
}

// Keyword-name tuples, one per sequence of interned names.
struct NamesKey {
  std::vector<PyObject*> names;
  bool operator==(const NamesKey& other) const { return names == other.names; }
};

struct NamesHash {
  size_t operator()(const NamesKey& key) const {
    size_t hash = key.names.size();
    for (PyObject* name : key.names) hash = hash * 1000003u ^ std::hash<PyObject*>()(name);
    return hash;
  }
};

PyObject* names_tuple(const std::vector<PyObject*>& names) {
  static auto& tuples = *new std::unordered_map<NamesKey, PyObject*, NamesHash>();
  thread_local NamesKey key;
  key.names = names;
  auto found = tuples.find(key);
  if (found != tuples.end()) return found->second;
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));  // kept for the process
  if (!tuple) throw py::error_already_set();
  for (size_t i = 0; i < names.size(); ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(names[i]));
  tuples.emplace(key, tuple);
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
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == key) return values_[i];
  names_.push_back(key);
  values_.emplace_back();
  return values_.back();
}

PyObject* Keywords::names() const { return names_.empty() ? nullptr : names_tuple(names_); }

py::object call(py::handle callable, const Arguments& args, const Keywords& keywords) {
  const auto& positional = args.values();
  const auto& keyword_values = keywords.values();
  std::vector<PyObject*> stack(1 + positional.size() + keyword_values.size());
  size_t slot = 1;
  for (const py::object& value : positional) stack[slot++] = value.ptr();
  for (const py::object& value : keyword_values) stack[slot++] = value.ptr();
  return detail::vectorcall(callable, stack.data(), positional.size(), keywords.names());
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
  thread_local std::vector<PyObject*> interned_names;
  interned_names.clear();
  for (size_t i = 0; i < count; ++i) interned_names.push_back(interned(names[i]).ptr());
  return names_tuple(interned_names);
}

}  // namespace detail

}  // namespace qv
