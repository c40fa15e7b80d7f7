#include "common.hpp"
#include "pl.hpp"

PYBIND11_MODULE(pl, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::pl::init_pending(m);
}
