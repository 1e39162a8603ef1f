// Construction and the attribute fall-back of QvlModelBaseWrapper, plus the
// small interpreter operations that its methods share.
#include "model_executor/models/keelson/keelson.h"

namespace qv::keelson {

bool contains(py::handle container, py::handle item) {
  const int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

py::str format_text(std::initializer_list<py::object> pieces) {
  py::list texts;
  for (const py::object& piece : pieces) {
    PyObject* text = PyObject_Format(piece.ptr(), nullptr);
    if (!text) throw py::error_already_set();
    texts.append(py::reinterpret_steal<py::object>(text));
  }
  return py::str("").attr("join")(texts);
}

namespace {

// The entry for `name` in one of torch.nn.Module's registries ("_parameters",
// "_buffers", "_modules") kept in the instance dictionary; an empty handle
// when there is none. The dictionary is read anew for each test and read.
py::object registry_entry(py::handle self, const char* registry, py::handle name) {
  const py::str key(registry);
  if (!contains(self.attr("__dict__"), key)) return {};
  py::object entries = self.attr("__dict__")[key];
  if (!contains(entries, name)) return {};
  return entries[name];
}

}  // namespace

py::object init(Frame& f) {
  py::object self = f["self"];
  f.super_().attr("__init__")();
  // The constructor after torch.nn.Module's in the instance's MRO: BaseWrapper's.
  f.g("super")(f.g("nn").attr("Module"), self).attr("__init__")("module"_a = f["module"]);
  return py::none();
}

py::object attribute_fallback(Frame& f) {
  py::object self = f["self"];
  py::object name = f["name"];
  for (const char* registry : {"_parameters", "_buffers", "_modules"})
    if (py::object value = registry_entry(self, registry, name)) return value;
  // Without a wrapped model, reading `module` below would come back here
  // without end.
  if (eq(name, py::str("module")))
    raise(PyExc_AttributeError, "'%.200s' object has no attribute 'module'", Py_TYPE(self.ptr())->tp_name);
  try {
    return py::getattr(self.attr("module"), name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RecursionError)) throw;
    ExceptBlock handling(error);
    raise_object(PyExc_AttributeError,
                 format_text({py::str("module "), py::type::of(self.attr("module")).attr("__name__"),
                              py::str(" has no attribute "), name}));
  }
}

}  // namespace qv::keelson
