#include "common.hpp"
#include "datakit.hpp"

PYBIND11_MODULE(datakit, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::datakit::init_setup(m);
    tulvek::datakit::init_pending(m);
}
