#include "common.hpp"
#include "txlog.hpp"

PYBIND11_MODULE(txlog, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::txlog::init_pending(m);
}
