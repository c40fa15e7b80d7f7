// Two-group comparison over a gene × sample table: group means, a log2 ratio of
// the means, one vectorised Welch t-test for every testable gene and the
// multiple-testing correction. Every step is a whole-table call.
#include <string>

#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

namespace cm = tulvek::common;

namespace {

// Used twice in the fold change: added to the reference mean so a zero there does not divide, and
// to the ratio so a zero test mean still has a finite logarithm.
constexpr double kGuard = 1e-10;   // keeps the ratio of means finite

// A failure carries only the flag and the message, so callers must check "error" before reading
// "deg" or "deg_raw", as simple_DEG does.
py::dict failure(const std::string& message) {
    py::dict result;
    result["error"] = true;
    result["error_message"] = message;
    return result;
}

// Samples that cannot be compared give a failure dictionary, while a wrong argument type raises.
// The steps run from group checks to means, tests, correction and cut-offs, and each per-gene
// array stays in the row order of work until the table is built.
py::object simple_deg_pair(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    const py::object corr_method = a["corr_method"];
    if (!corr_method.is_none()) cm::check_argument("corr_method", corr_method, cm::Check::Str, false);
    const bool verbose = cm::truthy(a["verbose"]);

    py::object work = a["df_gene_by_sample_log_expr"].attr("astype")(
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)));
    py::object conditions = condition_series(a["condition_list"], work);
    py::list groups = distinct_labels(conditions);
    // Exactly two labels are required because the test group is found below as whichever label is
    // not the reference.
    if (py::len(groups) != 2)
        return failure("simple_DEG_pair supports ***exactly 2 groups***. Received groups: " +
                       cm::shown_text(groups));

    py::object ref = a["ref_condition"];
    if (ref.is_none()) {
        // Only this default is checked for being text, and a label such as the integer 0 raises. A
        // reference passed in just has to be one of the groups.
        ref = conditions.attr("iloc")[py::int_(0)];
        if (!PyUnicode_Check(ref.ptr()))
            throw py::type_error("Expected str, got " + std::string(cm::type_name(ref)));
        if (verbose) cm::print_inline("INFO: reference condition = '" + cm::shown_text(ref) + "'");
    } else if (!groups.contains(ref)) {
        return failure("simple_DEG_pair ref_condition '" + cm::shown_text(ref) +
                       "' must be in " + cm::shown_text(groups));
    }
    py::object test = py::object(groups[0]).equal(ref) ? py::object(groups[1]) : py::object(groups[0]);

    py::object ref_pos = np.attr("flatnonzero")(label_mask(conditions, ref));
    py::object test_pos = np.attr("flatnonzero")(label_mask(conditions, test));
    const auto n_ref = py::len(ref_pos);
    const auto n_test = py::len(test_pos);
    // Welch's test estimates a variance in each group, which takes two samples. One reference
    // sample against five test samples therefore ends here.
    if (n_ref < 2 || n_test < 2)
        return failure("simple_DEG_pair need >=2 samples per group. ref=" + std::to_string(n_ref) +
                       ", test=" + std::to_string(n_test));

    // Positions, not labels: duplicate sample names stay distinct columns.
    py::object ref_table = work.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), ref_pos)];
    py::object test_table = work.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), test_pos)];
    // The pandas mean skips NaN, so a gene with 1, NaN, 3 has mean 2, and a gene with no values
    // has mean NaN. Dropping to arrays makes the arithmetic below purely positional.
    py::object mean_ref = ref_table.attr("mean")(py::arg("axis") = 1).attr("to_numpy")();
    py::object mean_test = test_table.attr("mean")(py::arg("axis") = 1).attr("to_numpy")();
    py::object log2_fc;
    {
        QuietNumpy quiet;
        // Means of 8 and 2 give about log2(4) = 2. A test mean of 0 gives log2(1e-10), about
        // -33.2, and 4 over a reference mean of 0 gives about 35.2. Means of opposite sign give a
        // negative ratio and so NaN.
        log2_fc = np.attr("log2")(mean_test / (mean_ref + py::float_(kGuard)) + py::float_(kGuard));
        quiet.close();
    }

    auto varies = [](const py::object& table) {
        const cm::WelchGroupCheck check = cm::welch_group_check(table);
        return check.has_values & check.varies;
    };
    // Both groups must pass, so a gene that is constant in one group is left untested even if it
    // varies in the other.
    py::object testable = varies(test_table) & varies(ref_table);

    // Every gene starts as NaN and only testable rows are overwritten, so NaN marks an untested
    // gene from here on.
    py::object pvals = np.attr("full")(py::len(work), np.attr("nan"));
    if (cm::truthy(testable.attr("any")())) {
        // The same mask picks the rows of both tables and later places the p-values, so each
        // result returns to its own gene. Axis 1 runs one test per row, across samples.
        py::object result = cm::welch_ttest(test_table.attr("to_numpy")()[testable],
                                            ref_table.attr("to_numpy")()[testable], 1);
        pvals[testable] = np.attr("asarray")(result.attr("pvalue"), py::arg("dtype") = "float64");
    }

    py::dict columns;
    columns["log2_FC"] = log2_fc;
    columns["mean_ref"] = mean_ref;
    columns["mean_test"] = mean_test;
    columns["pval"] = pvals;
    py::object table = py::module_::import("pandas").attr("DataFrame")(
        columns, py::arg("index") = work.attr("index"));
    // Untested genes must go before the correction, whose strength depends on the number of
    // p-values. With five genes of which three were tested, Bonferroni multiplies by 3. The copy
    // lets pval_adj be added to an independent table.
    py::object tested = table.attr("loc")[table["pval"].attr("notna")()].attr("copy")();
    if (py::len(tested) == 0) return failure("No valid p-values in simple_DEG_pair. Returning empty DEG result.");

    py::object raw_p = tested["pval"];
    if (corr_method.is_none()) {
        tested["pval_adj"] = raw_p.attr("copy")();
    } else {
        py::object corrected = py::module_::import("statsmodels.stats.multitest")
                                   .attr("multipletests")(raw_p.attr("to_numpy")(),
                                                          py::arg("method") = corr_method);
        // Item 1 of the returned tuple is the array of corrected p-values, in the order they were
        // passed, so it fits the rows of tested directly.
        tested["pval_adj"] = corrected[py::int_(1)];
    }

    py::object abs_fc = tested["log2_FC"].attr("abs")();
    // Both cut-offs are inclusive, and a comparison with NaN is false, so a gene with an undefined
    // fold change is never significant but can still appear in deg_raw.
    py::object significant = tested[a["pval_ref_col"]].attr("le")(a["pval_cutoff"]) &
                             abs_fc.attr("ge")(a["logFC_cutoff"]);
    // The key affects the order only, and the stored values keep their sign: 2, -3, 1 comes out as
    // -3, 2, 1. Mergesort is stable, so ties keep the input gene order.
    py::object deg = tested.attr("loc")[significant].attr("sort_values")(
        "log2_FC", py::arg("key") = np.attr("abs"), py::arg("ascending") = false,
        py::arg("kind") = "mergesort");
    py::object deg_raw = tested.attr("sort_values")("pval", py::arg("kind") = "mergesort");

    if (verbose) {
        // Up and down can add up to less than the total, since with a fold-change cut-off of 0 a
        // gene at exactly 0 is significant but counted in neither.
        const auto up = py::cast<py::ssize_t>(deg["log2_FC"].attr("gt")(0).attr("sum")());
        const auto down = py::cast<py::ssize_t>(deg["log2_FC"].attr("lt")(0).attr("sum")());
        cm::print("Significant DEGs (" + cm::shown_text(test) + " vs " +
                  cm::shown_text(ref) + ") = " + std::to_string(py::len(deg)) + " (up " +
                  std::to_string(up) + ", down " + std::to_string(down) + ") genes.");
    }
    py::dict result;
    result["error"] = false;
    result["deg"] = deg;
    result["deg_raw"] = deg_raw;
    return std::move(result);
}

}  // namespace

