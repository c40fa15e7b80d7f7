// CellPhoneDB result tables reshaped for statistics and plots: the samples ×
// interactions mean table, the identifier split and the per-sample dot-plot tables.
#include <string>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Brings interaction tables that differ in their rows onto one common list of identifiers. Both
// table builders first select identifiers per table by cutoffs and partners, merge the selections
// in first-met order, and then go back to the full tables to read values for that list. The mean
// table stacks one row per key and leaves gaps as NaN; the dot-plot path keeps one table per key,
// fills gaps with neutral values and adds partner columns split from the identifiers. The split
// exists in a single and a vectorised form, and the vectorised one hands bad identifiers to the
// single one so that both fail alike.
py::list keys_of(const py::object& tables) { return py::list(tables.attr("keys")()); }

// Rows whose cell types (either partner) are among `cells`.
py::object either_partner(const py::object& table, const char* first, const char* second,
                          const py::object& wanted) {
    return table[first].attr("isin")(wanted) | table[second].attr("isin")(wanted);
}

// Distinct identifiers in the order they are first met.
py::object union_of(const py::list& selections) {
    py::module_ pd = py::module_::import("pandas");
    // There is no first selection to append to when the mapping is empty.
    if (py::len(selections) == 0) return pd.attr("Index")(py::list(), py::arg("dtype") = "object");
    py::object all = selections[0];
    if (py::len(selections) > 1) {
        py::list rest;
        for (std::size_t i = 1; i < py::len(selections); ++i) rest.append(selections[i]);
        all = all.attr("append")(rest);
    }
    // unique keeps first-met order, without sorting: selections (x, y) and (y, z) give x, y, z.
    return pd.attr("Index")(pd.attr("unique")(all), py::arg("name") = py::none());
}

// A table's column as values of the given identifiers; NaN where it lacks one.
py::object values_at(const py::object& table, const char* column, const py::object& ids) {
    py::object values = table[column];
    py::object index = values.attr("index");
    // reindex refuses an index with repeated labels, so the first row of each repeated identifier
    // stands for it.
    if (!cm::truthy(index.attr("is_unique"))) values = values[~index.attr("duplicated")()];
    return values.attr("reindex")(ids);
}

py::object cci_get_means(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::object tables = a["cci_df_dct"];
    py::list keys = keys_of(tables);

    py::object ids = a["cci_idx_lst"];
    if (ids.is_none()) {
        py::object cells = a["cells"];
        py::object genes = a["genes"];
        py::list selections;
        for (py::handle key : keys) {
            py::object table = tables[key];
            // A missing p-value compares as false, so such a row selects nothing.
            py::object keep = binary_op("le", table["pval"], a["pval_cutoff"]);
            // An empty list has to skip the filter: isin with no values is false for each row and
            // would drop the whole table.
            if (py::len(cells) > 0) keep = keep & either_partner(table, "cell_A", "cell_B", cells);
            if (py::len(genes) > 0) keep = keep & either_partner(table, "gene_A", "gene_B", genes);
            selections.append(table.attr("index")[keep]);
        }
        ids = union_of(selections);
    } else {
        // Given identifiers bypass the cutoff and both filters. Copying them to a list lets other
        // iterables work and gives the length needed below.
        ids = py::list(ids);
    }

    py::list rows;
    // Values come from the full table, not from the filtered rows. An interaction with p 0.01 in
    // one sample and 0.6 in another passes the 0.05 cutoff once, yet shows its mean in both rows.
    for (py::handle key : keys)
        rows.append(values_at(tables[key], "mean", ids).attr("to_numpy")(py::arg("dtype") = "float64"));
    // vstack refuses an empty list, so without tables a matrix of no rows is built that still has
    // one column per identifier.
    py::object matrix = py::len(rows) > 0
                            ? np.attr("vstack")(rows)
                            : np.attr("empty")(py::make_tuple(0, py::len(ids)));
    return pd.attr("DataFrame")(matrix, py::arg("index") = keys, py::arg("columns") = ids)
        .attr("astype")("float64");
}

