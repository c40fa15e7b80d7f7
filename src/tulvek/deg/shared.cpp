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

QuietNumpy::QuietNumpy()
    : state_(py::module_::import("numpy").attr("errstate")(py::arg("divide") = "ignore",
                                                          py::arg("invalid") = "ignore")) {
    state_.attr("__enter__")();
}

QuietNumpy::~QuietNumpy() {
    // Restoring the previous state cannot fail in practice; never throw from here.
    try {
        state_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set&) {
    }
}

}  // namespace tulvek::deg
