// Marker genes per group from one cell type's DEG tables.
#include <string>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// The group a comparison key names: the text before "_vs_" when the key holds it,
// else the text before the first "_". Splitting at the first "_" alone would turn
// "pre_treatment_vs_post" into "pre" and merge unrelated groups.
py::object group_of(py::handle key) {
    // "B_cell_vs_rest" gives "B_cell" and "tumor_1" gives "tumor"; a key without an underscore is
    // its own group.
    py::list around_vs = key.attr("split")("_vs_");
    if (py::len(around_vs) > 1) return around_vs[0];
    return py::list(key.attr("split")("_"))[0];
}

// Distinct values in their first order.
py::list unique_in_order(const py::object& values) {
    // Relies on dict keys being unique and keeping insertion order, so the values must be
    // hashable.
    return py::list(py::module_::import("builtins").attr("dict").attr("fromkeys")(values));
}

// Works in two passes: the first ranks and cuts each table to a gene list for its group, the
// second, run only with rem_common, drops the genes that several groups share. The second needs
// the complete lists of all groups, so it cannot be merged into the first.
py::object get_markers_from_deg(const cm::Args& a) {
    py::module_ pd = py::module_::import("pandas");
    py::object tables = a["df_dct"];
    py::object ref_col = a["ref_col"];
    py::list keys(tables.attr("keys")());

    // Checks all tables before any is ranked, so a missing score column gives None and not a
    // partly filled dict.
    for (py::handle key : keys) {
        if (!tables[key].attr("columns").contains(ref_col)) {
            cm::print("ERROR: " + cm::shown_text(ref_col) + " not found in column name of DEG results.");
            return py::none();
        }
    }

    py::dict markers;
    for (py::handle key : keys) {
        py::object group = group_of(key);
        py::object table = tables[key];
        // Both bounds must hold; a gene with a missing fraction fails its comparison and is
        // dropped.
        py::object keep = binary_op("ge", table["nz_pct_test"], a["nz_pct_test_min"]) &
                          binary_op("le", table["nz_pct_ref"], a["nz_pct_ref_max"]);
        // The stable sort keeps genes with equal scores in table order, which makes the cut at
        // N_mkrs repeatable. Genes without a score come last and are taken only when the scored
        // ones run out.
        py::object ranked = table.attr("loc")[keep].attr("sort_values")(
            ref_col, py::arg("ascending") = false, py::arg("na_position") = "last", py::arg("kind") = "stable");
        // The genes are the table's index labels. A slice past the end is allowed, so a short
        // table gives a shorter list.
        markers[group] = ranked.attr("index")[py::slice(py::none(), a["N_mkrs"], py::none())].attr("tolist")();
    }

    if (cm::truthy(a["rem_common"])) {
        // Genes in the lists of two groups or more belong to no group.
        py::list all_genes;
        // Each list is made unique first, so a gene counts once per group and a count above 1
        // really means two groups. Otherwise a gene repeated within one table would be taken for a
        // shared one.
        for (auto item : markers)
            for (py::handle gene : unique_in_order(py::reinterpret_borrow<py::object>(item.second)))
                all_genes.append(gene);
        py::object counts = pd.attr("Series")(all_genes, py::arg("dtype") = "object").attr("value_counts")();
        // value_counts puts the genes in its index and the counts in its values, so the mask on
        // the counts selects gene names.
        py::object shared = counts.attr("index")[binary_op("gt", counts, py::int_(1))];
        py::dict particular;
        for (auto item : markers) {
            py::list kept;
            // Ranking order is kept, and removed genes are not replaced by lower-ranked ones.
            // Lists g1, g2, g3 and g2, g4 become g1, g3 and g4. A group that loses every gene
            // keeps its key with an empty list.
            for (py::handle gene : unique_in_order(py::reinterpret_borrow<py::object>(item.second)))
                if (!shared.contains(gene)) kept.append(gene);
            particular[item.first] = kept;
        }
        return std::move(particular);
    }
    // Without rem_common the lists go out as cut, including a gene that one table lists twice.
    return std::move(markers);
}

}  // namespace

void init_markers(py::module_& m) {
    using cm::arg;
    // The default bounds keep genes detected in at least half of the test cells and at most a
    // tenth of the reference cells.
    cm::def(m, "get_markers_from_deg",
            {arg("df_dct"), arg("ref_col", py::str("score")), arg("N_mkrs", py::int_(30)),
             arg("nz_pct_test_min", py::float_(0.5)), arg("nz_pct_ref_max", py::float_(0.1)),
             arg("rem_common", py::bool_(true))},
            get_markers_from_deg,
            "Marker genes per group from a dict of DEG tables.\n\n"
            "Parameters\n----------\n"
            "df_dct : dict\n    Comparison key (``<group>_vs_<other>``) to a DEG table with\n"
            "    ``nz_pct_test``, ``nz_pct_ref`` and the score column.\n"
            "ref_col : str\n    Score column; higher ranks first.\n"
            "N_mkrs : int\n    Genes kept per comparison.\n"
            "nz_pct_test_min, nz_pct_ref_max : float\n    Detection bounds (inclusive) in the test and\n"
            "    the reference group.\n"
            "rem_common : bool\n    Remove genes found in the lists of two groups or more.\n\n"
            "Returns\n-------\ndict or None\n    Group to gene list, groups in first-seen order (a later key of the\n"
            "    same group replaces its list); None, with a printed error, when a table\n"
            "    lacks the score column.");
}

}  // namespace tulvek::datakit