// simple_DEG fetches this function by its registered name from tulvek.deg, so renaming it here
// means changing that lookup too.
void init_pair_test(py::module_& m) {
    // corr_method may also be None here: checked in the body.
    cm::def(m, "simple_DEG_pair", comparison_params(false),
            simple_deg_pair,
            R"(Compare two groups of samples gene by gene with Welch's t-test.

Parameters
----------
df_gene_by_sample_log_expr : pandas.DataFrame
    Genes × samples table of log-scale expression (NaN allowed). Not modified.
condition_list : pandas.Series, list or array
    One group label per column, matched to the columns by position.
ref_condition : str or None
    Label of the reference group; None takes the first sample's label.
pval_cutoff : float
    Inclusive upper bound on the column named by ``pval_ref_col``.
logFC_cutoff : float
    Inclusive lower bound on the absolute ``log2_FC``.
test_method : str
    Accepted for compatibility; every value gives the Welch test.
corr_method : str or None
    Method name for ``statsmodels`` ``multipletests``; None keeps raw p-values.
pval_ref_col : str
    ``"pval_adj"`` or ``"pval"``: the column the p-value cut-off applies to.
verbose : bool
    Print the reference note and the count of significant genes.

Returns
-------
dict
    ``{"error": False, "deg": significant genes by absolute log2_FC,
    "deg_raw": every tested gene by raw p-value}`` with the columns
    ``log2_FC, mean_ref, mean_test, pval, pval_adj``; or
    ``{"error": True, "error_message": text}`` when the groups cannot be tested.

Notes
-----
``log2_FC = log2(mean_test / (mean_ref + 1e-10) + 1e-10)``, the log ratio of the
two group means. A gene is tested when both groups have at least two values and
a standard deviation of at least 1e-8.
)");
}

}  // namespace tulvek::deg
