// Per-sample statistics: the sample -> group map and the Welch tests behind the
// significance marks of the box plots.
#include <string>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// Run by sample_groups for both columns before any label is read, so a missing one ends as a
// KeyError that names it.
void require_obs_column(py::handle obs, py::handle column) {
    if (!obs.attr("columns").contains(column))
        throw py::key_error("adata.obs has no column '" + cm::shown_text(column) + "'");
}

}  // namespace

// Returns an object Series that carries df's own index, so callers can use comparisons on it as
// row masks. A Series is matched by label when its index covers the rows of df: for rows s1, s2
// and a Series indexed s2, s1, the labels are swapped into place, and labels for rows outside df
// are dropped. Anything else is taken by position.
py::object aligned_groups(py::handle df, py::handle groups) {
    py::object pd = py::module_::import("pandas");
    py::object index = df.attr("index");
    // Both index tests protect the reindex below: a row absent from groups would silently become a
    // missing label, and pandas refuses to reindex from an index with duplicates. A Series that
    // fails either test is treated like a plain list.
    if (py::isinstance(groups, pd.attr("Series")) &&
        cm::truthy(index.attr("isin")(groups.attr("index")).attr("all")()) &&
        !cm::truthy(groups.attr("index").attr("has_duplicates"))) {
        return groups.attr("reindex")(index).attr("astype")("object");
    }
    // By position the length is the only thing that can be checked, so the labels must already be
    // in row order.
    py::list labels = to_list(groups);
    if (py::len(labels) != py::len(index))
        throw py::value_error("groups: one label per row of the table is needed (" +
                              std::to_string(py::len(labels)) + " labels for " +
                              std::to_string(py::len(index)) + " rows)");
    return pd.attr("Series")(labels, py::arg("index") = index, py::arg("dtype") = "object");
}

namespace {

// Builds the (group1, group2) tuples to test. For levels A, B, C a reference B gives (B, A), (B,
// C); without a reference, or with one that is not a level, the result is (A, B), (A, C), (B, C).
py::list comparison_pairs(py::list levels, py::handle annot_ref) {
    py::list pairs;
    if (!annot_ref.is_none() && levels.contains(annot_ref)) {
        // The reference goes first in each tuple, so group1 holds a single value throughout the
        // table. test_statement relies on this to recognise a comparison against the reference.
        for (py::handle level : levels)
            if (!level.equal(annot_ref)) pairs.append(py::make_tuple(annot_ref, level));
        return pairs;
    }
    const size_t n = py::len(levels);
    // Starting j at i + 1 gives each unordered pair once, in level order. Fewer than two levels
    // give no pair, which welch_marks turns into an empty table.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) pairs.append(py::make_tuple(levels[i], levels[j]));
    return pairs;
}

// The frame check has to come first because aligned_groups reads df's index. The groups are
// aligned here only to find the levels; welch_marks gets the original groups and aligns them
// again. group_order changes the order of the tests but drops no group, since ordered_levels
// appends those it leaves out.
py::object welch_marks_impl(const cm::Args& a) {
    require_frame(a["df"], "df");
    py::list order = ordered_levels(aligned_groups(a["df"], a["groups"]), a["group_order"]);
    return welch_marks(a["df"], a["groups"], order, a["annot_ref"]);
}

py::object mark_impl(const cm::Args& a) {
    const std::string fmt = py::str(a["fmt"]);
    // p_mark treats every format except 'star' as the simple one, so an unknown name has to be
    // stopped here.
    if (fmt != "simple" && fmt != "star") throw py::value_error("fmt must be 'simple' or 'star', got '" + fmt + "'");
    return py::str(p_mark(as_double(a["p"]), fmt));
}

py::object sample_map_impl(const cm::Args& a) {
    return sample_groups(a["adata"], a["group_col"], a["sample_col"]);
}

}  // namespace

