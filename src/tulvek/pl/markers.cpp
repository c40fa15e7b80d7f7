// Condition-specific marker genes from one cell type's stored DEG tables.
#include <string>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// The p-value column that belongs to a score column of the pipeline's DEG tables.
std::string paired_pvalue_column(py::handle table, const std::string& score_col) {
    py::object columns = table.attr("columns");
    // Uses the last "score" in the name and swaps it for "pval", where 5 is the length of "score".
    // For "nz_pct_score" the position is 7, which gives "nz_pct_pval".
    const auto at = score_col.rfind("score");
    if (at != std::string::npos) {
        std::string paired = score_col.substr(0, at) + "pval" + score_col.substr(at + 5);
        if (columns.contains(py::str(paired))) return paired;
    }
    if (columns.contains(py::str("pval_adj"))) return "pval_adj";
    // Returned without a look at the table; the caller's check for missing columns reports it if
    // it is absent.
    return "pval";
}

// "Tumor_vs_rest" -> "Tumor": the condition a comparison is about. The label stays
// Python text, so any condition (a lone surrogate too) names its markers exactly.
py::str comparison_group(py::handle key) {
    py::str text(key);
    // Searches from the right, so only the last "_vs_" splits the name: "A_vs_B_vs_rest" belongs
    // to "A_vs_B".
    const auto at = py::cast<py::ssize_t>(text.attr("rfind")("_vs_"));
    // Covers both -1, when there is no separator, and 0, when nothing stands before it; the whole
    // key is then the group, so it is never cut to an empty name. For "Tumor_vs_rest" the position
    // is 5 and the slice gives "Tumor".
    return at <= 0 ? text : py::str(text[py::slice(0, at, 1)]);
}

// Reads one gene per line, skipping blank lines and those starting with "#". Names are stored in
// upper case, so whoever tests membership must convert to upper case first, as find_markers_impl
// does.
py::object surface_set() {
    py::object text = cm::resource_text("pl/resources/surface_markers.txt");
    py::set genes;
    for (py::handle line : text.attr("splitlines")()) {
        py::str item = py::str(line).attr("strip")();
        if (py::len(item) == 0 || cm::truthy(item.attr("startswith")("#"))) continue;
        genes.add(item.attr("upper")());
    }
    // Frozen because the set is also published as a module attribute, where callers could
    // otherwise change it.
    return py::module_::import("builtins").attr("frozenset")(genes);
}

