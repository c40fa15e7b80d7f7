// tulvek.pl: the package's plotting layer. Renderers return base64 PNG text (or
// pairs and dicts of it); per-sample statistics return tables.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::pl {

namespace py = pybind11;

void init_pending(py::module_& m);

}  // namespace tulvek::pl