// Reduces obs to its distinct (sample, group) pairs, refuses a sample that has two groups, and
// fills the dict in text order of the samples. The dict keeps insertion order, so that order
// reaches the caller.
py::dict sample_groups(py::handle adata, py::handle group_col, py::handle sample_col) {
    py::object obs = adata.attr("obs");
    require_obs_column(obs, sample_col);
    require_obs_column(obs, group_col);
    py::list columns;
    columns.append(sample_col);
    columns.append(group_col);
    // Each distinct (sample, group) pair at the row where it first appears, as the
    // obs rows without a missing label give them; only those rows become objects.
    py::object np = py::module_::import("numpy");
    const LabelPairs coded = label_pairs(obs, sample_col, group_col);
    // Sorting the row positions puts the pairs back in obs order, so a clash below reports the
    // sample met first and its groups in order of appearance.
    py::object rows = np.attr("sort")(tally_pairs(coded, true).first);
    // With a keep mask the positions count only the kept rows and must be translated back to obs
    // rows: for keep = [true, false, true], position 1 becomes row 2.
    if (!coded.keep.is_none()) rows = np.attr("flatnonzero")(coded.keep)[rows];
    py::object pairs = obs.attr("iloc")[rows][columns].attr("astype")("object");
    py::object samples = pairs[sample_col];
    // The pairs are already distinct, so a sample seen twice must have two groups. keep=False
    // marks all of its rows, not just the later ones: (s1, A), (s1, B), (s2, A) marks the first
    // two, and the message can list both A and B.
    py::object repeated = samples.attr("duplicated")(py::arg("keep") = false);
    if (cm::truthy(repeated.attr("any")())) {
        py::object clash = pairs[repeated];
        py::object first = clash[sample_col].attr("iloc")[py::int_(0)];
        py::list values = clash[cm::eq(clash[sample_col], first)][group_col].attr("tolist")();
        throw py::value_error("sample '" + cm::shown_text(first) + "' carries more than one value of '" +
                              cm::shown_text(group_col) + "': " + cm::shown_text(py::repr(values)));
    }
    // Comparing as text lets labels of mixed types be sorted, at the price that 's10' comes before
    // 's2'. The stable sort keeps labels with equal text, such as 1 and '1', in order of
    // appearance.
    py::object order = samples.attr("astype")("str").attr("argsort")(py::arg("kind") = "stable");
    pairs = pairs.attr("iloc")[order.attr("to_numpy")()];
    py::dict out;
    py::list keys = pairs[sample_col].attr("tolist")();
    py::list values = pairs[group_col].attr("tolist")();
    for (size_t i = 0; i < py::len(keys); ++i) out[keys[i]] = values[i];
    return out;
}

