// Attribute access and calls through the interpreter's fast paths.
//
// Names are interned once per spelling, so their hash is computed once and
// the type attribute cache recognises them. Calls go through the vectorcall
// protocol: the arguments stay in a C array and the keyword names come from a
// tuple made once per set of names, so a call builds no argument tuple and no
// keyword dictionary for the garbage collector to track.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// The interned string `name`, made on first use and kept for the process.
py::handle interned(const char* name);

// `object.name`
py::object attr(py::handle object, const char* name);

// Keyword arguments gathered step by step: meta["BLOCK_SIZE"] = 512.
class Keywords {
 public:
  Keywords() = default;
  Keywords(std::initializer_list<py::arg_v> keywords);

  // The value slot of `name`, added at the end when new.
  py::object& operator[](const char* name);

  // The names as one tuple, shared by every call with the same names in the same order.
  PyObject* names() const;
  const std::vector<py::object>& values() const { return values_; }

 private:
  std::vector<PyObject*> names_;  // interned
  std::vector<py::object> values_;
};

// Positional arguments gathered step by step, for `callable(*args, **keywords)`.
class Arguments {
 public:
  Arguments() { values_.reserve(32); }
  Arguments(std::initializer_list<py::object> values) : values_(values) {}

  void append(py::object value) { values_.push_back(std::move(value)); }
  const std::vector<py::object>& values() const { return values_; }

 private:
  std::vector<py::object> values_;
};

// `callable(*args, **keywords)`
py::object call(py::handle callable, const Arguments& args, const Keywords& keywords = {});

// `callable(*args, **kwargs)` with a tuple and a dictionary (or a null handle:
// no keywords) passed on as they are, such as a function's variadic parameters.
py::object call_unpacked(py::handle callable, py::handle args, py::handle kwargs = {});
// `self.name(*args, **keywords)`, without making a bound method.
py::object call_method(py::handle self, const char* name, const Arguments& args, const Keywords& keywords = {});

namespace detail {

// Runs a vectorcall on `stack`, whose first slot is free for the callee (or
// holds `self` for a method call); keywords are the last entries.
py::object vectorcall(py::handle callable, PyObject** stack, size_t positional, PyObject* keyword_names);
py::object vectorcall_method(const char* name, PyObject** stack, size_t positional, PyObject* keyword_names);
// The shared tuple of `count` keyword names.
constexpr size_t kMaxKeywords = 32;
PyObject* keyword_names(const char* const* names, size_t count);

template <typename T>
constexpr bool is_keyword = std::is_same_v<std::decay_t<T>, py::arg_v>;

// Gathered arguments take the call(callable, args, keywords) form.
template <typename... Args>
constexpr bool any_gathered = (false || ... || (std::is_same_v<std::decay_t<Args>, Arguments> ||
                                                 std::is_same_v<std::decay_t<Args>, Keywords>));

// Keywords follow the positional arguments, as in a call expression.
template <typename... Args>
constexpr bool keywords_last() {
  bool seen_keyword = false, ordered = true;
  ((ordered = ordered && (is_keyword<Args> || !seen_keyword), seen_keyword = seen_keyword || is_keyword<Args>),
   ...);
  return ordered;
}

template <typename T>
py::object value_of(T&& value) {
  if constexpr (is_keyword<T>)
    return value.value;
  else
    return py::reinterpret_steal<py::object>(
        py::detail::make_caster<T>::cast(std::forward<T>(value), py::return_value_policy::automatic_reference, {}));
}

// The stack of a call: a free slot, the values, and the keyword names.
template <typename... Args>
struct CallStack {
  static constexpr size_t count = sizeof...(Args);
  static constexpr size_t keyword_count = (0 + ... + (is_keyword<Args> ? 1 : 0));
  static_assert(keywords_last<Args...>(), "keyword arguments must follow the positional ones");
  static_assert(keyword_count <= kMaxKeywords, "too many keyword arguments");

  explicit CallStack(py::handle first, Args&&... args) : values{value_of(std::forward<Args>(args))...} {
    size_t keyword = 0;
    ((is_keyword<Args> ? void(names[keyword++] = name_of(args)) : void()), ...);
    stack[0] = first.ptr();
    for (size_t i = 0; i < count; ++i) {
      if (!values[i]) throw py::error_already_set();
      stack[i + 1] = values[i].ptr();
    }
  }

  PyObject* keyword_names() const {
    return keyword_count ? detail::keyword_names(names.data(), keyword_count) : nullptr;
  }

  template <typename T>
  static const char* name_of(const T& value) {
    if constexpr (is_keyword<T>) return value.name;
    else return nullptr;
  }

  std::array<py::object, count> values;
  std::array<const char*, keyword_count + 1> names{};
  std::array<PyObject*, count + 1> stack{};
};

}  // namespace detail

// `callable(args...)`; keywords are given as "name"_a = value after the positional arguments.
template <typename... Args, typename = std::enable_if_t<!detail::any_gathered<Args...>>>
py::object call(py::handle callable, Args&&... args) {
  detail::CallStack<Args...> call_stack(py::handle(), std::forward<Args>(args)...);
  constexpr size_t positional = sizeof...(Args) - detail::CallStack<Args...>::keyword_count;
  return detail::vectorcall(callable, call_stack.stack.data(), positional, call_stack.keyword_names());
}

// `self.name(args...)`, without making a bound method.
template <typename... Args, typename = std::enable_if_t<!detail::any_gathered<Args...>>>
py::object call_method(py::handle self, const char* name, Args&&... args) {
  detail::CallStack<Args...> call_stack(self, std::forward<Args>(args)...);
  constexpr size_t positional = sizeof...(Args) - detail::CallStack<Args...>::keyword_count;
  return detail::vectorcall_method(name, call_stack.stack.data(), positional, call_stack.keyword_names());
}

}  // namespace qv
