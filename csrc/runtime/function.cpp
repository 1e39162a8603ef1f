/*
 * Implements a native callable type that behaves like an interpreter function. Each Signature is
 * compiled once into a Prototype holding the interned parameter names, the positional layout, and
 * the defaults and annotations. Each function object owns a FunctionData with its body, cells,
 * per-object names and a defining-class cell. The vectorcall entry binds arguments by the
 * interpreter's rules into an array in parameter order, wraps it in a Frame, and runs the body;
 * any exception from binding or from the body becomes the error indicator and gets a traceback
 * entry. Getters for __name__, __code__, __defaults__ and the others let introspection and
 * inspect.signature read these objects.
 */
#include "runtime/function.h"

#include <structmember.h>

#include <array>
#include <map>
#include <stdexcept>
#include <utility>

#include "runtime/calls.h"
#include "runtime/errors.h"
#include "runtime/traceback.h"

namespace qv {

// ---------------------------------------------------------------------------
// Parameter declarations

Param Param::annotated(std::string text) const {
  // Returns a changed copy and leaves the receiver as it was, so declarations can be chained, e.g.
  // arg("x").annotated("int").
  Param copy = *this;
  copy.annotation = std::move(text);
  return copy;
}

// The check made at binding compares the exact type, so a subclass instance is rejected.
// allow_none lets None through as well.
Param Param::typed(py::handle type, bool allow_none) const {
  Param copy = *this;
  copy.exact_type = py::reinterpret_borrow<py::object>(type);
  copy.none_allowed = allow_none;
  return copy;
}

// An empty default object means the parameter has no default, which is different from a default of
// None.
static Param make_param(const char* name, ParamKind kind, py::object default_value = {}) {
  Param param;
  param.name = name;
  param.kind = kind;
  param.default_value = std::move(default_value);
  return param;
}

Param arg(const char* name) { return make_param(name, ParamKind::PositionalOrKeyword); }
Param arg(const char* name, py::object value) {
  return make_param(name, ParamKind::PositionalOrKeyword, std::move(value));
}
Param kwonly(const char* name) { return make_param(name, ParamKind::KeywordOnly); }
Param kwonly(const char* name, py::object value) {
  return make_param(name, ParamKind::KeywordOnly, std::move(value));
}
Param varargs(const char* name) { return make_param(name, ParamKind::VarArgs); }
Param varkwargs(const char* name) { return make_param(name, ParamKind::VarKeywords); }

// ---------------------------------------------------------------------------
// The function object

namespace {

// What every function object made from one signature in one module shares:
// the declaration and what is computed from it once.
struct Prototype {
  std::shared_ptr<const Signature> signature;
  ModuleInfoPtr module;

  // These are the values each function object starts with; its own copies can be replaced later
  // through the setters.
  py::object name, qualname, module_name, doc;
  py::object defaults, kwdefaults, annotations;
  std::string traceback_name;
  // Interning lets Frame::operator[] and find_param match a name by pointer identity. Index i here
  // corresponds to params[i] and to values[i] during binding.
  std::vector<py::object> param_names;  // interned, in parameter order

  // Parameter layout.
  size_t positional = 0;           // positional-or-keyword parameters
  // This is the position just after the last positional-or-keyword parameter that has no default.
  // For (a, b, c=1) it is 2.
  size_t required_positional = 0;  // those without a default
  // Each of these is -1 when the signature has no *args or no **kwargs respectively.
  int varargs_index = -1, varkwargs_index = -1;
};

using PrototypePtr = std::shared_ptr<const Prototype>;

// Everything a function object owns besides its instance dictionary.
struct FunctionData {
  PrototypePtr prototype;
  Body body;
  std::vector<py::object> cells;
  // This cell is shared with the ClassBuilder that made the function. It stays empty until that
  // builder's create() runs, and functions made as closures get none.
  ClassCell defining_class;

  // Settable per function object; start as the prototype's.
  py::object name, qualname, module_name, doc;
  // Copied from the prototype for each function object; there is no setter, so it only ever
  // reflects the declaration.
  py::object kwdefaults;
  py::object annotations, code;  // made on first access
};

}  // namespace

// tp_vectorcall_offset points at the vectorcall slot, so the interpreter calls function_vectorcall
// directly. dict and weakrefs back the instance dictionary and weak references. data is owned by
// the object and deleted in function_dealloc.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  FunctionData* data;
};

