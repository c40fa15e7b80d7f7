// How a stored DEG table is cut and ranked. The DEG-ranking tool applies the rule and
// the renderer of its figure describes it, so both take it from here.
#include "common.hpp"

namespace tulvek::common {

bool is_pvalue_column(std::string_view column) {
    return column == "pval" || column == "pval_adj" || column == "nz_pct_pval";
}

std::string deg_pvalue_column(const std::string& sort_by, py::handle table) {
    const bool present = table.is_none() || truthy(table.attr("columns").attr("__contains__")(sort_by));
    if (is_pvalue_column(sort_by) && present) return sort_by;
    return sort_by == "nz_pct_score" ? "nz_pct_pval" : "pval";
}

}  // namespace tulvek::common
