// Small pieces that several deg functions share: reading condition labels and
// silencing numpy's floating-point warnings where NaN or inf is the answer.
#include <cmath>

#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

namespace {

bool is_missing(const py::handle& label) {
    return label.is_none() || (PyFloat_Check(label.ptr()) && std::isnan(PyFloat_AsDouble(label.ptr())));
}

}  // namespace

py::object condition_series(const py::object& conditions, const py::object& table) {
    py::module_ pd = py::module_::import("pandas");
    if (py::isinstance(conditions, pd.attr("Series"))) return conditions.attr("copy")();
    return pd.attr("Series")(conditions, py::arg("index") = table.attr("columns"));
}

py::list distinct_labels(const py::object& conditions) {
    // tolist gives plain Python values, so the lists in messages read as labels.
    return conditions.attr("unique")().attr("tolist")();
}

py::object label_mask(const py::object& labels, const py::handle& label) {
    py::object mask = is_missing(label) ? labels.attr("isna")() : labels.attr("eq")(label);
    return mask.attr("to_numpy")(py::arg("dtype") = "bool");
}

std::vector<tulvek::common::Param> comparison_params(bool corr_method_checked) {
    namespace cm = tulvek::common;
    using cm::arg;
    using cm::Check;
    return {arg("df_gene_by_sample_log_expr"), arg("condition_list"),
            arg("ref_condition", py::none(), Check::Str), arg("pval_cutoff", py::float_(0.05), Check::Float),
            arg("logFC_cutoff", py::float_(0.5), Check::Float), arg("test_method", py::str("ols"), Check::Str),
            arg("corr_method", py::str("fdr_bh"), corr_method_checked ? Check::Str : Check::Any),
            arg("pval_ref_col", py::str("pval_adj"), Check::Str), arg("verbose", py::bool_(true), Check::Bool)};
}

QuietNumpy::QuietNumpy()
    : ContextScope(py::module_::import("numpy").attr("errstate")(py::arg("divide") = "ignore",
                                                                py::arg("invalid") = "ignore")) {}

}  // namespace tulvek::deg