// For "L1_R1--T|B" the result is (L1_R1, T|B, L1, R1, T, B). With "L1_R1_X--T|B" the gene pair
// keeps all of L1_R1_X, while the two genes are still L1 and R1. Too few pieces make an index
// lookup raise, which partner_columns relies on for its own errors.
py::object split_interaction(py::handle idx) {
    py::object halves = idx.attr("split")("--");
    py::object gene_pair = halves[py::int_(0)];
    py::object cell_pair = halves[py::int_(1)];
    py::object genes = gene_pair.attr("split")("_");
    py::object cells = cell_pair.attr("split")("|");
    return py::make_tuple(gene_pair, cell_pair, genes[py::int_(0)], genes[py::int_(1)],
                          cells[py::int_(0)], cells[py::int_(1)]);
}

// The six partner columns of every identifier, split in one vectorised pass; an
// identifier that cannot be split raises the error the single split raises.
py::list partner_columns(const py::object& ids) {
    py::module_ pd = py::module_::import("pandas");
    py::object text = pd.attr("Series")(ids, py::arg("dtype") = "object");
    py::object kind = pd.attr("api").attr("types").attr("infer_dtype")(text, py::arg("skipna") = false);
    const std::string inferred = py::str(kind);
    // The string accessor can turn a non-text value into NaN instead of raising, so such input
    // goes through the single split first. With skipna off, a missing identifier among text also
    // leads here.
    if (inferred != "string" && inferred != "empty") {
        for (py::handle id : ids) split_interaction(id);  // raises for the first non-text id
    }
    // The separators are taken literally; as a regular expression, "|" would mean a choice between
    // two empty patterns.
    auto split = [](const py::object& series, const char* separator) {
        return series.attr("str").attr("split")(separator, py::arg("regex") = false);
    };
    // Yields NaN where a list has no piece i, instead of raising, which is why short splits are
    // looked for separately.
    auto piece = [](const py::object& parts, int i) -> py::object { return parts.attr("str")[py::int_(i)]; };
    auto too_short = [](const py::object& parts) {
        return binary_op("lt", parts.attr("str").attr("len")(), py::int_(2));
    };

    py::object halves = split(text, "--");
    py::object bad = too_short(halves);
    // A missing half reads as empty text, which the checks below reject.
    py::object gene_pair = piece(halves, 0).attr("astype")("object").attr("fillna")("");
    py::object cell_pair = piece(halves, 1).attr("astype")("object").attr("fillna")("");
    py::object genes = split(gene_pair, "_");
    py::object cells = split(cell_pair, "|");
    bad = bad | too_short(genes) | too_short(cells);
    // The three checks share one mask, so the first bad identifier in input order is the one
    // reported. "L1_R1" has a single half, is marked bad, and raises when split again here.
    if (cm::truthy(bad.attr("any")())) split_interaction(text[bad].attr("iloc")[py::int_(0)]);

    py::list columns;
    // The order must match partner_names in cci_get_df_to_plot, which pairs them by position.
    // Plain arrays matter too: a Series would be aligned by its 0, 1, 2 labels with the
    // interaction ids and fill the columns with NaN.
    for (py::object column : {gene_pair, cell_pair, piece(genes, 0), piece(genes, 1), piece(cells, 0),
                              piece(cells, 1)})
        columns.append(column.attr("to_numpy")(py::arg("dtype") = "object"));
    return columns;
}

py::object cci_get_df_to_plot(const cm::Args& a) {
    py::object tables = a["df_dct"];
    py::object target_cells = a["target_cells"];
    // An empty list still counts as a filter here and selects nothing, unlike the empty lists of
    // cci_get_means.
    const bool filter_cells = PyList_Check(target_cells.ptr());
    py::list keys = keys_of(tables);

    py::list selections;
    for (py::handle key : keys) {
        py::object table = tables[key];
        // Both cutoffs must hold in the same row of the same table. With the defaults, p 0.005
        // with mean 0.8 in one sample and p 0.2 with mean 3 in another do not select the
        // interaction.
        py::object keep = binary_op("le", table["pval"], a["pval_cutoff"]) &
                          binary_op("ge", table["mean"], a["mean_cutoff"]);
        if (filter_cells) keep = keep & either_partner(table, "cell_A", "cell_B", target_cells);
        selections.append(table.attr("index")[keep]);
    }
    py::object ids = union_of(selections);
    module_attr("display")("Union of Interactions: " + std::to_string(py::len(ids)));

    // The tables built below share these ids in this order, so one split serves them all.
    py::list partners = partner_columns(ids);
    const char* partner_names[] = {"gene_pair", "cell_pair", "gene_A", "gene_B", "cell_A", "cell_B"};
    py::dict result;
    for (py::handle key : keys) {
        py::object table = tables[key];
        py::object index = table.attr("index");
        // As in values_at, reindex needs unique labels and the first row of a repeated id is used.
        if (!cm::truthy(index.attr("is_unique"))) table = table.attr("loc")[~index.attr("duplicated")()];
        // This gives a new table, so the assignments below leave the caller's table as it was.
        py::object plot = table.attr("reindex")(ids);
        // Absence is judged by the index, not by NaN values: a row that exists with a missing mean
        // keeps its NaN and is not turned into 0.
        py::object absent = ~ids.attr("isin")(table.attr("index"));
        plot.attr("loc")[py::make_tuple(absent, "mean")] = 0;
        plot.attr("loc")[py::make_tuple(absent, "pval")] = 1;
        // Columns of the same name from the table are overwritten, so that rows for absent ids
        // have their partners filled in as well.
        for (int i = 0; i < 6; ++i) plot[partner_names[i]] = partners[i];
        result[key] = plot;
    }
    return std::move(result);
}

}  // namespace

