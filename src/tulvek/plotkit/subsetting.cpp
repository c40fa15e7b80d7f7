// Cell selection by equality with one obs value: the rule the subset helpers and
// the tools share, and the helpers `_subset_adata`, `_subset_adata_mkr_exp` and
// `_subset_by_obs_filter`, which return a new data matrix and never the input.
// Tools that only read obs and uns take the selected cells' annotations instead,
// which leave the expression matrix out.
#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// The filter's cell mask (None for all cells); false when the filter fits no cell.
bool filter_mask(py::handle adata, py::handle obs_filter, bool plain_values, py::object& mask) {
    mask = py::none();
    if (obs_filter.is_none()) return true;
    mask = obs_equality_mask(adata, obs_filter.attr("obs_col"), obs_filter.attr("value"), plain_values);
    return !mask.is_none();
}

py::object subset_copy(const py::object& adata, const py::object& obs_filter, bool plain_values) {
    py::object mask;
    if (!filter_mask(adata, obs_filter, plain_values, mask)) return py::none();
    return adata[py::make_tuple(mask.is_none() ? all_rows() : mask, all_rows())].attr("copy")();
}

}  // namespace

py::object obs_equality_mask(py::handle adata, py::handle obs_col, py::handle value, bool plain_values) {
    py::object obs = adata.attr("obs");
    if (!obs.attr("columns").contains(obs_col)) return py::none();
    py::object column = obs[obs_col];
    py::object distinct = column.attr("unique")();
    py::list values = plain_values ? py::list(distinct.attr("tolist")()) : py::list(distinct);
    if (!values.contains(value)) return py::none();
    return rich_compare(column, value, Py_EQ).attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false);
}

bool has_selector_keys(py::handle targets) {
    if (!PyDict_Check(targets.ptr())) return false;
    py::dict selector = py::reinterpret_borrow<py::dict>(targets);
    return selector.contains("obs_col") && selector.contains("value");
}

py::object obs_filter_from(py::handle targets) {
    if (targets.is_none()) return py::none();
    return module_attr("ObsFilter")(py::arg("obs_col") = py::str(targets["obs_col"]),
                                    py::arg("value") = targets["value"]);
}

py::object subset_record(py::handle obs_filter) {
    if (obs_filter.is_none()) return py::none();
    py::dict record;
    record["obs_col"] = obs_filter.attr("obs_col");
    record["value"] = obs_filter.attr("value");
    return std::move(record);
}

py::object cell_annotations(py::handle adata, py::handle mask) {
    py::object obs = adata.attr("obs");
    // A row mask already gives a new table; all cells need an explicit copy.
    py::object cells = mask.is_none() ? obs.attr("copy")() : py::object(obs.attr("iloc")[mask]);
    py::object uns = py::module_::import("builtins").attr("dict")(adata.attr("uns"));
    return py::module_::import("anndata").attr("AnnData")(
        py::arg("obs") = cells, py::arg("var") = adata.attr("var").attr("copy")(), py::arg("uns") = uns);
}

py::object cell_annotations_by_filter(py::handle adata, py::handle obs_filter) {
    py::object mask;
    if (!filter_mask(adata, obs_filter, false, mask)) return py::none();
    return cell_annotations(adata, mask);
}

py::object subset_adata_impl(const cm::Args& a) { return subset_copy(a[0], a[1], false); }

py::object subset_by_obs_filter_impl(const cm::Args& a) { return subset_copy(a[0], a[1], true); }

}  // namespace tulvek::plotkit