namespace {

// The cast assumes `self` is an object of function_type().
FunctionData& data_of(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->data; }

const char* name_of(const Prototype& data) { return data.signature->name.c_str(); }

// "f() takes exactly 2 positional arguments (1 given)"
[[noreturn]] void raise_positional_count(const Prototype& data, Py_ssize_t given) {
  // Worked cases: for f(a, b) called with one argument the message reads "exactly 2 positional
  // arguments (1 given)". For f(a, b=1) called with three it reads "at most 2 (3 given)". For f(a,
  // b, c=1) with b missing it reads "at least 2 (1 given)".
  const bool exact = data.varargs_index < 0 && data.required_positional == data.positional;
  Py_ssize_t expected;
  const char* more_or_less;
  if (given < static_cast<Py_ssize_t>(data.required_positional)) {
    expected = data.required_positional;
    more_or_less = "at least";
  } else {
    expected = data.positional;
    more_or_less = "at most";
  }
  if (exact) more_or_less = "exactly";
  raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
        name_of(data), more_or_less, expected, expected == 1 ? "" : "s", given);
}

// Only these kinds can be matched by a keyword argument; the names of *args and **kwargs never
// match.
bool is_named(const Param& param) {
  return param.kind == ParamKind::PositionalOrKeyword || param.kind == ParamKind::KeywordOnly;
}

// A parameter with no exact_type accepts anything. Otherwise only the exact type passes, plus None
// when none_allowed is set.
void check_argument_type(const Param& param, const py::object& value) {
  if (!param.exact_type) return;
  if (param.none_allowed && value.is_none()) return;
  if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(param.exact_type.ptr())) return;
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
        param.name.c_str(), reinterpret_cast<PyTypeObject*>(param.exact_type.ptr())->tp_name,
        Py_TYPE(value.ptr())->tp_name);
}

// Keywords written in a call are interned names, found by identity; any other
// string is compared by value.
int find_param(const Prototype& data, PyObject* keyword) {
  // The identity pass is cheap and handles keywords written in source. The value pass handles
  // strings built at run time, such as keys unpacked from a dict.
  const auto& params = data.signature->params;
  for (size_t i = 0; i < params.size(); ++i)
    if (data.param_names[i].ptr() == keyword && is_named(params[i])) return static_cast<int>(i);
  for (size_t i = 0; i < params.size(); ++i) {
    if (!is_named(params[i])) continue;
    if (PyUnicode_Compare(keyword, data.param_names[i].ptr()) == 0) return static_cast<int>(i);
    // PyUnicode_Compare also returns -1 for "less than", so only a set error indicator
    // distinguishes a failure from a mismatch.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return -1;
}

// Binds a vectorcall's arguments to the parameters, in parameter order, into
// `values` (one empty slot per parameter).
void bind_arguments(const Prototype& data, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    py::object* values) {
  const auto& params = data.signature->params;
  const Py_ssize_t positional = data.positional;

  // Too many positional arguments with no *args fails before anything is bound.
  if (nargs > positional && data.varargs_index < 0) raise_positional_count(data, nargs);
  for (Py_ssize_t i = 0; i < std::min(nargs, positional); ++i)
    values[i] = py::reinterpret_borrow<py::object>(args[i]);
  if (data.varargs_index >= 0) {
    // std::max keeps the tuple size at zero when fewer positional arguments arrived than there are
    // positional parameters.
    py::tuple extra(std::max<Py_ssize_t>(nargs - positional, 0));
    for (Py_ssize_t i = positional; i < nargs; ++i)
      PyTuple_SET_ITEM(extra.ptr(), i - positional, py::handle(args[i]).inc_ref().ptr());
    values[data.varargs_index] = std::move(extra);
  }
  // Made only for a function that takes **kwargs.
  py::object extra_keywords;
  if (data.varkwargs_index >= 0) extra_keywords = py::dict();

  // Keyword errors are reported after missing positional arguments.
  PyObject* unexpected = nullptr;
  PyObject* repeated = nullptr;
  const Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkeywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    // In a vectorcall, keyword values follow the nargs positional values in the same array.
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(keyword)) raise(PyExc_TypeError, "%s() keywords must be strings", name_of(data));
    const int index = find_param(data, keyword);
    // An unknown keyword goes into the **kwargs dict when the function has one; otherwise it is an
    // error.
    if (index < 0 && data.varkwargs_index >= 0) {
      if (PyDict_SetItem(extra_keywords.ptr(), keyword, value) < 0) throw py::error_already_set();
    } else if (index < 0) {
      // Only the first bad keyword is remembered, whether it was unexpected or repeated, and the
      // rest are ignored.
      if (!unexpected && !repeated) unexpected = keyword;
    } else if (values[index]) {
      if (!unexpected && !repeated) repeated = keyword;
    } else {
      values[index] = py::reinterpret_borrow<py::object>(value);
    }
  }
  if (data.varkwargs_index >= 0) values[data.varkwargs_index] = std::move(extra_keywords);

  // The missing argument is reported with `given` set to its index. That is the count of slots
  // before it, matching the interpreter's message.
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& param = params[i];
    if (!values[i] && !param.default_value && param.kind == ParamKind::PositionalOrKeyword)
      raise_positional_count(data, static_cast<Py_ssize_t>(i));
  }
  if (unexpected)
    raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_of(data), unexpected);
  if (repeated)
    raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_of(data), repeated);
  // Defaults are filled only after all keyword errors have been checked. The default object itself
  // is stored, so a mutable default is shared by every call, as in the interpreter.
  for (size_t i = 0; i < params.size(); ++i) {
    if (values[i]) continue;
    const Param& param = params[i];
    if (param.default_value)
      values[i] = param.default_value;
    else if (param.kind == ParamKind::KeywordOnly)
      raise(PyExc_TypeError, "%s() needs keyword-only argument %s", name_of(data), param.name.c_str());
  }
  // This runs after defaults are filled, so a default value must also pass the type check.
  for (size_t i = 0; i < params.size(); ++i) check_argument_type(params[i], values[i]);
}

