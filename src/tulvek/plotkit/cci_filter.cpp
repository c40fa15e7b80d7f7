// Narrows one stored CellPhoneDB table to what the interaction dot plot draws:
// interactions between requested cell types, involving a requested gene (a partner
// or a member of a partner's complex), passing the cut-offs, among the best-ranked
// gene pairs. Works on copies; the stored table is never modified.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// Matches a whole gene name, alone or as a "+"-separated member of a complex.
constexpr const char* kGenePattern = R"((?:^|\+)(?:%s)(?:\+|$))";

py::str gene_pattern(py::handle target_genes) {
    py::object escape = py::module_::import("re").attr("escape");
    py::list escaped;
    for (py::handle gene : target_genes) escaped.append(escape(gene));
    py::object joined = py::str("|").attr("join")(escaped);
    return py::str(kGenePattern).attr("__mod__")(py::make_tuple(joined));
}

// Row mask of the values that are text and contain the pattern; other values
// (missing, numbers) never match.
py::object text_contains(py::handle column, py::handle pattern) {
    py::object builtins = py::module_::import("builtins");
    py::object np = py::module_::import("numpy");
    py::object values = py::module_::import("pandas").attr("Series")(
        column.attr("to_numpy")(py::arg("dtype") = "object"), py::arg("dtype") = "object");
    py::object is_text = values
                             .attr("apply")(builtins.attr("isinstance"),
                                            py::arg("args") = py::make_tuple(builtins.attr("str")))
                             .attr("astype")("bool")
                             .attr("to_numpy")();
    py::object found = np.attr("zeros")(py::len(values), py::arg("dtype") = "bool");
    if (cm::truthy(is_text.attr("any")())) {
        py::object hits = values[is_text].attr("str").attr("contains")(pattern, py::arg("regex") = true);
        found[is_text] = hits.attr("to_numpy")(py::arg("dtype") = "bool");
    }
    return found;
}

py::object get_subset_from_cci_result_df(const cm::Args& a) {
    py::object table = a["cci_res_df"];
    py::str pattern = gene_pattern(a["target_genes"]);
    py::object in_a = text_contains(table[a["colA"]], pattern);
    py::object in_b = text_contains(table[a["colB"]], pattern);
    return table.attr("loc")[in_a | in_b].attr("copy")(py::arg("deep") = true);
}

bool non_empty_list(py::handle value) { return PyList_Check(value.ptr()) && py::len(value) > 0; }

py::object sorted_stable(py::handle table, const char* column) {
    return table.attr("sort_values")(column, py::arg("kind") = "stable");
}

// The longest run of best-ranked rows (p-value up, mean down) that involves at most
// `n` distinct gene pairs; a stop at the first or second row keeps that row.
py::object top_gene_pairs(py::handle table, long long n) {
    py::object np = py::module_::import("numpy");
    py::object pval = table[py::str("pval")].attr("to_numpy")(py::arg("dtype") = "float64");
    py::object mean = table[py::str("mean")].attr("to_numpy")(py::arg("dtype") = "float64");
    // np.lexsort is stable: rows equal in both keys keep the gene-pair, cell-pair order.
    py::object order = np.attr("lexsort")(py::make_tuple(-mean, pval));
    py::object ranked = table.attr("iloc")[order];
    py::object first_seen = ~ranked[py::str("gene_pair")].attr("duplicated")();
    py::object over = first_seen.attr("cumsum")().attr("to_numpy")().attr("__gt__")(n);
    if (!cm::truthy(over.attr("any")())) return ranked;
    const long long stop = py::cast<long long>(np.attr("argmax")(over)) + 1;  // 1-based position
    const long long keep = stop > 2 ? stop - 1 : stop;
    return ranked.attr("iloc")[py::slice(0, static_cast<py::ssize_t>(keep), 1)];
}

// The filter's stages, each on the rows the one before left. The cell and gene stages
// apply only to a non-empty list.
py::object between_cells(const py::object& df, py::handle target_cells) {
    if (!non_empty_list(target_cells)) return df;
    py::object both =
        df[py::str("cell_A")].attr("isin")(target_cells) & df[py::str("cell_B")].attr("isin")(target_cells);
    return df.attr("loc")[both];
}

py::object with_genes(const py::object& df, py::handle target_genes) {
    if (!non_empty_list(target_genes)) return df;
    return tool_global("get_subset_from_cci_result_df")(df, target_genes, py::arg("colA") = "gene_A",
                                                        py::arg("colB") = "gene_B");
}

py::object passing_cutoffs(const py::object& df, py::handle pval_cutoff, py::handle mean_cutoff) {
    return df.attr("loc")[df[py::str("pval")].attr("le")(pval_cutoff) &
                          df[py::str("mean")].attr("ge")(mean_cutoff)];
}

