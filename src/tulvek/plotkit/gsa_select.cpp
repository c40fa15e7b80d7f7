// From the stored enrichment results to the rows the enrichment tool draws: which
// uns store to read, one comparison out of a cell type's entry, and the filter
// that keeps the significant gene sets of one table, ordered and cut.
#include <cmath>
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// The reference key is returned only after a look into uns, but the plain key is returned
// unchecked. With mode "gsea", use_ref true and no "GSEA_vs_ref" stored, the result is "GSEA",
// which may be absent too, so the caller has to test what it reads.
py::object select_gsa_item(const cm::Args& a) {
    const bool use_ref = cm::truthy(a["use_ref"]);
    const bool gsea = a["gsa_mode"].equal(py::str("gsea"));
    const char* ref_key = gsea ? "GSEA_vs_ref" : "GSA_vs_ref_up";
    if (use_ref && a["adata"].attr("uns").contains(py::str(ref_key))) return py::str(ref_key);
    return py::str(gsea ? "GSEA" : "GSA_up");
}

py::object safe_get_nested(const cm::Args& a) {
    py::object obj = a["obj"];
    py::object comp_item = a["comp_item"];
    if (comp_item.is_none()) return obj;
    // A failed lookup gives back the whole entry, so the result alone does not tell whether it was
    // narrowed; bar_title in gsa_tool.cpp looks for the key in the stored dict itself.
    return cm::guarded_value([&]() -> py::object { return obj[comp_item]; }, obj);
}

// The filter's two cut-offs, each on the rows the one before left.
py::object passing_pval(const py::object& df, py::handle pval_cutoff) {
    // The column holds negative logarithms, so the cut-off is converted and the comparison turns
    // round: 0.05 becomes about 1.301, and a row at 2.0 (p = 0.01) passes. A row exactly at the
    // cut-off is kept, one with NaN is dropped.
    const double neg_log_p_cutoff = -std::log10(py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(pval_cutoff))));
    return df.attr("loc")[df[py::str("-log(p-val)")].attr("ge")(neg_log_p_cutoff)];
}

bool has_nes(const py::object& df) { return cm::truthy(df.attr("columns").attr("__contains__")(py::str("NES"))); }

// A table without the column passes through whole. The sign is ignored, so with a cut-off of 1.5 a
// score of -1.8 stays; a NaN score fails even a cut-off of 0.
py::object passing_nes(const py::object& df, py::handle nes_cutoff) {
    if (!has_nes(df)) return df;
    return df.attr("loc")[df[py::str("NES")].attr("abs")().attr("ge")(nes_cutoff)];
}

py::object filter_gsea(const cm::Args& a) {
    py::object df = cm::deepcopy(a["gsea_df"]);
    df = passing_nes(passing_pval(df, a["pval_cutoff"]), a["nes_cutoff"]);
    // Sorting has to come before the cut below, or the rows kept would be the first stored ones
    // instead of the first in rank. With a single sort column, the stable sort leaves ties in
    // stored order.
    df = df.attr("sort_values")(a["sort_by"], py::arg("ascending") = a["ascending"],
                                py::arg("kind") = "stable");
    py::object builtins = py::module_::import("builtins");
    py::object n = builtins.attr("min")(a["N_max_to_show"], py::len(df));
    return df.attr("iloc")[builtins.attr("slice")(py::none(), n)];
}

}  // namespace

std::string gsa_empty_reason(py::handle table, py::handle pval_cutoff, py::handle nes_cutoff,
                             py::handle n_max_to_show) {
    const std::string p = "p <= " + cm::shown_text(py::str(pval_cutoff));
    py::object df = passing_pval(py::reinterpret_borrow<py::object>(table), pval_cutoff);
    if (py::len(df) == 0) return "no gene set has " + p;
    if (py::len(passing_nes(df, nes_cutoff)) == 0)
        return "|NES| >= " + cm::shown_text(py::str(nes_cutoff)) + " leaves none of the gene sets with " + p;
    // Reached by elimination: rows survived both cut-offs, so only the row limit can have removed
    // them, for example a limit of 0.
    return "n_pws_to_show " + cm::shown_text(py::str(n_max_to_show)) + " keeps none";
}

// The code in gsa_tool.cpp reaches these functions through tool_global by the names given here and
// passes the filter's options by keyword, so renaming a function or an argument means changing
// those calls too.
void register_gsa_selection(py::module_& m) {
    using cm::arg;
    using cm::Check;
    cm::def(m, "_select_gsa_item",
            {arg("adata"), cm::kwarg("gsa_mode", Check::Any, "GSAMode"),
             cm::kwarg("use_ref", Check::Bool, "bool")},
            select_gsa_item,
            "The uns key of the stored enrichment results to read.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Only the keys of ``adata.uns`` are consulted.\n"
            "gsa_mode : str\n    \"gsea\" selects GSEA results; any other mode the GO results.\n"
            "use_ref : bool\n    Prefer the results against the reference condition when stored.\n\n"
            "Returns\n-------\nstr\n"
            "    \"GSEA\" or \"GSEA_vs_ref\" for mode \"gsea\", otherwise \"GSA_up\" or\n"
            "    \"GSA_vs_ref_up\"; the reference key only when ``use_ref`` is true and that\n"
            "    key is in ``adata.uns``.",
            "GSASource");
    cm::def(m, "_safe_get_nested",
            {arg("obj", Check::Any, "Any"), arg("comp_item", Check::Any, "Optional[str]")},
            safe_get_nested,
            "One comparison's entry out of a cell type's enrichment results.\n\n"
            "Parameters\n----------\n"
            "obj : Any\n    A cell type's entry: a dict comparison -> table, or a table.\n"
            "comp_item : str or None\n    The comparison key.\n\n"
            "Returns\n-------\nAny\n"
            "    ``obj[comp_item]``; ``obj`` itself when ``comp_item`` is None or the lookup\n"
            "    fails.",
            "Any");
    // filter_table passes every option explicitly, so these defaults matter only to other callers.
    cm::def(m, "_filter_gsea",
            {arg("gsea_df"), arg("N_max_to_show", py::int_(30)), arg("pval_cutoff", py::float_(0.05)),
             arg("nes_cutoff", py::int_(0)), arg("sort_by", py::str("-log(p-val)")),
             arg("ascending", py::bool_(false))},
            filter_gsea,
            "The significant gene sets of one enrichment table, ordered and cut.\n\n"
            "Parameters\n----------\n"
            "gsea_df : pandas.DataFrame\n    Needs \"-log(p-val)\"; \"NES\" is used when present. "
            "Not modified.\n"
            "N_max_to_show : int\n    Most rows returned.\n"
            "pval_cutoff : float\n    Rows with -log(p-val) >= -log10(pval_cutoff) pass.\n"
            "nes_cutoff : float\n    With an \"NES\" column, rows with |NES| >= nes_cutoff pass.\n"
            "sort_by : str or list of str\n    Sort column(s).\n"
            "ascending : bool\n    Sort direction; False puts the largest values first.\n\n"
            "Returns\n-------\npandas.DataFrame\n"
            "    A new table with every column and index label of the input.\n\n"
            "Raises\n------\nKeyError\n"
            "    The table lacks \"-log(p-val)\" or a sort column.");
}

}  // namespace tulvek::plotkit