// Counts a call against the interpreter's recursion limit, as a call of an
// interpreter function does, so that a call cycle through function objects
// raises RecursionError instead of overflowing the C stack.
class RecursionGuard {
 public:
  // Py_EnterRecursiveCall returns nonzero with RecursionError set once the depth limit is reached.
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Arguments of a call are held on the C stack up to this many parameters.
constexpr size_t kInlineParams = 16;

// Binds the arguments and runs the body. The traceback entry is made only
// when an exception leaves the function.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionData& data = data_of(self);
  const Prototype& prototype = *data.prototype;
  try {
    RecursionGuard guard;
    const size_t count = prototype.signature->params.size();
    // Up to kInlineParams slots live on the C stack; a longer signature uses the heap vector
    // instead. Both start as empty objects, which binding reads as "not given".
    std::array<py::object, kInlineParams> inline_values;
    std::vector<py::object> heap_values(count > kInlineParams ? count : 0);
    py::object* values = heap_values.empty() ? inline_values.data() : heap_values.data();
    // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag from nargsf.
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    bind_arguments(prototype, args, nargs, kwnames, values);
    // The raw received arguments are kept alongside the bound ones so that Frame::pass_on can
    // forward them unchanged.
    Frame frame(reinterpret_cast<FunctionObject*>(self), values, count, {args, nargs, kwnames});
    // release() hands the body's reference to the caller, as the vectorcall protocol requires a
    // new reference.
    return data.body(frame).release().ptr();
  } catch (...) {
    // Errors from binding and from the body both land here, so a wrong call also gets a traceback
    // entry naming this function.
    set_error_from_current_exception();
  }
  add_traceback(prototype.traceback_name.c_str(), prototype.module->file.c_str(), prototype.signature->line,
                prototype.module->globals);
  return nullptr;
}

// Binding as a method: f.__get__(obj) is a bound method, f.__get__(None) is f.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
  // A function reached through a class, or with obj None, stays unbound; an instance gives a bound
  // method.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// A code object carrying the argument counts and names, so that
// inspect.signature() reads the parameters.
py::object build_code(const FunctionData& data) {
  // Names are grouped as the code object expects: positional-or-keyword first, then keyword-only,
  // then *args, then **kwargs. For (a, *rest, k) this gives [a, k, rest], argcount 1, kwonlycount
  // 1, and CO_VARARGS set.
  const auto& signature = *data.prototype->signature;
  py::list names;
  int argcount = 0, kwonlycount = 0, flags = CO_OPTIMIZED | CO_NEWLOCALS;
  for (ParamKind kind : {ParamKind::PositionalOrKeyword, ParamKind::KeywordOnly, ParamKind::VarArgs,
                         ParamKind::VarKeywords}) {
    for (const Param& param : signature.params) {
      if (param.kind != kind) continue;
      names.append(py::str(param.name));
      if (kind == ParamKind::PositionalOrKeyword) ++argcount;
      if (kind == ParamKind::KeywordOnly) ++kwonlycount;
      if (kind == ParamKind::VarArgs) flags |= CO_VARARGS;
      if (kind == ParamKind::VarKeywords) flags |= CO_VARKEYWORDS;
    }
  }
  // PyCode_NewEmpty supplies the file, name and line; replace() then sets the counts, names and
  // flags that inspect.signature reads.
  PyCodeObject* empty = PyCode_NewEmpty(data.prototype->module->file.c_str(), signature.name.c_str(), signature.line);
  if (!empty) throw py::error_already_set();
  auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
  return code.attr("replace")(py::arg("co_argcount") = argcount, py::arg("co_posonlyargcount") = 0,
                              py::arg("co_kwonlyargcount") = kwonlycount,
                              py::arg("co_nlocals") = py::len(names), py::arg("co_varnames") = py::tuple(names),
                              py::arg("co_flags") = flags, py::arg("co_qualname") = data.qualname);
}