py::object filter_cci_df(const cm::Args& a) {
    py::object df = cm::deepcopy(a["cci_df"]);
    py::object target_cells = a["target_cells"];
    py::object target_genes = a["target_genes"];

    // Each notice names a filter that was asked for; a table without rows before it
    // says nothing here (the end returns None).
    df = between_cells(df, target_cells);
    if (non_empty_list(target_cells) && py::len(df) == 0) {
        cm::print(py::str("WARNING: no CCIs found for target cells: ") + py::str(target_cells));
        return py::none();
    }
    df = with_genes(df, target_genes);
    if (non_empty_list(target_genes) && py::len(df) == 0) {
        cm::print(py::str("WARNING: no CCIs found for target genes: ") + py::str(target_genes));
        return py::none();
    }

    df = sorted_stable(sorted_stable(df, "cell_pair"), "gene_pair");
    df = passing_cutoffs(df, a["pval_cutoff"], a["mean_cutoff"]);

    py::object n = a["n_gene_pairs"];
    const bool integral = py::isinstance(n, py::module_::import("numbers").attr("Integral"));
    if (integral) {
        const long long limit = cm::index_value(n);
        if (static_cast<long long>(py::len(df)) > limit) df = top_gene_pairs(df, limit);
    }
    if (py::len(df) == 0) return py::none();
    return df;
}

}  // namespace

std::string cci_empty_reason(py::handle table, py::handle target_cells, py::handle target_genes,
                             py::handle pval_cutoff, py::handle mean_cutoff) {
    py::object df = py::reinterpret_borrow<py::object>(table);
    if (py::len(df) == 0) return "the stored table holds no interaction";
    // Each stage is named with the ones before it, which chose the rows it saw.
    std::string scope;
    if (non_empty_list(target_cells)) {
        const std::string cells = "the target cells " + cm::shown_text(py::str(target_cells));
        // Names the table does not hold at all (another taxonomy level, a misspelling)
        // are told apart from cell types that only never meet.
        const bool any_stored = cm::truthy((df[py::str("cell_A")].attr("isin")(target_cells) |
                                            df[py::str("cell_B")].attr("isin")(target_cells))
                                               .attr("any")());
        if (!any_stored) return "none of " + cells + " is a cell type of the stored table";
        df = between_cells(df, target_cells);
        scope = " between " + cells;
        if (py::len(df) == 0) return "none" + scope;
    }
    if (non_empty_list(target_genes)) {
        df = with_genes(df, target_genes);
        const std::string genes = "the target genes " + cm::shown_text(py::str(target_genes));
        if (py::len(df) == 0) return "none" + scope + " involves " + genes;
        scope += " involving " + genes;
    }
    return "none" + scope + " passes p <= " + cm::shown_text(py::str(pval_cutoff)) + " and mean >= " +
           cm::shown_text(py::str(mean_cutoff));
}

void register_cci_filter(py::module_& m) {
    using cm::arg;
    cm::def(m, "get_subset_from_cci_result_df",
            {arg("cci_res_df"), arg("target_genes"), arg("colA", py::str("gene_A")),
             arg("colB", py::str("gene_B"))},
            get_subset_from_cci_result_df,
            "The interactions in which a target gene is a partner or a member of a complex.\n\n"
            "Parameters\n----------\n"
            "cci_res_df : pandas.DataFrame\n    One CellPhoneDB table; not modified.\n"
            "target_genes : sequence of str\n    Gene names, matched literally and whole: ITGB1\n"
            "    matches \"ITGB1\" and \"ITGA4+ITGB1\", never \"ITGB1BP1\".\n"
            "colA, colB : str\n    The partner columns searched.\n\n"
            "Returns\n-------\npandas.DataFrame\n"
            "    A deep copy of the matching rows, in the input order.");
    cm::def(m, "_filter_cci_df",
            {arg("cci_df"), arg("n_gene_pairs", py::none()), arg("target_cells", py::none()),
             arg("target_genes", py::none()), arg("pval_cutoff", py::float_(0.05)),
             arg("mean_cutoff", py::float_(0.1))},
            filter_cci_df,
            "One CellPhoneDB table narrowed to the interactions a dot plot shows.\n\n"
            "Parameters\n----------\n"
            "cci_df : pandas.DataFrame\n    One CellPhoneDB table; not modified.\n"
            "n_gene_pairs : int, optional\n    Keep the best-ranked rows (p-value ascending, mean\n"
            "    descending) up to this many distinct gene pairs; any non-integer keeps all.\n"
            "target_cells : list of str, optional\n    Both partners' cell types must be listed.\n"
            "target_genes : list of str, optional\n    A partner gene (or complex member) must be\n"
            "    listed.\n"
            "pval_cutoff : float\n    Largest p-value kept.\n"
            "mean_cutoff : float\n    Smallest mean kept.\n\n"
            "Returns\n-------\npandas.DataFrame or None\n"
            "    The kept rows (gene-pair, cell-pair order, or ranked when cut), or None when\n"
            "    nothing is left. A cell or gene filter that leaves nothing prints a warning.");
}

}  // namespace tulvek::plotkit