// Runs one vectorised test per pair of groups over all features, stacks the results pair by pair,
// then adjusts the p-values feature by feature. The adjustment has to wait for the full table
// because it needs all comparisons of a feature at once.
py::object welch_marks(py::handle df, py::handle groups, py::handle order, py::handle annot_ref) {
    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    py::object ttest = py::module_::import("scipy.stats").attr("ttest_ind");
    py::object g = aligned_groups(df, groups);
    // to_numeric raises on text that is no number, so a bad column stops the call here instead of
    // inside the test. float64 gives missing values the NaN form that the omit policy recognises.
    py::object values = df.attr("apply")(pd.attr("to_numeric")).attr("astype")("float64");
    py::list features = values.attr("columns").attr("tolist")();
    py::list pairs = comparison_pairs(to_list(order), annot_ref);

    py::list blocks;
    QuietWarnings quiet;  // too few samples in a group is a missing mark, not a warning
    for (py::handle pair : pairs) {
        py::object first = pair[py::int_(0)], second = pair[py::int_(1)];
        // g has the same index as values, so the comparison works directly as a row mask.
        py::object a = values[cm::eq(g, first)];
        py::object b = values[cm::eq(g, second)];
        // axis=0 tests each column on its own, and missing values are dropped per column. The
        // sample counts can therefore differ between features, which is why n1 and n2 are counted
        // per column below.
        py::object result = ttest(a.attr("to_numpy")(), b.attr("to_numpy")(), py::arg("axis") = 0,
                                  py::arg("equal_var") = false, py::arg("nan_policy") = "omit");
        py::dict block;
        block["feature"] = features;
        // A single label beside the list of features is repeated by the DataFrame constructor on
        // every row of the block.
        block["group1"] = first;
        block["group2"] = second;
        block["n1"] = a.attr("notna")().attr("sum")().attr("to_numpy")();
        block["n2"] = b.attr("notna")().attr("sum")().attr("to_numpy")();
        block["mean1"] = a.attr("mean")().attr("to_numpy")();
        block["mean2"] = b.attr("mean")().attr("to_numpy")();
        block["pval"] = np.attr("atleast_1d")(np.attr("asarray")(result.attr("pvalue"), py::arg("dtype") = "float64"));
        blocks.append(pd.attr("DataFrame")(block));
    }
    py::list names;
    for (const char* name : {"feature", "group1", "group2", "n1", "n2", "mean1", "mean2", "pval", "pval_adj"})
        names.append(name);
    // pandas cannot concatenate an empty list, so no pair or no feature returns a table without
    // rows but with the usual columns.
    if (py::len(blocks) == 0 || py::len(features) == 0) {
        quiet.close();
        return pd.attr("DataFrame")(py::arg("columns") = names);
    }

    py::object table = pd.attr("concat")(blocks, py::arg("ignore_index") = true);
    // Benjamini-Hochberg over the comparisons of one feature (one panel).
    py::object adjusted = np.attr("full")(py::len(table), np.attr("nan"));
    py::object multipletests = py::module_::import("statsmodels.stats.multitest").attr("multipletests");
    for (py::handle feature : features) {
        // Missing p-values stay out of the adjustment and remain NaN in pval_adj. For 0.01, 0.04
        // and NaN only two comparisons count, giving 0.02 and 0.04.
        py::object rows = np.attr("flatnonzero")(
            cm::eq(table["feature"], feature).attr("to_numpy")() &
            table["pval"].attr("notna")().attr("to_numpy")());
        if (py::len(rows) == 0) continue;
        py::object p = table["pval"].attr("to_numpy")()[rows];
        // Element 1 of the multipletests result holds the corrected p-values.
        adjusted[rows] = py::len(rows) == 1 ? p : multipletests(p, py::arg("method") = "fdr_bh")[py::int_(1)];
    }
    table["pval_adj"] = adjusted;
    quiet.close();
    return table[names];
}

// The star limits are inclusive and tested from the smallest up, so the first match is the
// strongest mark: 0.01 gives '**' and 0.02 gives '*'. NaN is the one value unequal to itself and
// must be caught first, since it would fail every limit and read as 'ns'.
std::string p_mark(double p, const std::string& fmt) {
    if (!(p == p)) return "n/a";
    if (fmt == "star") {
        if (p <= 1e-4) return "****";
        if (p <= 1e-3) return "***";
        if (p <= 1e-2) return "**";
        if (p <= 0.05) return "*";
        return "ns";
    }
    // This limit is strict, unlike the star one: exactly 1e-4 prints as 'p = 0.0001', and 0.0312
    // prints as 'p = 0.031'.
    if (p < 1e-4) return "p < 1e-4";
    return "p = " + std::string(py::str(py::str("{:.2g}").attr("format")(p)));
}