py::object copy_dict(const py::object& dict) {
  PyObject* copy = PyDict_Copy(dict.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

template <typename Getter>
PyObject* guarded_get(Getter getter) {
  try {
    return getter().release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* get_code(PyObject* self, void*) {
  return guarded_get([&] {
    FunctionData& data = data_of(self);
    // Built on first access and cached on the function object.
    if (!data.code) data.code = build_code(data);
    return data.code;
  });
}

// Each function object has a dictionary of its own, made when first asked for.
PyObject* get_annotations(PyObject* self, void*) {
  return guarded_get([&] {
    FunctionData& data = data_of(self);
    // Each function gets its own copy, so mutating one function's __annotations__ leaves other
    // functions made from the same prototype unchanged.
    if (!data.annotations) data.annotations = copy_dict(data.prototype->annotations);
    return data.annotations;
  });
}

// Returns a new reference to the named FunctionData field.
#define QV_PLAIN_GETTER(field) \
  [](PyObject* self, void*) -> PyObject* { return Py_NewRef(data_of(self).field.ptr()); }

int set_string_field(py::object& field, PyObject* value, const char* what) {
  // Deleting the attribute (value null) and setting a non-string both raise TypeError.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  field = py::reinterpret_borrow<py::object>(value);
  return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", QV_PLAIN_GETTER(name),
     [](PyObject* self, PyObject* value, void*) { return set_string_field(data_of(self).name, value, "__name__"); }},
    {"__qualname__", QV_PLAIN_GETTER(qualname),
     [](PyObject* self, PyObject* value, void*) {
       return set_string_field(data_of(self).qualname, value, "__qualname__");
     }},
    {"__module__", QV_PLAIN_GETTER(module_name),
     [](PyObject* self, PyObject* value, void*) {
       // Deleting __module__ (value null) stores None instead of failing; __doc__ below does the
       // same.
       data_of(self).module_name = py::reinterpret_borrow<py::object>(value ? value : Py_None);
       return 0;
     }},
    {"__doc__", QV_PLAIN_GETTER(doc),
     [](PyObject* self, PyObject* value, void*) {
       data_of(self).doc = py::reinterpret_borrow<py::object>(value ? value : Py_None);
       return 0;
     }},
    {"__defaults__", [](PyObject* self, void*) { return Py_NewRef(data_of(self).prototype->defaults.ptr()); },
     nullptr},
    {"__kwdefaults__", QV_PLAIN_GETTER(kwdefaults), nullptr},
    {"__annotations__", get_annotations, nullptr},
    {"__globals__",
     [](PyObject* self, void*) { return Py_NewRef(data_of(self).prototype->module->globals.ptr()); },
     nullptr},
    {"__code__", get_code, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict},
    {nullptr},
};

// These expose the layout offsets as read-only integers, the way interpreter types show them.
PyMemberDef function_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY},
    {nullptr},
};

// data can be null, in which case nothing is visited.
int visit_data(const FunctionData* data, visitproc visit, void* arg) {
  if (!data) return 0;
  // Cells, kwdefaults, annotations and doc are reported to the collector, along with the instance
  // dict in function_traverse.
  for (const py::object& cell : data->cells) Py_VISIT(cell.ptr());
  Py_VISIT(data->kwdefaults.ptr());
  Py_VISIT(data->annotations.ptr());
  Py_VISIT(data->doc.ptr());
  return 0;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(function->dict);
  return visit_data(function->data, visit, arg);
}

int function_clear(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(function->dict);
  // Clearing the cells breaks reference cycles through closures, while FunctionData itself stays
  // alive until dealloc.
  if (function->data) function->data->cells.clear();
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  // The object is untracked first, so the collector never visits an object that is half torn down.
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while the object is still intact, so their callbacks can still
  // run.
  if (function->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(function->dict);
  // Deleting data drops every reference it holds: the prototype, body, cells and class cell.
  delete function->data;
  PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
  // The current __qualname__ is used, so renaming a function changes its repr.
  return PyUnicode_FromFormat("<function %U at %p>", data_of(self).qualname.ptr(), self);
}

PyTypeObject* function_type() {
  // The type is built and readied once, on the first call, through a function-local static.
  static PyTypeObject type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quorvel_function";
    t.tp_basicsize = sizeof(FunctionObject);
    // Py_TPFLAGS_METHOD_DESCRIPTOR lets method calls such as call_method pass self in the argument
    // stack instead of making a bound method first.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // PyVectorcall_Call routes ordinary tp_call calls through the vectorcall slot.
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = function_descr_get;
    t.tp_getset = function_getset;
    t.tp_members = function_members;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_dealloc = function_dealloc;
    t.tp_repr = function_repr;
    if (PyType_Ready(&t) < 0) throw py::error_already_set();
    return t;
  }();
  return &type;
}

// For (a, b=1, *rest, k, **kw) this gives positional 2, required_positional 1, varargs_index 2 and
// varkwargs_index 4.
void compute_layout(Prototype& data) {
  const auto& params = data.signature->params;
  for (size_t i = 0; i < params.size(); ++i) {
    switch (params[i].kind) {
      case ParamKind::PositionalOrKeyword:
        ++data.positional;
        if (!params[i].default_value) data.required_positional = data.positional;
        break;
      case ParamKind::VarArgs: data.varargs_index = static_cast<int>(i); break;
      case ParamKind::VarKeywords: data.varkwargs_index = static_cast<int>(i); break;
      case ParamKind::KeywordOnly: break;
    }
  }
}

void compute_introspection(Prototype& data) {
  const Signature& signature = *data.signature;
  py::list positional_defaults;
  py::dict keyword_defaults, annotations;
  for (const Param& param : signature.params) {
    if (param.default_value && param.kind == ParamKind::PositionalOrKeyword)
      positional_defaults.append(param.default_value);
    if (param.default_value && param.kind == ParamKind::KeywordOnly)
      keyword_defaults[py::str(param.name)] = param.default_value;
    if (!param.annotation.empty()) annotations[py::str(param.name)] = py::str(param.annotation);
  }
  if (!signature.return_annotation.empty()) annotations["return"] = py::str(signature.return_annotation);
  // An empty set of defaults is stored as None rather than an empty tuple or dict, as interpreter
  // functions do.
  data.defaults = positional_defaults.empty() ? py::object(py::none()) : py::object(py::tuple(positional_defaults));
  data.kwdefaults = keyword_defaults.empty() ? py::object(py::none()) : py::object(keyword_defaults);
  data.annotations = annotations;
}

PrototypePtr make_prototype(std::shared_ptr<const Signature> signature, ModuleInfoPtr module) {
  auto prototype = std::make_shared<Prototype>();
  prototype->signature = std::move(signature);
  prototype->module = std::move(module);
  const Signature& sig = *prototype->signature;
  prototype->name = py::str(sig.name);
  // qualname falls back to the plain name when the signature gives none.
  prototype->qualname = py::str(sig.qualname.empty() ? sig.name : sig.qualname);
  prototype->module_name = py::str(prototype->module->name);
  prototype->doc = sig.doc.empty() ? py::object(py::none()) : py::object(py::str(sig.doc));
  // By default the traceback shows the module name and qualname joined by a dot, e.g.
  // "m.Linear.forward".
  prototype->traceback_name = sig.traceback_name.empty()
                                  ? prototype->module->name + "." + prototype->qualname.cast<std::string>()
                                  : sig.traceback_name;
  // Names are pushed in parameter order, keeping param_names[i] aligned with params[i].
  for (const Param& param : sig.params)
    prototype->param_names.push_back(py::reinterpret_borrow<py::object>(interned(param.name.c_str())));
  compute_layout(*prototype);
  compute_introspection(*prototype);
  return prototype;
}

py::object make_function_object(PrototypePtr prototype, Body body, std::vector<py::object> cells,
                                ClassCell defining_class) {
  auto data = std::make_unique<FunctionData>();
  data->name = prototype->name;
  data->qualname = prototype->qualname;
  data->module_name = prototype->module_name;
  data->doc = prototype->doc;
  // Each function gets its own kwdefaults dict; None is shared as it is.
  data->kwdefaults = prototype->kwdefaults.is_none() ? prototype->kwdefaults : copy_dict(prototype->kwdefaults);
  data->prototype = std::move(prototype);
  data->body = std::move(body);
  data->cells = std::move(cells);
  data->defining_class = std::move(defining_class);

  // data is released from its unique_ptr only after allocation succeeds, so a failed allocation
  // still frees it.
  auto* function = PyObject_GC_New(FunctionObject, function_type());
  if (!function) throw py::error_already_set();
  function->vectorcall = function_vectorcall;
  function->dict = nullptr;
  function->weakrefs = nullptr;
  function->data = data.release();
  // The object is tracked only after every field is set, because traverse reads dict and data.
  PyObject_GC_Track(function);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame

Frame::Frame(FunctionObject* function, py::object* values, size_t count, ReceivedArguments received)
    : function_(function), values_(values), count_(count), received_(received) {}

py::object& Frame::operator[](int index) {
  // The out_of_range exception becomes a RuntimeError at the function boundary through
  // set_error_from_current_exception.
  if (index < 0 || static_cast<size_t>(index) >= count_) throw std::out_of_range("Frame: no argument at this index");
  return values_[index];
}

// Parameter names are interned, so the name is found by identity.
py::object& Frame::operator[](const char* name) {
  // A name that is not a parameter raises SystemError.
  PyObject* key = interned(name).ptr();
  const auto& names = function_->data->prototype->param_names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].ptr() == key) return values_[i];
  raise(PyExc_SystemError, "no parameter named '%s'", name);
}

