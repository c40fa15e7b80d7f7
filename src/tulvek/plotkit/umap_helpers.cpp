// Key namespaces, the working copy, colour-limit casting and subset tuning of the
// embedding tool, and the registration of its seven helper functions.
#include <algorithm>
#include <cmath>
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "umap.hpp"

namespace tulvek::plotkit::umap {

namespace cm = tulvek::common;
using cm::Check;

// Returns a new dict each time, so editing the result in Python leaves the struct as it was.
py::dict Keys::as_dict() const {
    py::dict d;
    d["pca_key"] = pca_key;
    d["embed_key"] = embed_key;
    d["neighbors_key"] = neighbors_key;
    d["distances_key"] = distances_key;
    d["connectivities_key"] = connectivities_key;
    d["cluster_key"] = cluster_key;
    return d;
}

// The names fill the fields of Keys by position. All of them are text, so the compiler cannot
// notice a swapped pair: a change to the field order has to be repeated in both lists. use_coord
// is appended unchecked; "umap" gives "X_cnv_umap" with cnv set and "X_umap" without it.
Keys keys_for(bool cnv, const std::string& use_coord) {
    if (cnv)
        return {"X_cnv_pca", "X_cnv_" + use_coord, "cnv_neighbors_info", "cnv_neighbor_graph_distance",
                "cnv_neighbor_graph_connectivity", "cnv_cluster"};
    return {"X_pca", "X_" + use_coord, "neighbors_info", "neighbor_graph_distance",
            "neighbor_graph_connectivity", "cluster"};
}

// A selector that cannot be applied gives none instead of an exception, and plot_umap_impl turns a
// none working copy into its "not properly defined" text. Every other path ends in copy(), because
// the later steps abbreviate labels and transform X in place and must not reach the caller's
// matrix.
py::object subset_adata_umap(const py::handle& adata_t, const py::handle& targets) {
    if (targets.is_none()) return adata_t.attr("copy")();
    if (!PyDict_Check(targets.ptr())) return py::none();
    if (!targets.contains("obs_col") || !targets.contains("value")) return py::none();
    py::object obs_col = targets["obs_col"];
    // A column name that is not text is looked up by its text form, so 3 finds the column "3".
    if (!PyUnicode_Check(obs_col.ptr())) obs_col = py::str(obs_col);
    py::object value = targets["value"];

    py::object obs = adata_t.attr("obs");
    if (!obs.attr("columns").contains(obs_col)) return py::none();
    py::object column = obs[obs_col];
    // Only values that cells carry count: unused categories do not.
    py::list present = column.attr("unique")().attr("tolist")();
    // Without this test a value that no cell carries would give an all-false mask and a copy with
    // no cells. Membership uses Python equality, so 1 also finds 1.0.
    if (!present.contains(value)) return py::none();
    // In a nullable column a missing entry compares as NA, which has no boolean form; na_value
    // turns it into false, so cells without a label are left out.
    py::object mask = cm::eq(column, value).attr("to_numpy")(py::arg("dtype") = "bool",
                                                             py::arg("na_value") = false);
    // Indexing an AnnData gives a view of the parent; copy() makes it a matrix of its own.
    return adata_t[mask].attr("copy")();
}

// The pair is components first, neighbours second, although the neighbours are computed first
// below. The configured n_pcs and n_neighbors matter only in mode "off"; otherwise the cell count
// alone decides.
std::pair<py::object, py::object> auto_tune_subset_params(const py::handle& n_obs_value, const py::object& n_pcs,
                                                          const py::object& n_neighbors, const py::handle& mode) {
    // This comes before the count is read, so in mode "off" even a negative n_obs passes and the
    // configured objects go back untouched.
    if (cm::truthy(cm::eq(mode, py::str("off")))) return {n_pcs, n_neighbors};
    // Beyond 64 bits the count saturates, which the clamps below turn into their bounds.
    const long long n_obs = cm::index_value(n_obs_value);
    // The square root of a negative count would be NaN, and converting NaN to an integer is
    // undefined in C++.
    if (n_obs < 0)
        throw py::value_error("n_obs must be a cell count (0 or more), got " + std::string(py::str(n_obs_value)));
    // Round half to even, as the interpreter's round() does, then clamp.
    auto clip_int = [](double x, long long lo, long long hi) {
        // The conversion cannot overflow: the largest value that reaches it is a saturated count
        // divided by 60, about 1.5e17.
        const auto rounded = static_cast<long long>(std::nearbyint(x));
        return std::clamp(rounded, lo, hi);
    };
    const double root = std::sqrt(static_cast<double>(n_obs));
    const bool safe = cm::truthy(cm::eq(mode, py::str("safe")));
    if (safe) {
        // For 200 cells the root is 14.14, giving 14 neighbours. The upper bound of 18 is reached
        // from 307 cells on, where the root passes 17.5.
        const long long neighbours = clip_int(root, 6, 18);
        // 200 cells give 3, raised to 10; 1200 give 20; from 2100 on the clamp holds the result at
        // 35. The 10 here equals the clamp's lower bound, so the two should change together.
        const long long pcs = std::max<long long>(cm::floor_div(n_obs, 60), 10LL);
        return {py::int_(clip_int(static_cast<double>(pcs), 10, 35)), py::int_(neighbours)};
    }
    // Reached by any mode other than "off" and "safe", a misspelt one included. For 200 cells 0.8
    // * 14.14 is 11.3, giving 11 neighbours where "safe" gives 14.
    const long long neighbours = clip_int(0.8 * root, 5, 15);
    // 200 cells give 2, raised to 12; 2000 give 25; from 2400 on the result stays at 30.
    const long long pcs = std::max<long long>(cm::floor_div(n_obs, 80), 12LL);
    return {py::int_(clip_int(static_cast<double>(pcs), 12, 30)), py::int_(neighbours)};
}

// plot_umap_impl passes vmin and vmax through here before drawing. Text such as "p99" has to
// survive as text, since scanpy reads it as a percentile.
py::object maybe_cast_numeric_str(const py::handle& x) {
    if (x.is_none()) return py::none();
    if (!PyUnicode_Check(x.ptr())) return py::reinterpret_borrow<py::object>(x);
    // str.strip of the base type, so a text subclass comes back as plain text.
    py::object stripped = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))
                              .attr("strip")(x);
    // Follows the rules of Python's float(), so "1e3", "inf" and "nan" become numbers too. The
    // call returns a new reference, or null with a Python error set.
    PyObject* number = PyFloat_FromString(stripped.ptr());
    if (number == nullptr) {
        // Only a ValueError means "not a number". Any other error is passed on, and the ValueError
        // must be cleared before returning, or it would surface in a later Python call.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return stripped;
    }
    // Takes over the new reference; borrowing it would leak the float.
    return py::reinterpret_steal<py::object>(number);
}

