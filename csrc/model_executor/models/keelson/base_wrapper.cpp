// Construction and the attribute fall-back of QvlModelBaseWrapper, plus the
// small interpreter operations that its methods share.
#include "model_executor/models/keelson/keelson.h"

namespace qv::keelson {

bool contains(py::handle container, py::handle item) {
  const int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

py::str format_text(std::initializer_list<py::handle> pieces) {
  py::tuple texts(pieces.size());
  size_t i = 0;
  for (py::handle piece : pieces) {
    PyObject* text = PyObject_Format(piece.ptr(), nullptr);
    if (!text) throw py::error_already_set();
    texts[i++] = py::reinterpret_steal<py::object>(text);
  }
  PyObject* joined = PyUnicode_Join(interned("").ptr(), texts.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

namespace {

// The entry for `name` in one of torch.nn.Module's registries ("_parameters",
// "_buffers", "_modules") kept in the instance dictionary; an empty handle
// when there is none. The dictionary is read anew for each test and read.
py::object registry_entry(py::handle self, const char* registry, py::handle name) {
  const py::handle key = interned(registry);
  if (!contains(attr(self, "__dict__"), key)) return {};
  py::object entries = attr(self, "__dict__")[key];
  if (!contains(entries, name)) return {};
  return entries[name];
}

}  // namespace

py::object init(Frame& f) {
  py::object self = f["self"];
  call_method(f.super_(), "__init__");
  // The constructor after torch.nn.Module's in the instance's MRO: BaseWrapper's.
  const py::object after_module = call(f.g("super"), attr(f.g("nn"), "Module"), self);
  call_method(after_module, "__init__", "module"_a = f["module"]);
  return py::none();
}

py::object attribute_fallback(Frame& f) {
  py::object self = f["self"];
  py::object name = f["name"];
  for (const char* registry : {"_parameters", "_buffers", "_modules"})
    if (py::object value = registry_entry(self, registry, name)) return value;
  // Without a wrapped model, reading `module` below would come back here
  // without end.
  if (eq(name, interned("module")))
    raise(PyExc_AttributeError, "'%.200s' object has no attribute 'module'", Py_TYPE(self.ptr())->tp_name);
  try {
    return py::getattr(attr(self, "module"), name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RecursionError)) throw;
    ExceptBlock handling(error);
    raise_object(PyExc_AttributeError,
                 format_text({interned("module "), attr(py::type::of(attr(self, "module")), "__name__"),
                              interned(" has no attribute "), name}));
  }
}

}  // namespace qv::keelson
