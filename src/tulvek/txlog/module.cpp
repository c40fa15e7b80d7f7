/*
 * Builds the txlog extension module: shared set-up and the bindings of `re` and `SequenceMatcher`
 * come first, then the init functions add the lookups built on them.
 */
#include "common.hpp"
#include "txlog.hpp"

PYBIND11_MODULE(txlog, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::common::bind_module(m, "re", "re");
    tulvek::common::bind_from(m, "difflib", {"SequenceMatcher"});
    tulvek::txlog::init_primitives(m);
    tulvek::txlog::init_artifact_test(m);
    tulvek::txlog::init_table_preview(m);
    tulvek::txlog::init_scoring(m);
    tulvek::txlog::init_prefer_order(m);
    tulvek::txlog::init_history(m);
}
