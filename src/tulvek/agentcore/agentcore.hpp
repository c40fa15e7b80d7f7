// tulvek.agentcore: the agent class `tulvek`, the language-model gateway, the
// prompt and schema catalogue, the request flows and the result handling.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::agentcore {

namespace py = pybind11;

// Sibling modules and packages, in the order the agent needs them (imports.cpp).
void init_imports(py::module_& m);

}  // namespace tulvek::agentcore