// Each wrapper fetches its arguments by name, so renaming one in a list means renaming it in the
// lambda below as well.
void def_helpers(py::module_& m) {
    cm::def(m, "_keys_for",
            {cm::arg("cnv", Check::Bool, "bool"), cm::arg("use_coord", Check::Str, "str")},
            [](const cm::Args& a) -> py::object {
                return keys_for(cm::truthy(a["cnv"]), cm::utf8(a["use_coord"])).as_dict();
            },
            "Key names of one embedding namespace.\n\n"
            "Parameters\n----------\n"
            "cnv : bool\n    True for the copy-number namespace (``X_cnv_pca``, ``X_cnv_<coord>``,\n"
            "    ``cnv_neighbors_info``, ...), false for the expression namespace.\n"
            "use_coord : str\n    Coordinate kind, \"umap\" or \"tsne\"; the embedding key is\n"
            "    ``X_`` (or ``X_cnv_``) followed by it.\n\n"
            "Returns\n-------\ndict\n    ``pca_key``, ``embed_key``, ``neighbors_key``, ``distances_key``,\n"
            "    ``connectivities_key`` and ``cluster_key``.",
            "Dict[str, str]");

    // scanpy's log1p writes the marker itself, so a second call leaves X alone instead of taking
    // the logarithm twice.
    cm::def(m, "_ensure_log1p_state", {cm::arg("adata")},
            [](const cm::Args& a) -> py::object {
                ensure_log1p_state(a["adata"]);
                return py::none();
            },
            "Normalise each cell to 10,000 counts and log1p-transform ``X`` in place,\n"
            "unless ``adata.uns`` already holds the \"log1p\" marker.\n\n"
            "Parameters\n----------\nadata : AnnData\n    Changed in place.\n\n"
            "Returns\n-------\nNone",
            "None");

    cm::def(m, "_auto_tune_subset_params",
            {cm::arg("n_obs", Check::Int, "int"), cm::kwarg("n_pcs", Check::Int, "int"),
             cm::kwarg("n_neighbors", Check::Int, "int"),
             cm::kwarg("mode", py::str("safe"), Check::Any, "Literal['off', 'safe', 'aggressive']")},
            [](const cm::Args& a) -> py::object {
                const auto [pcs, neighbours] =
                    auto_tune_subset_params(a["n_obs"], a["n_pcs"], a["n_neighbors"], a["mode"]);
                return py::make_tuple(pcs, neighbours);
            },
            "Principal components and neighbours for an embedding of ``n_obs`` cells.\n\n"
            "Parameters\n----------\n"
            "n_obs : int\n    Number of cells of the subset.\n"
            "n_pcs, n_neighbors : int\n    The configured counts, returned as they are in mode \"off\".\n"
            "mode : {\"off\", \"safe\", \"aggressive\"}\n"
            "    \"safe\": round(sqrt(n)) neighbours in [6, 18], max(n // 60, 10) components in\n"
            "    [10, 35]; any other mode: round(0.8 sqrt(n)) neighbours in [5, 15],\n"
            "    max(n // 80, 12) components in [12, 30].\n\n"
            "Returns\n-------\ntuple of int\n    ``(n_pcs, n_neighbors)``.",
            "Tuple[int, int]");

    cm::def(m, "_subset_adata_umap",
            {cm::arg("adata_t"), cm::arg("targets", Check::Any, "Optional[Dict[str, Any]]")},
            [](const cm::Args& a) -> py::object { return subset_adata_umap(a["adata_t"], a["targets"]); },
            "The embedding tool's working copy.\n\n"
            "Parameters\n----------\n"
            "adata_t : AnnData\n    The caller's data matrix; never changed.\n"
            "targets : dict or None\n    ``{\"obs_col\": column, \"value\": value}`` selects the cells whose\n"
            "    column equals the value; None selects every cell.\n\n"
            "Returns\n-------\nAnnData or None\n"
            "    A new copy, or None when the selector is not such a dict, names no obs\n"
            "    column, or names a value that no cell carries.",
            "Optional[Any]");

    cm::def(m, "_abbrev_celltypes_inplace",
            {cm::arg("adata"), cm::arg("full_name", Check::Bool, "bool")},
            [](const cm::Args& a) -> py::object {
                abbrev_celltypes_inplace(a["adata"], cm::truthy(a["full_name"]));
                return py::none();
            },
            "Abbreviate the cell-type columns for figures, in place.\n\n"
            "Unless ``full_name`` is true, each of ``celltype_major``, ``celltype_minor`` and\n"
            "``celltype_subset`` that exists becomes text, and whole values that are keys of\n"
            "``get_abbreviations_uni()`` are replaced by their short labels.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Changed in place.\nfull_name : bool\n    Keep the full names.\n\n"
            "Returns\n-------\nNone",
            "None");

    // A name that is both an obs column and a gene counts as the column, because classify_items
    // tests the columns first.
    cm::def(m, "_final_items_to_plot",
            {cm::arg("adata"), cm::arg("items_to_plot", Check::Any, "Sequence[str]")},
            [](const cm::Args& a) -> py::object {
                return final_items_to_plot(a["adata"], a["items_to_plot"]);
            },
            "The colour items that exist, gene symbols first, then obs columns.\n\n"
            "Boolean obs columns among them are turned into text columns, and the\n"
            "expression is log-normalised when a gene is among them (both in place).\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Changed in place.\n"
            "items_to_plot : sequence of str\n    obs column names and gene symbols; a single text\n"
            "    is one item.\n\n"
            "Returns\n-------\nlist\n    Requested items that exist, each group in request order.",
            "List[str]");

    cm::def(m, "_maybe_cast_numeric_str", {cm::arg("x")},
            [](const cm::Args& a) -> py::object { return maybe_cast_numeric_str(a["x"]); },
            "A colour limit given as numeric text becomes a float.\n\n"
            "Parameters\n----------\nx : object\n    Text is stripped of surrounding blanks and parsed\n"
            "    as a float; text that is not a number comes back stripped. Anything else\n"
            "    is returned unchanged.\n\n"
            "Returns\n-------\nfloat, str or object");
}

}  // namespace tulvek::plotkit::umap
