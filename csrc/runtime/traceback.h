// Traceback entries for code that has no interpreter frame of its own.
#pragma once

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// Appends an entry "File <file>, line <line>, in <function>" to the traceback
// of the exception being raised (the error indicator must be set).
void add_traceback(const char* function, const char* file, int line, py::handle globals);

}  // namespace qv
