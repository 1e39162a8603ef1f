#include "runtime/traceback.h"

#include <frameobject.h>

namespace qv {

void add_traceback(const char* function, const char* file, int line, py::handle globals) {
  // Building the entry must not disturb the exception in flight.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyCodeObject* code = PyCode_NewEmpty(file, function, line);
  PyFrameObject* frame = nullptr;
  if (code) {
    PyObject* frame_globals = globals ? globals.ptr() : PyEval_GetBuiltins();
    frame = PyFrame_New(PyThreadState_Get(), code, frame_globals, nullptr);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  // A frame that was never run reports its code's first line.
  if (frame) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(code);
}

}  // namespace qv