// Filters each table on its own and collects two results: the kept rows under the original
// comparison key, and the gene names under the condition that comparison_group derives from it. An
// unsuitable table raises, so no partial result is returned.
py::object find_markers_impl(const cm::Args& a) {
    if (!py::isinstance<py::dict>(a["deg_dct"]))
        throw py::type_error("deg_dct must be a dict of DEG tables (comparison -> DataFrame), got " +
                             std::string(cm::type_name(a["deg_dct"])));
    py::dict tables = a["deg_dct"];
    const std::string score_col = py::str(a["score_col"]);
    const double score_cutoff = as_double(a["score_cutoff"]);
    const double pval_cutoff = as_double(a["pval_cutoff"]);
    const double fc_cutoff = as_double(a["nz_pct_fc_cutoff"]);
    const py::object n_max = a["n_markers_max"];
    const bool surface_only = cm::truthy(a["surfaceome_only"]);
    const bool verbose = cm::truthy(a["verbose"]);
    // Built anew for this call, so rebinding SURFACE_MARKERS from Python does not change the
    // search.
    py::object surface = surface_set();

    py::dict markers, updated;
    for (auto item : tables) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object table = py::reinterpret_borrow<py::object>(item.second);
        require_frame(table, ("DEG table '" + cm::shown_text(key) + "'").c_str());
        const std::string pcol = paired_pvalue_column(table, score_col);
        py::list needed;
        needed.append(score_col);
        needed.append(pcol);
        // The detection columns are demanded only when the ratio is tested, so tables without them
        // still work with a cut-off of 0.
        if (fc_cutoff > 0) {
            needed.append("nz_pct_test");
            needed.append("nz_pct_ref");
        }
        py::list missing;
        for (py::handle column : needed)
            if (!table.attr("columns").contains(column)) missing.append(column);
        if (py::len(missing) > 0)
            throw py::key_error("DEG table '" + cm::shown_text(key) + "' lacks the column(s) " +
                                cm::shown_text(missing));

        // The copy takes the added columns, which leaves the caller's table as it was.
        py::object work = table.attr("copy")();
        // Gene names come from the "gene" column if there is one, else from the index. Either way
        // the Series has the table's index, so it lines up with work in the surface test and in
        // the lookup by row label below.
        py::object genes = table.attr("columns").contains("gene")
                               ? table["gene"].attr("astype")("str")
                               : py::module_::import("pandas").attr("Series")(
                                     table.attr("index").attr("astype")("str"), py::arg("index") = table.attr("index"));
        // Both limits are inclusive, and a NaN score or p-value compares as false, which drops the
        // gene.
        py::object keep = work[py::str(score_col)].attr("ge")(score_cutoff) &
                          work[py::str(pcol)].attr("le")(pval_cutoff);
        if (fc_cutoff > 0) {
            QuietWarnings quiet;  // zero detection among the rest gives an infinite fold change
            // Detection of 0.45 against 0.25 gives 1.8 and passes a cut-off of 1.5. A gene
            // detected only in the test group gives infinity and passes too, while 0 / 0 gives NaN
            // and fails.
            work["nz_pct_fc"] = work["nz_pct_test"].attr("astype")("float64") /
                                work["nz_pct_ref"].attr("astype")("float64");
            keep = keep & work["nz_pct_fc"].attr("ge")(fc_cutoff);
            quiet.close();
        }
        work["is_surface"] = genes.attr("str").attr("upper")().attr("isin")(surface);
        if (surface_only) keep = keep & work["is_surface"];
        // Missing values in the filter, which nullable columns can produce, count as "not kept".
        // The stable sort leaves genes with equal scores in table order, so the cut by head is
        // repeatable.
        py::object chosen = work[keep.attr("fillna")(false).attr("astype")("bool")]
                                .attr("sort_values")(py::str(score_col), py::arg("ascending") = false,
                                                     py::arg("kind") = "stable")
                                .attr("head")(n_max);
        updated[key] = chosen;

        py::str group = comparison_group(key);
        // Several comparisons can be about one condition, such as "Tumor_vs_rest" and
        // "Tumor_vs_Normal". Their genes are joined without repeats in table order, so the joined
        // list can be longer than n_markers_max, which limits each table separately.
        py::list listed = markers.contains(group) ? py::list(markers[group]) : py::list();
        // Looked up through the sorted rows' index, so the names come out best score first.
        py::list names = genes.attr("loc")[chosen.attr("index")].attr("tolist")();
        for (py::handle gene : names)
            if (!listed.contains(gene)) listed.append(gene);
        markers[group] = listed;
        if (verbose) {
            py::list shown = names[py::slice(0, 8, 1)];
            cm::print(cm::shown_text(key) + ": " + std::to_string(py::len(names)) + " marker(s)" +
                      (py::len(names) ? " " + str_of(py::str(", ").attr("join")(shown)) : std::string()) +
                      (py::len(names) > 8 ? ", ..." : ""));
        }
    }
    return py::make_tuple(markers, updated);
}

}  // namespace

