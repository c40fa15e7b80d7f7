// Names that sibling modules import from datakit.
#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

void init_pending(py::module_& m) {
    for (const char* name : {"show_tree", "get_abbreviations", "get_abbreviations_uni"})
        tulvek::common::def_unavailable(m, name);
}

}  // namespace tulvek::datakit
