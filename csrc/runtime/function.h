// Function objects: a type of our own that behaves like an interpreter
// function. A function is declared once, as data (a Signature); its argument
// binding, __defaults__, __kwdefaults__, __annotations__, __code__ and every
// argument-error message come from that declaration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "runtime/module_info.h"

namespace qv {
namespace py = pybind11;

enum class ParamKind { PositionalOrKeyword, KeywordOnly, VarArgs, VarKeywords };

struct Param {
  std::string name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  py::object default_value;  // empty handle: the parameter is required
  std::string annotation;    // empty: not annotated
  // When set, the argument must be exactly of this type (or None when
  // `none_allowed`), else "Argument ... has incorrect type".
  py::object exact_type;
  bool none_allowed = false;

  Param annotated(std::string text) const;
  // Enforces an exact built-in type for the argument.
  Param typed(py::handle type, bool allow_none = false) const;
};

// Positional-or-keyword parameter, required or with a default.
Param arg(const char* name);
Param arg(const char* name, py::object default_value);
// Keyword-only parameter, required or with a default.
Param kwonly(const char* name);
Param kwonly(const char* name, py::object default_value);
Param varargs(const char* name);
Param varkwargs(const char* name);

struct Signature {
  std::string name;                // __name__ and the name in argument errors
  std::vector<Param> params;
  std::string return_annotation;   // empty: none
  int line = 1;                    // line reported in traceback entries
  std::string qualname;            // empty: same as name
  std::string traceback_name;      // empty: "<module>.<qualname>"
  std::string doc;                 // empty: no docstring
};

class Frame;
using Body = std::function<py::object(Frame&)>;
using ClassCell = std::shared_ptr<py::object>;  // filled once the class exists

struct FunctionObject;

// The arguments of a call as the caller passed them (a vectorcall's).
struct ReceivedArguments {
  PyObject* const* args;
  size_t nargs;
  PyObject* kwnames;  // null: no keywords
};

// The state of one call: the bound arguments in parameter order (a tuple for
// *args, a dict for **kwargs), plus the function's module and closure. The
// arguments live in storage of the caller (on the C stack for most calls).
class Frame {
 public:
  Frame(FunctionObject* function, py::object* values, size_t count, ReceivedArguments received);

  py::object& operator[](int index);
  py::object& operator[](const char* name);
  // The number of bound arguments.
  size_t size() const { return count_; }

  // Module-level name, looked up at each use (namespace, then builtins).
  py::object g(const char* name) const;
  // Value captured by a closure (see make_closure).
  const py::object& cell(size_t index) const;
  // `callable` called with this call's arguments in the form they were
  // received (positional ones positionally, keywords as keywords, defaults
  // left out), less the first positional one: a method's instance.
  py::object pass_on(const py::object& callable) const;
  // super() of the defining class, bound to the first argument.
  py::object super_() const;
  // The class whose method this is (what super() starts after), or a null handle.
  py::handle defining_class() const;

  const ModuleInfoPtr& module() const;
  // Creates a function object of the same module that captures `cells`
  // (a lambda or nested def made anew on each call).
  py::object make_closure(std::shared_ptr<const Signature> signature, Body body,
                          std::vector<py::object> cells) const;

 private:
  FunctionObject* function_;
  py::object* values_;
  size_t count_;
  ReceivedArguments received_;
};

// Creates a function object. `defining_class`, when given, is the class that
// super_() refers to.
py::object make_function(std::shared_ptr<const Signature> signature, Body body,
                         ModuleInfoPtr module, std::vector<py::object> cells = {},
                         ClassCell defining_class = nullptr);

bool is_function(py::handle object);

}  // namespace qv
