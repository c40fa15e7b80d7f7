// One gene × comparison table of a single statistic over several DEG tables,
// and the map from each sample to the condition of its first cell that has one.
#include <string>

#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

namespace cm = tulvek::common;

namespace {

py::object get_deg_summary(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    const py::object tables = a["dct_deg"];
    const py::object col = a["col"];
    py::list keys(tables.attr("keys")());

    py::list frames;
    for (py::handle key : keys) frames.append(tables[key]);
    py::object genes = pd.attr("Index")(py::list(), py::arg("dtype") = "object");
    if (py::len(frames) > 0) {
        py::list others;
        for (std::size_t i = 1; i < py::len(frames); ++i) others.append(frames[i].attr("index"));
        genes = frames[0].attr("index").attr("append")(others).attr("unique")();
    }

    // Absent from a comparison means "not significant there": 1.0.
    py::object values = np.attr("ones")(py::make_tuple(py::len(genes), py::len(keys)));
    for (std::size_t j = 0; j < py::len(frames); ++j) {
        py::object frame = frames[j];
        py::object rows = genes.attr("get_indexer")(frame.attr("index"));
        values[py::make_tuple(rows, py::int_(j))] =
            frame[col].attr("astype")("float64").attr("to_numpy")();
    }
    py::object summary = pd.attr("DataFrame")(
        values, py::arg("index") = genes,
        py::arg("columns") = pd.attr("Index")(keys, py::arg("dtype") = "object",
                                              py::arg("tupleize_cols") = false));

    // Most significant first, whatever the hash order of the labels: rows by their
    // smallest value over the comparisons, equal values by label text.
    py::object smallest = summary.attr("min")(py::arg("axis") = 1).attr("to_numpy")();
    py::object names = np.attr("asarray")(genes.attr("astype")("str"), py::arg("dtype") = "str");
    py::object order = np.attr("lexsort")(py::make_tuple(names, smallest));
    return summary.attr("iloc")[order];
}

py::object get_sample_to_group_dict(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::object samples = np.attr("asarray")(a["samples"]);
    // As objects: numpy would turn a NaN among text into the text "nan".
    py::object conditions = np.attr("asarray")(a["conditions"], py::arg("dtype") = "object");
    if (py::len(samples) != py::len(conditions)) {
        PyErr_Format(PyExc_IndexError, "samples and conditions differ in length (%zd and %zd)",
                     py::len(samples), py::len(conditions));
        throw py::error_already_set();
    }
    // One hashing pass instead of one scan of all cells per sample.
    py::tuple factorized = py::module_::import("pandas").attr("factorize")(
        samples, py::arg("use_na_sentinel") = false);
    py::object uniques = factorized[1];
    py::object order = np.attr("argsort")(uniques, py::arg("kind") = "stable");
    py::object keys = uniques[order].attr("tolist")();
    // Codes renumbered in the sorted order of the samples.
    py::object rank = np.attr("empty_like")(order);
    rank[order] = np.attr("arange")(py::len(order));
    py::list groups = cm::first_present_conditions(rank[factorized[0]], conditions, keys);
    return py::dict(py::module_::import("builtins").attr("zip")(keys, groups));
}

py::object get_sample_to_group_map(const cm::Args& a) {
    return py::module_::import("tulvek.deg").attr("get_sample_to_group_dict")(a["samples"], a["conditions"]);
}

constexpr const char* kMapDoc = R"(Map each distinct sample to the condition of its first cell that has one.

Cells with a missing condition (NaN, None) are skipped; a sample whose cells all
lack one maps to its first cell's value. A sample whose cells hold more than one
condition keeps the first and is named in a ``UserWarning``.

Parameters
----------
samples, conditions : sequence
    Parallel sequences, one entry per cell (or per sample).

Returns
-------
dict
    Sample label to condition, keys in ascending order.
)";

}  // namespace

void init_summary(py::module_& m) {
    using cm::arg;
    cm::def(m, "get_deg_summary", {arg("dct_deg"), arg("col", py::str("pval_adj"))}, get_deg_summary,
            R"(Gather one column of several DEG tables into a gene × comparison table.

Parameters
----------
dct_deg : dict
    Comparison key to a DataFrame indexed by gene (for example the first
    dictionary returned by ``simple_DEG``).
col : str
    The column to gather, such as ``"pval_adj"`` or ``"pval"``.

Returns
-------
pandas.DataFrame
    One row per gene of any table, one column per key in the dictionary's order;
    1.0 where a gene is absent from a comparison. Rows are ordered by their
    smallest value across the comparisons (most significant first), equal values
    by gene label, so the order is stable between runs.
)");
    cm::def(m, "get_sample_to_group_dict", {arg("samples"), arg("conditions")}, get_sample_to_group_dict,
            kMapDoc);
    cm::def(m, "get_sample_to_group_map", {arg("samples"), arg("conditions")}, get_sample_to_group_map,
            kMapDoc);
}

}  // namespace tulvek::deg
