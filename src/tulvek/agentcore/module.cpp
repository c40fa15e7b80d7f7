#include "agentcore.hpp"
#include "common.hpp"

PYBIND11_MODULE(agentcore, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::agentcore::init_imports(m);
}
