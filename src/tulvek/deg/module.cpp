/*
 * Builds the Python module by having each feature register its functions on one shared module
 * object, with generated signatures switched off first.
 */
#include "common.hpp"
#include "deg.hpp"

PYBIND11_MODULE(deg, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::deg::init_setup(m);
    tulvek::deg::init_pair_test(m);
    tulvek::deg::init_multi_group(m);
    tulvek::deg::init_summary(m);
    tulvek::deg::init_expression_mean(m);
    tulvek::deg::init_deg_plot(m);
    tulvek::deg::init_volcano(m);
}
