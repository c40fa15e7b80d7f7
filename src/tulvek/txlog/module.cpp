#include "common.hpp"
#include "txlog.hpp"

PYBIND11_MODULE(txlog, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::common::bind_module(m, "re", "re");
    tulvek::common::bind_from(m, "difflib", {"SequenceMatcher"});
    tulvek::txlog::init_history(m);
}