py::object Frame::g(const char* name) const { return function_->data->prototype->module->lookup(name); }

// at() throws out_of_range for an index past the cells.
const py::object& Frame::cell(size_t index) const { return function_->data->cells.at(index); }

const ModuleInfoPtr& Frame::module() const { return function_->data->prototype->module; }

py::handle Frame::defining_class() const {
  const ClassCell& cell = function_->data->defining_class;
  // The result is a null handle when there is no cell, or when the class has not been created yet.
  return cell ? py::handle(*cell) : py::handle();
}

// Forwards every received argument after the first, with the same keywords. For example, a call
// received as (self, x, y=2) makes callable(x, y=2). The first argument must have come
// positionally, since args + 1 skips it.
py::object Frame::pass_on(const py::object& callable) const {
  if (received_.nargs == 0)
    raise(PyExc_TypeError, "%s() can pass its arguments on only when its first one is passed positionally",
          name_of(*function_->data->prototype));
  PyObject* result = PyObject_Vectorcall(callable.ptr(), received_.args + 1, received_.nargs - 1, received_.kwnames);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// This is zero-argument super(): super(defining class, first argument). It fails if the class does
// not exist yet or the function takes no parameters.
py::object Frame::super_() const {
  const ClassCell& cell = function_->data->defining_class;
  if (!cell || !*cell) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
  if (count_ == 0) raise(PyExc_RuntimeError, "super(): no arguments");
  auto super_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
  return super_type(*cell, values_[0]);
}

py::object Frame::make_closure(std::shared_ptr<const Signature> signature, Body body,
                               std::vector<py::object> cells) const {
  // A closure is made anew on each call of its function: what its signature
  // gives is computed once per signature.
  static auto& prototypes = *new std::map<std::pair<const Signature*, const ModuleInfo*>, PrototypePtr>();
  const ModuleInfoPtr& module = this->module();
  PrototypePtr& prototype = prototypes[{signature.get(), module.get()}];
  if (!prototype) prototype = make_prototype(std::move(signature), module);
  // Closures get no defining class, so super() inside them raises RuntimeError.
  return make_function_object(prototype, std::move(body), std::move(cells), nullptr);
}

// ---------------------------------------------------------------------------

py::object make_function(std::shared_ptr<const Signature> signature, Body body, ModuleInfoPtr module,
                         std::vector<py::object> cells, ClassCell defining_class) {
  // Every call builds a fresh prototype; only make_closure reuses prototypes.
  return make_function_object(make_prototype(std::move(signature), std::move(module)), std::move(body),
                              std::move(cells), std::move(defining_class));
}

// Compares the exact type, so only objects made by this file count as functions.
bool is_function(py::handle object) { return Py_TYPE(object.ptr()) == function_type(); }

}  // namespace qv
