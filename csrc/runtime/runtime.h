// Everything a deliverable's source needs from the shared runtime.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/calls.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/module_frame.h"
#include "runtime/values.h"

namespace qv {
namespace py = pybind11;
using namespace pybind11::literals;  // "name"_a = value for keyword arguments
}  // namespace qv