// Words the caption from the marks table itself, so that it describes the comparisons that were
// made rather than those requested.
std::string test_statement(py::handle marks, py::handle annot_ref, const std::string& fmt) {
    std::string text = "Welch's t-test (two-sided) on per-sample values";
    py::object refs = marks["group1"].attr("unique")();
    // One value in group1 is not enough: two groups A and B with an unknown reference X also give
    // only A there, so the value must equal the reference too.
    const bool vs_ref = !annot_ref.is_none() && py::len(refs) == 1 &&
                        py::object(refs[py::int_(0)]).equal(annot_ref) && py::len(marks) > 0;
    py::object per_feature = marks.attr("groupby")("feature", py::arg("sort") = false).attr("size")();
    // The largest number of rows for one feature; an empty table counts as 0 and takes the wording
    // for a single comparison.
    const long most = py::len(per_feature) ? py::cast<long>(per_feature.attr("max")()) : 0;
    if (vs_ref)
        text += ", each group vs '" + cm::shown_text(annot_ref) + "'";
    else if (!annot_ref.is_none())
        text += ", all pairs of groups ('" + cm::shown_text(annot_ref) + "' is not a group)";
    else if (most > 1)
        text += ", all pairs of groups";
    if (most > 1)
        text += "; p-values Benjamini-Hochberg adjusted over the " + std::to_string(most) +
                " comparisons of each panel";
    else
        text += "; one comparison per panel, p-value not adjusted";
    // These limits repeat those in p_mark and have to change together with them.
    if (fmt == "star") text += "\nns: p > 0.05, *: p <= 0.05, **: p <= 0.01, ***: p <= 0.001, ****: p <= 0.0001";
    return text;
}

// Registers the Python entry points. The wrappers above look arguments up by the names given here,
// so a renamed argument must be renamed in its wrapper as well.
void init_stats(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    cm::def(m, "get_sample_to_group_map",
            {arg("adata"), kwarg("group_col", py::str("condition"), Check::Str),
             kwarg("sample_col", py::str("sample"), Check::Str)},
            sample_map_impl,
            "Map each sample of a data matrix to its group.\n\n"
            "Called by the interaction-mean box tool as\n"
            "``get_sample_to_group_map(adata_subset, group_col=..., sample_col=\"sample\")``;\n"
            "on an exception that tool builds the map itself.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Data matrix (read only).\n"
            "group_col : str, default \"condition\"\n    obs column holding each sample's group.\n"
            "sample_col : str, default \"sample\"\n    obs column naming each cell's sample.\n\n"
            "Returns\n-------\n"
            "dict\n    Sample -> group, samples in ascending order of their text.\n\n"
            "Raises\n------\n"
            "KeyError\n    When obs lacks one of the two columns.\n"
            "ValueError\n    When a sample carries more than one group value (the message names it).\n");

    cm::def(m, "_significance_mark", {arg("p", Check::Float), arg("fmt", py::str("star"), Check::Str)}, mark_impl,
            "The mark ``plot_pct_box`` writes for a p-value.\n\n"
            "``fmt='star'``: 'ns' above 0.05, then '*' (<= 0.05), '**' (<= 0.01), '***' (<= 0.001),\n"
            "'****' (<= 0.0001). ``fmt='simple'``: 'p = ' and two significant digits, or\n"
            "'p < 1e-4'. A missing p-value gives 'n/a'.\n");

    // With both keywords left at None the groups are taken in text order and all pairs are tested.
    cm::def(m, "_welch_marks",
            {arg("df"), arg("groups"), kwarg("group_order", py::none()), kwarg("annot_ref", py::none())},
            welch_marks_impl,
            "The tests behind ``plot_pct_box``'s significance marks.\n\n"
            "For every feature column of ``df`` (rows: samples) and every pair of groups\n"
            "(each group against ``annot_ref`` when it is one of the groups, else all\n"
            "pairs), a two-sided Welch t-test (scipy.stats.ttest_ind, equal_var=False,\n"
            "missing values omitted). ``pval_adj`` is Benjamini-Hochberg adjusted over the\n"
            "comparisons of one feature; with a single comparison it equals ``pval``.\n\n"
            "Returns\n-------\n"
            "DataFrame\n    Columns feature, group1, group2, n1, n2, mean1, mean2, pval, pval_adj.\n");
}

}  // namespace tulvek::pl
