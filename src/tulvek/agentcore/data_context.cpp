// The dataset description that every model call carries: the matrix's size and
// columns, the species, tissue, conditions and cell types, the tumour-origin cell
// type, and which precomputed results are stored. Built once per set-up.
#include <string>
#include <utility>
#include <vector>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// Turns a processed AnnData into the text block for the model, reading obs, var and uns. The
// description is one Python string that grows line by line in a fixed order, and the tumour-origin
// helpers are shared with find_tumor_origin_celltype so that both give the same label. Two tables
// drive the closing part: one picks the stores whose columns are listed, the other the stores that
// are named, and a store absent from uns is skipped. Other missing keys or columns raise instead
// of leaving a gap.
py::str join(py::handle values) { return py::str(", ").attr("join")(values); }

// Takes the value of the first key in the mapping's own order; an empty mapping raises IndexError.
py::object first_value(py::handle mapping) {
    py::list keys(mapping.attr("keys")());
    return mapping[keys[0]];
}

// Labels of `celltype_major` among the flagged tumour-origin cells, most frequent
// first. A categorical column would also list its unused categories with a count of
// 0; only labels that occur are ranked, so an unused category is never named.
py::object ranked_tumor_origin_labels(py::handle adata) {
    py::object obs = adata.attr("obs");
    // The element-wise comparison gives a row mask, so cells whose flag is anything but True drop
    // out before counting.
    py::object flagged = cm::eq(obs[py::str("tumor_origin_ind")], py::bool_(true));
    py::object counts = obs[flagged][py::str("celltype_major")].attr("value_counts")();
    // value_counts already sorts by falling count and the filter keeps that order. Counts of T
    // 120, B 5 and an unused NK 0 give the labels T, B.
    return counts[counts.attr("__gt__")(0)].attr("index");
}

// The top label, or "unassigned, <second>" when the top one is "unassigned".
py::object tumor_origin_from_ranking(py::handle labels) {
    // Raises IndexError when no cell is flagged, since the ranking is then empty.
    py::object top = labels[py::int_(0)];
    if (!top.equal(py::str("unassigned"))) return top;
    // The labels "unassigned", "Epithelial" give "unassigned, Epithelial"; with "unassigned" alone
    // the second lookup raises IndexError. The one-element tuple makes the label a single format
    // argument whatever its type.
    return py::str("unassigned, %s").attr("__mod__")(py::make_tuple(labels[py::int_(1)]));
}

py::object find_tumor_origin_celltype(const cm::Args& a) {
    py::object adata = a["adata"];
    // Tested first, so a matrix without a tumour needs neither tumor_origin_ind nor its ranking.
    if (!cm::truthy(adata.attr("uns")[py::str("usr_param")][py::str("tumor_id")]))
        return py::none();
    return tumor_origin_from_ranking(ranked_tumor_origin_labels(adata));
}

// One line of the stored-results list. With before_level set, the sentence is before_level + level
// + after_level, so after_level must start with its own space: for DEG and the level
// "celltype_minor" it reads "DEG results for each celltype_minor comparing one condition versus
// the rest." With a null before_level, after_level is the whole sentence.
struct StoreLine {
    const char* key;
    const char* label;
    const char* before_level;  // nullptr: the explanation names no level
    const char* after_level;
};

// Precomputed results, in the order the description lists them.
const StoreLine kStores[] = {
    {"CCI", "\n - uns['CCI']: ", nullptr,
     "Cell-cell interaction (CellPhoneDB) results per condition."},
    {"CCI_sample", "\n - uns['CCI_sample']: ", nullptr,
     "Cell-cell interaction (CellPhoneDB) results per sample."},
    {"DEG", "\n - uns['DEG']: ", "DEG results for each ",
     " comparing one condition versus the rest."},
    {"DEG_vs_ref", "\n - uns['DEG_vs_ref']: ", "DEG results for each ",
     " comparing one condition versus the reference condition."},
    {"GSEA", "\n - uns['GSEA']: ", "GSEA results for each ",
     " comparing one condition versus the rest."},
    {"GSEA_vs_ref", "\n - uns['GSEA_vs_ref']: ", "GSEA results for each ",
     " comparing one condition versus the reference condition."},
    {"GSA_up", "\n - uns['GSA_up']: ", "GO(GSA) results for each ",
     " comparing one condition versus the rest."},
    {"GSA_vs_ref_up", "\n - uns['GSA_vs_ref_up']: ", "GO(GSA) results for each ",
     " comparing one condition versus the reference condition."},
};

// Stores whose first table's columns are listed: CCI one level deep, the others two.
const std::pair<const char*, const char*> kColumnLines[] = {
    {"CCI", "\n - CCI DataFrame columns: "},
    {"DEG", "\n - DEG DataFrame columns: "},
    {"GSEA", "\n - GSEA DataFrame columns: "},
    {"GSA_up", "\n - GSA DataFrame columns: "},
};

