// Names that sibling modules import from deg.
#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

void init_pending(py::module_& m) {
    for (const char* name : {"simple_DEG", "get_deg_summary", "get_gene_expression_mean"})
        tulvek::common::def_unavailable(m, name);
}

}  // namespace tulvek::deg
