// The tumour's cell type of origin and the ploidy-split labels that the interaction
// tool adds for it, plus the minor-level abbreviation table for direct callers.
#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// Same rule as the agent's dataset description: the most frequent `celltype_major`
// label among the flagged cells, or "unassigned, <second>" when that label is
// "unassigned". Only labels that occur are ranked: a categorical column also lists
// its unused categories with a count of 0, which must never be named.
py::object find_tumor_origin_celltype(const cm::Args& a) {
    py::object adata = a["adata"];
    // This test comes before obs is touched, so a matrix with a false tumor_id needs neither of
    // the two obs columns.
    if (!cm::truthy(adata.attr("uns")[py::str("usr_param")][py::str("tumor_id")])) return py::none();
    py::object obs = adata.attr("obs");
    py::object flagged = cm::eq(obs[py::str("tumor_origin_ind")], py::bool_(true));
    // value_counts sorts by falling count and skips missing labels, so the position in its index
    // is the rank used below.
    py::object counts = obs[flagged][py::str("celltype_major")].attr("value_counts")();
    py::object labels = counts[counts.attr("__gt__")(0)].attr("index");
    py::object top = labels[py::int_(0)];
    // With 50 flagged cells "unassigned" and 30 "Epithelial", the result is "unassigned,
    // Epithelial"; with the counts swapped it is plain "Epithelial". If "unassigned" is the only
    // label, reading the second one raises IndexError.
    if (!top.equal(py::str("unassigned"))) return top;
    return py::str("unassigned, %s").attr("__mod__")(py::make_tuple(labels[py::int_(1)]));
}

// Works on its own list from the start, so the caller's sequence is never extended, even when
// nothing is added.
py::object expand_target_cells_with_ploidy(const cm::Args& a) {
    py::list out = new_list(a["target_cells"]);
    if (!cm::truthy(a["enabled"])) return std::move(out);
    py::object adata = a["adata"];
    // The origin lookup raises on missing columns or too few labels; the guard turns such a
    // failure into None, so the extra labels are dropped instead of the whole call failing. The
    // name is resolved inside the guarded lambda, so a failed lookup is covered too.
    py::object origin = cm::guarded_value(
        [&]() -> py::object { return tool_global("find_tumor_origin_celltype")(adata); }, py::none());
    if (origin.is_none()) return std::move(out);
    // Walk the targets as given (a snapshot, so an iterator given as targets works too).
    for (py::handle target : new_list(out)) {
        // On a string this is a substring test, not equality, which lets the target "Epithelial"
        // match the origin "unassigned, Epithelial". It also means that a target which is just a
        // fragment of the origin matches. A target that is not a string raises TypeError, which is
        // outside the guard above and reaches the caller.
        const int found = PySequence_Contains(origin.ptr(), target.ptr());  // `target in origin`
        if (found < 0) throw py::error_already_set();
        if (found == 0) continue;
        // The new labels go to the end, not next to their target: ["Epithelial", "T cell"] with
        // origin "Epithelial" becomes ["Epithelial", "T cell", "Aneuploid Epithelial", "Diploid
        // Epithelial"].
        out.append(py::str("Aneuploid ") + target);
        out.append(py::str("Diploid ") + target);
        // Stopping here limits the result to one pair of labels, even when a later target also
        // occurs in the origin text.
        break;
    }
    return std::move(out);
}

py::object get_cell_rename_map(const cm::Args& a) {
    py::object rename_dict = a["rename_dict"];
    const py::str minor("celltype_minor");
    // Only the type of the entry is tested, so an empty dict from the caller still wins over the
    // built-in table. It is returned without copying, so changing the result changes the caller's
    // table.
    if (is_dict(rename_dict) && rename_dict.contains(minor) && is_dict(rename_dict[minor]))
        return rename_dict[minor];
    return cm::guarded_value(
        [&]() -> py::object {
            py::object tables = tool_global("get_abbreviations")();
            // Both the set of tables and its entry are checked for being dicts, so a replaced
            // get_abbreviations with another return shape leads to None.
            if (!is_dict(tables)) return py::none();
            py::object entry = tables.attr("get")(minor, py::none());
            return is_dict(entry) ? entry : py::none();
        },
        py::none());
}

}  // namespace

// The ploidy helper finds this function by its bound name at call time. Renaming it here alone
// would make that guarded lookup fail, and targets would come back without ploidy labels.
void register_tumor_origin(py::module_& m) {
    cm::def(m, "find_tumor_origin_celltype", {cm::arg("adata")}, find_tumor_origin_celltype,
            "Tumour-origin cell type of a processed data matrix.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Reads ``uns['usr_param']['tumor_id']`` and the obs columns\n"
            "    ``tumor_origin_ind`` and ``celltype_major``.\n\n"
            "Returns\n-------\nstr or None\n"
            "    None unless ``tumor_id`` is true. Otherwise the most frequent ``celltype_major``\n"
            "    label among the cells whose ``tumor_origin_ind`` is True; when that label is\n"
            "    \"unassigned\", the text \"unassigned, <second label>\". Only labels that occur\n"
            "    among those cells are ranked.\n\n"
            "Raises\n------\n"
            "KeyError\n    A missing key or column.\n"
            "IndexError\n    Too few labels occur among the flagged cells.");
}

void register_ploidy_helpers(py::module_& m) {
    // The argument names given here are the keys the body reads from its Args, so both must change
    // together.
    cm::def(m, "_expand_target_cells_with_ploidy",
            {cm::arg("adata"), cm::arg("target_cells", cm::Check::Any, "Sequence[str]"),
             cm::kwarg("enabled", cm::Check::Bool, "bool")},
            expand_target_cells_with_ploidy,
            "The target cell types with the ploidy-split labels of the tumour-origin type.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Data matrix; read only when ``enabled``.\n"
            "target_cells : sequence of str\n    Requested cell types.\n"
            "enabled : bool\n    Whether to expand at all.\n\n"
            "Returns\n-------\nlist of str\n"
            "    A new list: the targets in order, then \"Aneuploid <t>\" and \"Diploid <t>\" for\n"
            "    the first target ``t`` that occurs within the tumour-origin cell type. When the\n"
            "    tumour-origin type cannot be determined the targets come back unchanged.",
            "list[str]");
    cm::def(m, "_get_cell_rename_map", {cm::arg("rename_dict", cm::Check::Any, "Optional[dict]")},
            get_cell_rename_map,
            "The minor-level cell-type abbreviation table.\n\n"
            "Parameters\n----------\n"
            "rename_dict : dict or None\n    A dict whose \"celltype_minor\" entry is a dict takes\n"
            "    precedence over the built-in tables.\n\n"
            "Returns\n-------\ndict or None\n"
            "    ``rename_dict['celltype_minor']``, else the \"celltype_minor\" table of\n"
            "    ``get_abbreviations()`` (the object itself, not a copy), else None.",
            "Optional[dict]");
}

}  // namespace tulvek::plotkit
