// Helpers of the population tools: the subset selector in its accepted forms, the
// taxonomy level's obs column and the most abundant category of a percentage table.
#include <utility>

#include "common.hpp"
#include "plotkit.hpp"
#include "population.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// Turns a loosely shaped cell selector into one canonical dict, and that into a cell mask or a
// copied subset; it also maps a taxonomy level to its obs column and finds the dominant category
// of a table. normalize_targets is the single place where shapes are judged, and selector_mask and
// subset_adata_pop build on its answer. A bad selector travels as a marker dict rather than an
// exception, so callers must test for the marker before reading "obs_col" or "value". The Python
// bindings at the end are thin wrappers over the same bodies.
py::dict invalid_selector(py::handle raw) {
    py::dict marker;
    marker["__invalid__"] = true;
    marker["raw"] = raw;
    return marker;
}

// The column becomes text here, whatever type it had, whereas the value keeps its type because it
// is later compared with the obs entries.
py::dict selector(py::handle column, py::handle value) {
    py::dict out;
    out["obs_col"] = py::str(column);
    out["value"] = value;
    return out;
}

}  // namespace

py::str category_col_from_taxo(py::handle taxo_level) {
    static const std::pair<const char*, const char*> table[] = {{"major", "celltype_major"},
                                                                {"minor", "celltype_minor"},
                                                                {"subset", "celltype_subset"},
                                                                {"ploidy", "ploidy_dec"}};
    // Python equality decides the match, so it is case-sensitive: "minor" gives "celltype_minor",
    // while "Minor" or None runs through the table and ends in the ValueError below.
    for (const auto& [level, column] : table)
        if (py::str(level).equal(taxo_level)) return py::str(column);
    PyErr_SetObject(PyExc_ValueError, py::str("Unknown taxo_level: {}").format(cm::shown_str(taxo_level)).ptr());
    throw py::error_already_set();
}

py::object normalize_targets(py::handle targets) {
    if (targets.is_none()) return py::none();
    if (PyDict_Check(targets.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(targets);
        // Only the two required keys are carried over; other keys of the dict are dropped.
        if (d.contains("obs_col") && d.contains("value"))
            return selector(targets["obs_col"], targets["value"]);
        return invalid_selector(targets);
    }
    if (PyList_Check(targets.ptr()) || PyTuple_Check(targets.ptr())) {
        // Position decides the roles: ("celltype_major", "T cell") becomes obs_col
        // "celltype_major" and value "T cell". A list of one or three items is invalid.
        if (py::len(targets) == 2) return selector(targets[py::int_(0)], targets[py::int_(1)]);
        return invalid_selector(targets);
    }
    return invalid_selector(targets);
}

// Callers must check the returned bool before the mask, since None in `mask` accompanies both "all
// cells" (true) and a selector that failed (false).
bool selector_mask(py::handle adata, py::handle targets, py::object& mask) {
    mask = py::none();
    py::object sel = normalize_targets(targets);
    if (sel.is_none()) return true;
    py::dict d = sel;
    // The marker dict has no "obs_col" key, so it has to be caught before the lookups below.
    if (d.contains("__invalid__")) return false;
    mask = obs_equality_mask(adata, d["obs_col"], d["value"], false);
    return !mask.is_none();
}

py::object subset_adata_pop(py::handle adata, py::handle targets) {
    py::object mask;
    if (!selector_mask(adata, targets, mask)) return py::none();
    // Indexing by a mask gives an AnnData view tied to the parent; copying detaches it, so later
    // changes to the subset leave the input alone.
    return mask.is_none() ? adata.attr("copy")() : adata[mask].attr("copy")();
}

py::object pick_most_abundant_category(py::handle df_pct) {
    py::object numeric = df_pct.attr("select_dtypes")(py::arg("include") = "number");
    // idxmax has no answer for an empty series, so a table without numeric columns leaves here.
    // Otherwise columns totalling 120, 180 and 180 give the label of the second.
    if (py::len(numeric.attr("columns")) == 0) return py::none();
    // idxmax keeps the first of equal totals, in table order.
    return numeric.attr("sum")(py::arg("axis") = 0, py::arg("skipna") = true).attr("idxmax")();
}

void init_population_helpers(py::module_& m) {
    using cm::arg;
    cm::def(m, "_category_col_from_taxo", {arg("taxo_level", cm::Check::Any, "TaxoLevel")},
            [](const cm::Args& a) -> py::object { return category_col_from_taxo(a["taxo_level"]); },
            "The obs column of a taxonomy level.\n\n"
            "\"major\" -> \"celltype_major\", \"minor\" -> \"celltype_minor\",\n"
            "\"subset\" -> \"celltype_subset\", \"ploidy\" -> \"ploidy_dec\".\n\n"
            "Raises\n------\nValueError\n    Any other level (\"Unknown taxo_level: <level>\").",
            "str");
    cm::def(m, "_normalize_targets", {arg("targets", cm::Check::Any, "Optional[Any]")},
            [](const cm::Args& a) { return normalize_targets(a["targets"]); },
            "The subset selector as ``{\"obs_col\": str, \"value\": value}``.\n\n"
            "Accepts None (returned as None), a dict with both keys, or a list or tuple of\n"
            "two items (column, value). Anything else gives\n"
            "``{\"__invalid__\": True, \"raw\": targets}``.",
            "Optional[Dict[str, Any]]");
    cm::def(m, "_subset_adata_pop",
            {arg("adata_t"), arg("targets", cm::Check::Any, "Optional[Any]")},
            [](const cm::Args& a) { return subset_adata_pop(a["adata_t"], a["targets"]); },
            "A copy of the cells that the selector picks, with all variables.\n\n"
            "No selector gives a copy of the whole matrix; an invalid selector, a missing\n"
            "column or a value that no cell carries gives None. The input is not modified.");
    cm::def(m, "_pick_most_abundant_category",
            {arg("df_pct", cm::Check::Any, "pd.DataFrame")},
            [](const cm::Args& a) { return pick_most_abundant_category(a["df_pct"]); },
            "The numeric column with the largest total (the first of equal totals).\n\n"
            "Returns None when the table has no numeric column.",
            "Optional[str]");
}

}  // namespace tulvek::plotkit
