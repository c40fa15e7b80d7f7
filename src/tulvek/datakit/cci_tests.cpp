// Welch tests of per-sample values between groups of samples, every item at once.
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Two-sided Welch p-values of every column of `values` (samples × items) between
// the rows of `first` and of `second`; missing values are left out item by item.
py::object welch_pvalues(const py::object& values, const py::object& first, const py::object& second) {
    py::module_ np = py::module_::import("numpy");
    QuietNumerics quiet;
    // The masks pick sample rows, and axis 0 then tests each item column separately. Swapping the
    // groups would change only the sign of the statistic, not the two-sided p-value.
    py::object result = cm::welch_ttest(values[first], values[second], 0);
    py::object pvalues = np.attr("asarray")(result.attr("pvalue"), py::arg("dtype") = "float64");
    quiet.close();
    // No p-value (too few values, no spread) counts as no difference.
    return np.attr("where")(np.attr("isnan")(pvalues), 1.0, pvalues);
}

// Labels each sample row with its group, lists the group pairs to compare, and runs one vectorised
// test per pair. The p-value columns are then joined, cut to the items that pass in at least one
// comparison, and sorted by strength of evidence. Labels, masks and values are matched by row
// position throughout, so the row order of the table must not change in between.
py::object cci_get_diff_interactions(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::object table = a["df_cci_sample"];
    py::object group_of = a["sample_group_map"];
    py::object ref_group = a["ref_group"];
    const double cutoff = py::cast<double>(py::float_(a["pval_cutoff"]));

    py::list labels;
    // A sample that a plain dict does not hold raises KeyError here, before any test runs.
    for (py::handle sample : table.attr("index")) labels.append(group_of[sample]);
    py::module_ builtins = py::module_::import("builtins");
    // fromkeys removes repeats before sorting; labels that cannot be ordered against each other
    // raise TypeError.
    py::list groups = builtins.attr("sorted")(builtins.attr("dict").attr("fromkeys")(labels));
    py::object label_series = pd.attr("Series")(labels, py::arg("dtype") = "object");

    std::vector<std::pair<py::object, py::object>> comparisons;
    const auto k = py::len(groups);
    if (ref_group.is_none()) {
        // Groups A, B and C give B against A, then C against A and C against B. Each pair occurs
        // once, with the later group in front.
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < i; ++j) comparisons.emplace_back(groups[i], groups[j]);
    } else if (groups.contains(ref_group)) {
        for (py::handle group : groups)
            if (!group.equal(ref_group)) comparisons.emplace_back(py::reinterpret_borrow<py::object>(group), ref_group);
    }

    // na_value turns pandas' own missing marker into NaN, which the Welch test leaves out.
    py::object values = table.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
    py::list names, columns;
    for (const auto& [test, ref] : comparisons) {
        py::object in_test = binary_op("eq", label_series, test).attr("to_numpy")();
        py::object in_ref = binary_op("eq", label_series, ref).attr("to_numpy")();
        // A label that does not equal itself, such as NaN, matches no row; its comparison is
        // skipped, as there would be nothing to test.
        if (!cm::truthy(in_test.attr("any")()) || !cm::truthy(in_ref.attr("any")())) continue;
        names.append(py::str(test) + py::str("_vs_") + py::str(ref));
        columns.append(welch_pvalues(values, in_test, in_ref));
    }
    // Also reached when ref_group is not among the labels, or when there is just one group: the
    // list of comparisons is then empty.
    if (py::len(columns) == 0) return pd.attr("DataFrame")();

    py::object pvalues = np.attr("column_stack")(columns);
    py::object significant = binary_op("le", pvalues, py::float_(cutoff));
    // The smallest p-value of a row decides, so one passing comparison keeps the item with all its
    // p-values. Undefined results were set to 1 earlier; a NaN would make the minimum NaN and hide
    // a passing value beside it.
    py::object keep = np.attr("flatnonzero")(binary_op("le", pvalues.attr("min")(py::arg("axis") = 1), py::float_(cutoff)));
    pvalues = pvalues[keep];
    // Most significant comparisons first, then the larger sum of -log10 p: the
    // product of many p-values would underflow to 0 and tie. Sums are rounded so
    // that equal products still tie and keep the input order (lexsort is stable).
    py::object n_significant = significant[keep].attr("sum")(py::arg("axis") = 1);
    py::object evidence;
    {
        QuietNumerics quiet;
        // p-values 0.01 and 0.001 give 2 + 3 = 5. A p-value of exactly 0 gives infinity, which
        // sorts ahead of finite sums; the divide warning it causes is silenced here.
        evidence = np.attr("round")((-np.attr("log10")(pvalues)).attr("sum")(py::arg("axis") = 1), 9);
        quiet.close();
    }
    // lexsort takes its last key as the main one, and the minus signs make it descending. Counts
    // 1, 2, 2 with evidence 9, 4, 6 give the order 2, 1, 0.
    py::object order = np.attr("lexsort")(py::make_tuple(-evidence, -n_significant));
    // order counts within the kept items, not the table's columns, so keep must be applied first:
    // keep 1, 4, 6 with order 2, 0, 1 names columns 6, 1, 4. The p-values were already cut to keep
    // and need only order.
    py::object items = table.attr("columns").attr("take")(keep).attr("take")(order).attr("rename")(py::none());
    return pd.attr("DataFrame")(pvalues[order], py::arg("index") = items, py::arg("columns") = names);
}

}  // namespace

void init_cci_tests(py::module_& m) {
    using cm::arg;
    const char* doc =
        "Items whose per-sample values differ between sample groups (Welch t-tests).\n\n"
        "Parameters\n----------\n"
        "df_cci_sample : pandas.DataFrame\n    Samples × items table of numbers; NaN is left out per item.\n"
        "sample_group_map : mapping\n    Sample name to group label (a dict or a Series).\n"
        "ref_group : optional\n    None tests every pair of groups (later group first, as\n"
        "    ``B_vs_A``); a group label tests every other group against it.\n"
        "pval_cutoff : float\n    An item is kept when one of its p-values is at most this.\n\n"
        "Returns\n-------\npandas.DataFrame\n    Items × comparisons of two-sided p-values (1 where undefined), the\n"
        "    items with the most significant comparisons first, ties by the larger\n"
        "    sum of -log10 p, then in input order. Empty when no comparison can be made.";
    cm::def(m, "cci_get_diff_interactions",
            {arg("df_cci_sample"), arg("sample_group_map"), arg("ref_group", py::none()),
             arg("pval_cutoff", py::float_(0.05))},
            cci_get_diff_interactions, doc);
    cm::def(m, "test_group_diff",
            {arg("df_sample_by_items"), arg("sample_group_map"), arg("ref_group", py::none()),
             arg("pval_cutoff", py::float_(0.05))},
            [](const cm::Args& a) -> py::object {
                // Only the name of the first argument differs; the values are passed on by
                // position, so their order must follow the target's declaration.
                return module_attr("cci_get_diff_interactions")(a["df_sample_by_items"], a["sample_group_map"],
                                                                a["ref_group"], a["pval_cutoff"]);
            },
            "Same as :func:`cci_get_diff_interactions`.");
}

}  // namespace tulvek::datakit