void init_cci_means(py::module_& m) {
    using cm::arg;
    cm::def(m, "cci_get_means",
            {arg("cci_df_dct"), arg("cci_idx_lst", py::none()), arg("cells", py::list()),
             arg("genes", py::list()), arg("pval_cutoff", py::float_(0.05))},
            cci_get_means,
            "Samples × interactions table of CellPhoneDB mean values.\n\n"
            "Parameters\n----------\n"
            "cci_df_dct : dict\n    Sample (or condition) to interaction table, indexed by interaction id.\n"
            "cci_idx_lst : list, optional\n    Interaction ids to report, used as the columns as given. By\n"
            "    default the union of the ids that pass the filters below in any table.\n"
            "cells : list\n    Keep interactions whose sender or receiver is one of these (empty: all).\n"
            "genes : list\n    Keep interactions with either partner among these (empty: all).\n"
            "pval_cutoff : float\n    Keep interactions whose p-value is at most this.\n\n"
            "Returns\n-------\npandas.DataFrame\n    One row per key, one float column per interaction; NaN where a\n"
            "    table lacks the interaction. The filters choose columns only.");
    cm::def(m, "get_cci_means",
            {arg("cci_df_dct"), arg("cci_idx_lst", py::none()), arg("cells", py::list()),
             arg("genes", py::list()), arg("pval_cutoff", py::float_(0.05))},
            [](const cm::Args& a) -> py::object {
                // The lookup goes through the module, so a function put in place of cci_get_means
                // there also serves this alias.
                return module_attr("cci_get_means")(a["cci_df_dct"], a["cci_idx_lst"], a["cells"],
                                                    a["genes"], a["pval_cutoff"]);
            },
            "Same as :func:`cci_get_means`.");
}

void init_cci_plot(py::module_& m) {
    using cm::arg;
    cm::def(m, "cpdb_get_gp_n_cp", {arg("idx")},
            [](const cm::Args& a) { return split_interaction(a["idx"]); },
            "Split a CellPhoneDB interaction id.\n\n"
            "Parameters\n----------\n"
            "idx : str\n    ``geneA_geneB--cellA|cellB``; complexes keep their ``+``.\n\n"
            "Returns\n-------\ntuple of str\n"
            "    (gene pair, cell pair, gene_A, gene_B, cell_A, cell_B); further pieces of\n"
            "    any split are ignored.\n\n"
            "Raises\n------\nIndexError\n    If a split yields fewer than two pieces.");
    cm::def(m, "cci_get_df_to_plot",
            {arg("df_dct"), arg("pval_cutoff", py::float_(0.01)), arg("mean_cutoff", py::int_(1)),
             arg("target_cells", py::none())},
            cci_get_df_to_plot,
            "Per-sample interaction tables over one common set of interactions, for dot plots.\n\n"
            "Parameters\n----------\n"
            "df_dct : dict\n    Sample to interaction table.\n"
            "pval_cutoff : float\n    An interaction is selected where its p-value is at most this ...\n"
            "mean_cutoff : float\n    ... and its mean at least this, in any table.\n"
            "target_cells : list, optional\n    Only a list filters: sender or receiver among these.\n\n"
            "Returns\n-------\ndict\n    Key to table over the union of selected ids (the count is shown in\n"
            "    the notebook); a table lacking an id has mean 0 and pval 1 there. The\n"
            "    gene_pair, cell_pair, gene_A, gene_B, cell_A and cell_B columns come from the ids.");
}

}  // namespace tulvek::datakit
