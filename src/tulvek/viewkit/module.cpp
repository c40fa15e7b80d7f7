#include "common.hpp"
#include "viewkit.hpp"

PYBIND11_MODULE(viewkit, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::viewkit::init_pending(m);
}
