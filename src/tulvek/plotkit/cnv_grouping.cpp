// Cell selection and grouping of the copy-number heat map: the taxonomy level, the
// working copy restricted to the requested cell types, the automatic grouping and
// the `cell_group` column with the renderer's thresholds. Only the working copy is
// ever written.
#include <string>

#include "cnv.hpp"
#include "common.hpp"

namespace tulvek::plotkit::cnv {

namespace cm = tulvek::common;
using cm::Check;

namespace {

constexpr const char* kLevels[] = {"major", "minor", "subset", "ploidy"};

bool equals(const py::handle& value, const char* text) { return cm::equal(value, py::str(text)); }

bool positive(const py::handle& number) {
    const int result = PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// A column as text labels; a missing value reads "nan".
py::object text_labels(const py::handle& column) {
    py::object text = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return column.attr("astype")(text).attr("fillna")("nan");
}

py::object resolve_taxo_level(const cm::Args& a) {
    py::object level = a["compute_cfg"].attr("taxo_level");
    if (!equals(level, "auto")) {
        if (!level.is_none() && !PyUnicode_Check(level.ptr()))
            throw py::type_error("Expected str, got " + std::string(cm::type_name(level)));
        return level;
    }
    const py::object& targets = a["targets"];
    if (PyDict_Check(targets.ptr())) {
        py::object hint = targets.attr("get")("taxo_level");
        for (const char* known : kLevels)
            if (equals(hint, known)) return py::str(targets["taxo_level"]);
    }
    return py::str("major");
}

// The working copy of the cells at `rows` (a boolean mask, or None for all cells):
// their annotations, the variables, uns and their rows of every obsm entry (the
// copy-number matrix among them), all new objects. Nothing downstream reads the
// expression values, so X, layers, raw and the cell graphs are left out: copying them
// would cost more than the copy-number matrix itself.
py::object working_copy(const py::object& adata, const py::object& rows) {
    py::dict obsm;
    for (py::handle pair : py::list(adata.attr("obsm").attr("items")())) obsm[pair[py::int_(0)]] = pair[py::int_(1)];
    // The shell holds the caller's obsm arrays by reference and copies of the tables;
    // copying it (rows first) makes the arrays and uns our own.
    py::object shell = py::module_::import("anndata").attr("AnnData")(
        py::arg("obs") = adata.attr("obs").attr("copy")(), py::arg("var") = adata.attr("var").attr("copy")(),
        py::arg("uns") = adata.attr("uns"), py::arg("obsm") = obsm);
    return rows.is_none() ? shell.attr("copy")() : shell[rows].attr("copy")();
}

py::object subset_by_celltype(const cm::Args& a) {
    const py::object& adata = a["adata"];
    const py::object& level = a["taxo_level"];
    py::object column = py::none();
    for (const char* known : {"major", "minor", "subset"})
        if (equals(level, known)) column = py::str("celltype_") + level;
    if (equals(level, "ploidy")) column = py::str("ploidy_dec");
    py::object obs = adata.attr("obs");
    if (column.is_none() || !cm::has_column(obs, column))
        return py::make_tuple(working_copy(adata, py::none()), py::none());

    // A single text is one cell type, not a sequence of letters.
    const py::object& target_cells = a["target_cells"];
    py::list wanted;
    if (PyUnicode_Check(target_cells.ptr())) wanted.append(target_cells);
    else if (py::len(target_cells) > 0) wanted = py::list(target_cells);
    py::object b_sel = obs[column].attr("isin")(wanted);
    if (positive(b_sel.attr("sum")())) {
        py::object mask = b_sel.attr("to_numpy")(py::arg("dtype") = "bool");
        return py::make_tuple(working_copy(adata, mask), b_sel);
    }
    return py::make_tuple(working_copy(adata, py::none()), b_sel);
}

py::object auto_groupby(const cm::Args& a) {
    const py::object& groupby = a["groupby"];
    if (!equals(groupby, "not specified")) return groupby;
    const py::object& b_sel = a["b_sel"];
    if (b_sel.is_none() || cm::truthy(cm::eq(b_sel.attr("sum")(), py::int_(0)))) return py::str("celltype_major");
    return py::str("sample_for_deg");
}

py::object prepare_cell_group(const cm::Args& a) {
    const py::object& adata_s = a["adata_s"];
    const py::object& compute_cfg = a["compute_cfg"];
    py::object groupby = a["groupby"];
    py::object ns_min = compute_cfg.attr("Ns_min_default");
    py::object show_cna_spots = compute_cfg.attr("show_cna_spots");
    py::object n_cells_min = py::float_(compute_cfg.attr("n_cells_min_default"));
    py::object obs = adata_s.attr("obs");
    auto outcome = [&] { return py::make_tuple(groupby, ns_min, show_cna_spots, n_cells_min); };

    if (cm::truthy(groupby.attr("startswith")("celltype_"))) {
        if (!cm::has_column(obs, groupby)) {
            obs["cell_group"] = "Unknown";
            return outcome();
        }
        py::object labels = text_labels(obs[groupby]).attr("replace")(a["rename_dict"]);
        if (cm::truthy(a["add_condition_prefix_to_aneuploid"]) && cm::has_column(obs, py::str("ploidy_dec")) &&
            cm::has_column(obs, py::str("condition"))) {
            py::object aneuploid = cm::eq(obs["ploidy_dec"], py::str("Aneuploid"))
                                       .attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false);
            py::object prefixed = py::str("Aneuploid ") + text_labels(obs["condition"]) + py::str(" ") + labels;
            labels = labels.attr("mask")(aneuploid, prefixed);
        }
        obs["cell_group"] = labels;
        return outcome();
    }

    if (equals(groupby, "sample") || equals(groupby, "condition")) {
        py::object for_deg = groupby + py::str("_for_deg");
        if (cm::has_column(obs, for_deg)) groupby = for_deg;
        show_cna_spots = py::bool_(true);
        ns_min = py::int_(4);
        // Missing labels are not counted; declared categories count, with 0 cells.
        py::object counts = obs[groupby].attr("value_counts")();
        if (py::len(counts) > 0) n_cells_min = py::float_(py::cast<double>(py::float_(counts.attr("mean")())) / 4.0);
    }

    if (cm::has_column(obs, groupby)) obs["cell_group"] = text_labels(obs[groupby]);
    else obs["cell_group"] = "all";
    return outcome();
}

}  // namespace

void def_helpers(py::module_& m) {
    cm::def(m, "_resolve_taxo_level",
            {cm::arg("adata"), cm::arg("compute_cfg", Check::Any, "CNVComputeConfig"),
             cm::arg("targets", Check::Any, "Optional[Dict[str, Any]]")},
            resolve_taxo_level,
            "The taxonomy level at which cells are selected.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Not read.\n"
            "compute_cfg : CNVComputeConfig\n    Its ``taxo_level`` wins unless it is \"auto\".\n"
            "targets : dict, optional\n    With \"auto\", its \"taxo_level\" entry when that is \"major\",\n"
            "    \"minor\", \"subset\" or \"ploidy\".\n\n"
            "Returns\n-------\nstr\n    The level; \"major\" when nothing else applies.",
            "str");

    cm::def(m, "_subset_by_celltype",
            {cm::arg("adata"), cm::kwarg("taxo_level", Check::Str, "str"),
             cm::kwarg("target_cells", Check::Any, "Sequence[str]")},
            subset_by_celltype,
            "A working copy restricted to the requested cell types.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    The caller's matrix; never changed.\n"
            "taxo_level : str\n    \"major\", \"minor\" or \"subset\" (column ``celltype_<level>``) or\n"
            "    \"ploidy\" (column ``ploidy_dec``); any other level selects nothing.\n"
            "target_cells : sequence of str\n    Labels of that column to keep; a single text is one\n"
            "    label.\n\n"
            "Returns\n-------\ntuple\n"
            "    ``(adata_s, b_sel)``: a new copy of the matching cells, or of all cells when none\n"
            "    match, with obs, var, uns and obsm (the copy-number matrix) but without the\n"
            "    expression values (X, layers, raw) and the cell graphs, which the heat map\n"
            "    does not read; the per-cell boolean Series, or None when the level or its\n"
            "    column cannot be used.",
            "Tuple[Any, Optional[pd.Series]]");

    cm::def(m, "_auto_groupby",
            {cm::arg("groupby", Check::Str, "str"), cm::arg("b_sel", Check::Any, "Optional[pd.Series]")},
            auto_groupby,
            "The grouping to use when none was specified.\n\n"
            "Parameters\n----------\n"
            "groupby : str\n    Returned unchanged unless it is \"not specified\".\n"
            "b_sel : pandas.Series or None\n    The cell selection.\n\n"
            "Returns\n-------\nstr\n"
            "    \"celltype_major\" when no cell was selected, else \"sample_for_deg\".",
            "str");

    cm::def(m, "_prepare_cell_group",
            {cm::arg("adata_s"), cm::kwarg("groupby", Check::Str, "str"),
             cm::kwarg("rename_dict", Check::Dict, "dict"),
             cm::kwarg("add_condition_prefix_to_aneuploid", Check::Bool, "bool"),
             cm::kwarg("compute_cfg", Check::Any, "CNVComputeConfig")},
            prepare_cell_group,
            "Write ``adata_s.obs['cell_group']`` and choose the renderer's thresholds.\n\n"
            "Parameters\n----------\n"
            "adata_s : AnnData\n    The working copy; ``cell_group`` is written on it.\n"
            "groupby : str\n    A ``celltype_`` column (labels abbreviated by ``rename_dict``,\n"
            "    aneuploid cells prefixed with their condition), \"sample\" or \"condition\"\n"
            "    (their ``_for_deg`` column when present; CNA spots on, ``Ns_min`` 4 and\n"
            "    ``N_cells_min`` a quarter of the mean group size), or any other column.\n"
            "rename_dict : dict\n    Full label to short label.\n"
            "add_condition_prefix_to_aneuploid : bool\n    Prefix aneuploid cell-type groups.\n"
            "compute_cfg : CNVComputeConfig\n    Starting values of the thresholds.\n\n"
            "Returns\n-------\ntuple\n    ``(groupby_used, Ns_min, show_cna_spots, N_cells_min)``.",
            "Tuple[str, float, bool, float]");
}

}  // namespace tulvek::plotkit::cnv
