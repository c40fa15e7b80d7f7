// Every group against the pooled rest, or every group against one reference
// group: one two-group test per comparison, keyed "<group>_vs_others".
#include <string>

#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

namespace cm = tulvek::common;

namespace {

// Turns the grouping into a series of two-label problems and hands each to simple_DEG_pair, which
// does the testing, the cut-offs and the correction. P-values are therefore corrected across the
// genes of one comparison, not across comparisons.
py::object simple_deg(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    // Looked up at call time, so a rebinding of the module attribute is honoured.
    py::object pair_test = py::module_::import("tulvek.deg").attr("simple_DEG_pair");
    const bool verbose = cm::truthy(a["verbose"]);

    // The conversion gives a new float table, so the caller's stays as it was, and text that is
    // not a number raises here, before a comparison runs.
    py::object work = a["df_gene_by_sample_log_expr"].attr("astype")(
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)));
    py::object conditions = condition_series(a["condition_list"], work);
    py::list groups = distinct_labels(conditions);
    // Object dtype keeps each label as its own Python object, so np.where can mix labels with the
    // rest string without converting them.
    py::object labels = conditions.attr("to_numpy")(py::arg("dtype") = "object");
    py::dict deg_res;
    py::dict deg_res_all;

    // The table's columns and group_labels must agree by position, one label per column. Both
    // result dictionaries are filled together, so they hold the same keys.
    auto compare = [&](const py::handle& group, const py::object& table, const py::object& group_labels,
                       const py::object& reference) {
        py::dict result = pair_test(table, group_labels, py::arg("ref_condition") = reference,
                                    py::arg("pval_cutoff") = a["pval_cutoff"],
                                    py::arg("logFC_cutoff") = a["logFC_cutoff"],
                                    py::arg("test_method") = a["test_method"],
                                    py::arg("corr_method") = a["corr_method"],
                                    py::arg("pval_ref_col") = a["pval_ref_col"],
                                    py::arg("verbose") = a["verbose"]);
        // A failure result has no deg or deg_raw entry, so this return must come before they are
        // read. Exceptions are not caught and end the whole call.
        if (cm::truthy(result["error"])) return;  // untestable comparisons are left out
        // Python text, so any condition (a lone surrogate too) keeps its exact name.
        py::str key = py::str(group) + py::str("_vs_others");
        deg_res[key] = result["deg"];
        deg_res_all[key] = result["deg_raw"];
    };

    const py::object reference = a["ref_condition"];
    if (reference.is_none()) {
        if (verbose) cm::print("### MODE: one-vs-rest ###");
        py::str rest(kRestLabel);
        for (py::handle group : groups) {
            // With labels A, A, B, C the pass for A tests A, A, rest, rest over the full table.
            // The pass for B leaves a single B sample, too few for the pair test, so B gets no
            // entry.
            py::object relabelled = np.attr("where")(label_mask(conditions, group), labels, rest);
            compare(group, work, relabelled.attr("tolist")(), rest);
        }
    } else {
        if (verbose) cm::print("### MODE: one-vs-reference (" + cm::shown_text(reference) + ") ###");
        if (!groups.contains(reference))
            throw py::value_error("ref_condition '" + cm::shown_text(reference) + "' must be in " +
                                  cm::shown_text(groups));
        // Computed once, because every comparison in this mode needs the same reference columns.
        py::object in_reference = label_mask(conditions, reference);
        for (py::handle group : groups) {
            // The reference against itself would leave one label, which the pair test rejects.
            if (group.equal(reference)) continue;
            // With labels A, A, B, B, C, C and reference A, the pass for B marks the first four
            // columns, so C's samples have no influence on it.
            py::object marked = label_mask(conditions, group) | in_reference;
            py::object table = work.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), marked)];
            // The mask that cut the columns also cuts the labels, which keeps the two paired by
            // position.
            compare(group, table, labels[marked].attr("tolist")(), reference);
        }
    }
    return py::make_tuple(deg_res, deg_res_all);
}

}  // namespace

void init_multi_group(py::module_& m) {
    cm::def(m, "simple_DEG", comparison_params(true),
            simple_deg,
            R"(Compare every group of samples, gene by gene, with ``simple_DEG_pair``.

Parameters
----------
df_gene_by_sample_log_expr : pandas.DataFrame
    Genes × samples table of log-scale expression. Not modified.
condition_list : pandas.Series, list or array
    One group label per column, matched to the columns by position.
ref_condition : str or None
    None compares each group with all other samples pooled as "others"
    (one-vs-rest); a label compares each other group with that group alone.
pval_cutoff, logFC_cutoff, test_method, corr_method, pval_ref_col, verbose
    Passed on to every comparison (see ``simple_DEG_pair``); ``verbose`` also
    prints the mode banner.

Returns
-------
tuple of dict
    ``(deg_res, deg_res_all)``: comparison key ``"<group>_vs_others"`` to the
    table of significant genes and to the table of every tested gene. Groups
    come in order of first appearance; a comparison that cannot be tested is
    left out of both.

Raises
------
ValueError
    When ``ref_condition`` is not one of the groups.
)");
}

}  // namespace tulvek::deg
