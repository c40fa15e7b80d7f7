// Gene-set enrichment tables filtered by significance.
#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

py::object filter_gsa_result(const cm::Args& a) {
    py::object tables = a["dct"];
    py::object cutoff = a["neg_log_p_cutoff"];
    py::object keys = PyDict_Check(tables.ptr()) ? tables : tables.attr("keys")();
    py::dict result;
    for (py::handle key : keys) {
        py::object table = tables[key];
        // A missing value fails the comparison and so drops the row.
        py::object keep = binary_op("ge", table["-log(p-val)"], cutoff);
        result[key] = table.attr("loc")[keep];
    }
    return std::move(result);
}

}  // namespace

void init_gene_sets(py::module_& m) {
    cm::def(m, "filter_gsa_result", {cm::arg("dct"), cm::arg("neg_log_p_cutoff")}, filter_gsa_result,
            "filter_gsa_result(dct, neg_log_p_cutoff)");
}

}  // namespace tulvek::datakit