py::object description(py::handle adata) {
    py::object obs = adata.attr("obs");
    py::object uns = adata.attr("uns");
    py::object usr_param = uns[py::str("usr_param")];
    // Values come in order of first appearance, not sorted. They are passed to str.join, so a
    // missing value such as NaN in the column raises TypeError.
    auto distinct = [&](const char* column) { return obs[py::str(column)].attr("unique")(); };

    // Concatenation with `+` keeps the interpreter's type error for a non-text value.
    py::object text = py::str("AnnData: " + std::to_string(py::len(obs)) + " cells × " +
                              std::to_string(py::len(adata.attr("var"))) + " genes");
    // Captures `text` by reference and rebinds it to the longer string, so the order of the calls
    // is the order of the lines.
    auto add = [&](const char* label, py::handle value) {
        text = text + py::str(label) + py::reinterpret_borrow<py::object>(value);
    };
    add("\n - obs columns: ", join(obs.attr("columns")));
    add("\n - var columns: ", join(adata.attr("var").attr("columns")));
    add("\n - species: ", usr_param[py::str("species")]);
    add("\n - tissue: ", usr_param[py::str("tissue")]);
    add("\n - conditions: ", join(distinct("condition")));
    for (const char* level : {"celltype_major", "celltype_minor", "celltype_subset"}) {
        const std::string label = std::string("\n - ") + level + ": ";
        add(label.c_str(), join(distinct(level)));
    }
    // Read once and used twice, here and at the end, so the tumour lines appear together or not at
    // all.
    const bool tumour = cm::truthy(usr_param[py::str("tumor_id")]);
    if (tumour) {
        add("\n - Tumor origin celltype: ",
            tumor_origin_from_ranking(ranked_tumor_origin_labels(adata)));
        text = text + py::str("\n - ploidy_dec: Aneuploid, Diploid ");
    }
    py::object parameters = uns[py::str("analysis_parameters")];
    // Converted to text because it is spliced into the store sentences below. These parameters are
    // read whether or not a store exists, so a missing entry raises even for a matrix without
    // precomputed results.
    py::str level = py::str(parameters[py::str("CCI_DEG_BASE")]);
    py::object reference = parameters[py::str("DEG_REF_GROUP")];
    // The reference is named when it is one of the conditions present: with "ctrl" and "treated"
    // in the column, "ctrl" adds the line and "healthy" adds nothing.
    if (py::list(distinct("condition")).contains(reference))
        add("\n - Reference condition for DEG_vs_ref, GSEA_vs_ref, and GSA_vs_ref_up: ", reference);

    for (const auto& [key, label] : kColumnLines) {
        if (!uns.contains(key)) continue;
        py::object table = first_value(uns[py::str(key)]);
        // CCI maps straight to tables, while the other stores hold a mapping inside a mapping and
        // need a second step. The first table found stands for the whole store, so its columns are
        // assumed to be shared by the rest.
        if (std::string(key) != "CCI") table = first_value(table);
        add(label, join(table.attr("columns")));
    }

    text = text + py::str("\n\nPrecomputed results include .. ");
    for (const StoreLine& store : kStores) {
        if (!uns.contains(store.key)) continue;
        py::object line = py::str(store.label);
        // `level` is the CCI_DEG_BASE text read above; the CCI lines skip this step because they
        // name no level.
        if (store.before_level != nullptr) line = line + py::str(store.before_level) + level;
        text = text + line + py::str(store.after_level);
    }
    if (tumour) {
        text = text + py::str("\n - obs['ploidy_dec']: Ploidy inference label (Aneuploid/Diploid).") +
               py::str("\n - obsm['X_cnv']: CNV estimates.");
    }
    return text;
}

}  // namespace

void init_data_context(py::module_& m) {
    using cm::arg;
    cm::def(m, "find_tumor_origin_celltype", {arg("adata")}, find_tumor_origin_celltype,
            "Tumour-origin cell type of a processed data matrix.\n\n"
            "Returns None unless ``uns['usr_param']['tumor_id']`` is true. Otherwise the most\n"
            "frequent ``celltype_major`` label among the cells whose ``tumor_origin_ind`` is\n"
            "True; when that label is \"unassigned\", the text \"unassigned, <second label>\".\n"
            "Only labels that occur among those cells are ranked.\n\n"
            "Raises KeyError for a missing key or column and IndexError when too few labels\n"
            "occur.");
    cm::def(m, "get_data_description_str", {arg("adata")},
            [](const cm::Args& a) { return description(a["adata"]); },
            "Plain-text description of a processed data matrix for the language model.\n\n"
            "Parameters\n----------\nadata : AnnData\n    A matrix in the processed-dataset layout; "
            "only read.\n\nReturns\n-------\nstr\n    Size, columns, species, tissue, conditions, "
            "cell types, tumour-origin cell\n    type, reference condition and the stored "
            "precomputed results.");
    cm::def(m, "get_data_context", {arg("adata")},
            [](const cm::Args& a) -> py::object {
                // Begins with two line breaks, so the header stays on a line of its own when this
                // text is appended to a prompt.
                return py::str("\n\n[DATA CONTEXT]\n"
                               "An AnnData (obtained from single-cell RNA-seq data) is given: \n") +
                       description(a["adata"]);
            },
            "The dataset description with its \"[DATA CONTEXT]\" header, as kept by set-up.");
}

}  // namespace tulvek::agentcore