// Tests each group against all other cells given, on a temporary AnnData built from the arguments.
// The caller passes log-normalised expression with one label per row, and makes sure that there
// are at least two levels.
py::dict discover_markers(py::handle expr, py::handle labels, py::handle levels, py::handle var_names) {
    py::object pd = py::module_::import("pandas");
    py::object sc = py::module_::import("scanpy");
    py::dict obs_columns;
    obs_columns["group"] = pd.attr("Categorical")(to_list(labels), py::arg("categories") = levels);
    py::object obs = pd.attr("DataFrame")(obs_columns);
    // AnnData works with text names for its observations, while a new DataFrame is numbered with
    // integers.
    obs.attr("index") = obs.attr("index").attr("astype")("str");
    py::object var =
        pd.attr("DataFrame")(py::arg("index") = pd.attr("Index")(to_list(var_names)).attr("astype")("str"));
    py::object data = py::module_::import("anndata").attr("AnnData")(py::arg("X") = expr, py::arg("obs") = obs,
                                                                    py::arg("var") = var);
    py::object table;
    {
        QuietWarnings quiet;
        // pts adds the share of detecting cells per group, which the filter below reads as
        // pct_nz_group. use_raw is off so that the test uses the matrix passed in.
        sc.attr("tl").attr("rank_genes_groups")(data, "group", py::arg("method") = "wilcoxon",
                                                py::arg("use_raw") = false, py::arg("pts") = true);
        // A group of None asks for the results of all groups in one table, which the loop below
        // splits again.
        table = sc.attr("get").attr("rank_genes_groups_df")(data, py::arg("group") = py::none());
        quiet.close();
    }
    // All three limits are inclusive and must hold together. The fold change is signed, so genes
    // that are lower in the group than in the rest are left out.
    py::object keep = table["pvals_adj"].attr("le")(0.05) & table["logfoldchanges"].attr("ge")(0.5) &
                      table["pct_nz_group"].attr("ge")(0.1);
    table = table[keep];
    py::dict out;
    // Each level gets an entry, even an empty list when no gene passed; tidy_markers then makes no
    // block for it.
    for (py::handle level : levels) {
        py::object rows = table[cm::eq(table["group"].attr("astype")("str"), py::str(level))];
        // Best score first matters to tidy_markers, which cuts each list from the end.
        out[level] = rows.attr("sort_values")("scores", py::arg("ascending") = false, py::arg("kind") = "stable")
                         ["names"].attr("astype")("str").attr("tolist")();
    }
    return out;
}

// Publishes the surface gene set and registers the search. The option names are the keys that
// find_markers_impl reads, so both must change together.
void init_markers(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    m.attr("SURFACE_MARKERS") = surface_set();
    cm::def(m, "find_condition_specific_markers",
            {arg("deg_dct"), kwarg("score_col", py::str("nz_pct_score"), Check::Str),
             kwarg("n_markers_max", py::int_(50), Check::Int), kwarg("score_cutoff", py::float_(0.25), Check::Float),
             kwarg("pval_cutoff", py::float_(0.05), Check::Float),
             kwarg("nz_pct_fc_cutoff", py::float_(1.5), Check::Float),
             kwarg("surfaceome_only", py::bool_(true), Check::Bool), kwarg("verbose", py::bool_(false), Check::Bool)},
            find_markers_impl,
            "Marker genes of each condition from one cell type's stored DEG tables.\n\n"
            "Called by the condition-specific marker dot tool as\n"
            "``find_condition_specific_markers(adata.uns[deg_key][target_cell],\n"
            "score_col=find_cfg.score_col, n_markers_max=..., score_cutoff=...,\n"
            "pval_cutoff=..., nz_pct_fc_cutoff=find_cfg.fc_cutoff, surfaceome_only=...,\n"
            "verbose=False)``; the tool unpacks the pair, hands the marker dict to\n"
            "``plot_marker_exp(markers=...)`` and returns the tables as ``table_summaries``.\n\n"
            "A gene marks the condition of a comparison ('Tumor_vs_rest' -> 'Tumor') when its\n"
            "``score_col`` is at least ``score_cutoff``, the paired p-value (``nz_pct_pval``\n"
            "for ``nz_pct_score``, ``pval`` for ``score``; else ``pval_adj`` or ``pval``) is at\n"
            "most ``pval_cutoff``, its detection ratio ``nz_pct_test / nz_pct_ref`` is at least\n"
            "``nz_pct_fc_cutoff`` (not tested when the cut-off is 0), and, with\n"
            "``surfaceome_only``, it is in the package's list of well-known cell-surface genes\n"
            "(``SURFACE_MARKERS``; matched case-insensitively). The best ``n_markers_max`` by\n"
            "``score_col`` are kept. The input tables are not modified.\n\n"
            "Returns\n-------\n"
            "(dict, dict)\n"
            "    Condition -> list of marker genes (best first), and comparison -> a new table\n"
            "    of the markers' rows with the added columns ``nz_pct_fc`` and ``is_surface``.\n\n"
            "Raises\n------\n"
            "TypeError\n    ``deg_dct`` is not a dict of DataFrames.\n"
            "KeyError\n    A table lacks a column the search needs (the message names it).\n");
}

}  // namespace tulvek::pl
