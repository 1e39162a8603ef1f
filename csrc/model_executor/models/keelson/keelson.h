// The methods of QvlModelBaseWrapper, the base of the package's model
// wrappers. frame.cpp creates the class; each group of methods lives in its
// own file.
#pragma once

#include <initializer_list>

#include "runtime/runtime.h"

namespace qv::keelson {

// Construction and attribute fall-back (base_wrapper.cpp)
py::object init(Frame& f);
py::object attribute_fallback(Frame& f);  // __getattr__

// Layer wrapping (wrap_layers.cpp)
py::object wrap_layers(Frame& f);

// Activation-cache entries (activation_cache.cpp)
py::object reset_activation_cache(Frame& f);
py::object register_cache(Frame& f);

// `item in container`
bool contains(py::handle container, py::handle item);
// An f-string: each piece converted by format(piece, ""), then joined.
// The literal pieces are given as interned texts, made once like the
// constants of compiled code.
py::str format_text(std::initializer_list<py::handle> pieces);

}  // namespace qv::keelson
