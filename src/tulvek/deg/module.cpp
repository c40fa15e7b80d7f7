#include "common.hpp"
#include "deg.hpp"

PYBIND11_MODULE(deg, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::deg::init_setup(m);
    tulvek::deg::init_pending(m);
}
