#include "common.hpp"
#include "plotkit.hpp"

PYBIND11_MODULE(plotkit, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::plotkit::init_imports(m);
    tulvek::plotkit::init_pending(m);
}
