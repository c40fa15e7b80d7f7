/*
 * Builds the Python module intake, turning off pybind11's generated signatures before the init
 * functions add their bindings.
 */
#include "common.hpp"
#include "intake.hpp"

PYBIND11_MODULE(intake, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::intake::init_imports(m);
    tulvek::intake::init_dataset_tables(m);
    tulvek::intake::init_download(m);
    tulvek::intake::init_decompress(m);
    tulvek::intake::init_loaders(m);
}
