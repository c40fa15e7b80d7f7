// The working copy's preparation for drawing: log-normalised expression, abbreviated
// cell-type names and the ordered colour items. Everything here changes the matrix
// it is given; the embedding tool gives it its working copy only.
#include "common.hpp"
#include "umap.hpp"

namespace tulvek::plotkit::umap {

namespace cm = tulvek::common;

namespace {

constexpr const char* kCelltypeColumns[] = {"celltype_major", "celltype_minor", "celltype_subset"};

py::object text_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

// The text forms of an index, as a hash set.
py::set text_set(const py::object& index) {
    return py::set(index.attr("astype")(text_type()));
}

}  // namespace

void ensure_log1p_state(const py::handle& adata) {
    if (adata.attr("uns").contains("log1p")) return;
    cm::check_sparse_structure(adata.attr("X"), "adata.X");
    py::object pp = py::module_::import("scanpy").attr("pp");
    pp.attr("normalize_total")(adata, py::arg("target_sum") = 1e4);
    pp.attr("log1p")(adata);
}

void abbrev_celltypes_inplace(const py::handle& adata, bool full_name) {
    if (full_name) return;
    // Looked up at call time: a later binding of the table's source wins.
    py::object table = py::module_::import("tulvek.plotkit").attr("get_abbreviations_uni")();
    py::object obs = adata.attr("obs");
    for (const char* column : kCelltypeColumns) {
        if (!obs.attr("columns").contains(column)) continue;
        obs[column] = obs[column].attr("astype")(text_type());
        obs[column] = obs[column].attr("replace")(table);
    }
}

ItemKinds classify_items(const py::handle& adata, const py::handle& items_to_plot) {
    py::set genes = text_set(adata.attr("var_names"));
    py::set columns = text_set(adata.attr("obs").attr("columns"));
    // A single text names one item, as it does in scanpy's `color`.
    py::object items = PyUnicode_Check(items_to_plot.ptr()) ? py::object(py::make_tuple(items_to_plot))
                                                            : py::reinterpret_borrow<py::object>(items_to_plot);
    ItemKinds kinds;
    for (py::handle item : items) {
        if (columns.contains(item)) kinds.obs_columns.append(item);
        else if (genes.contains(item)) kinds.genes.append(item);
    }
    return kinds;
}

py::list final_items_to_plot(const py::handle& adata, const py::handle& items_to_plot) {
    py::object obs = adata.attr("obs");
    py::object is_bool_dtype = py::module_::import("pandas.api.types").attr("is_bool_dtype");
    ItemKinds kinds = classify_items(adata, items_to_plot);
    // Boolean columns are coloured as the categories "True" and "False".
    for (py::handle item : kinds.obs_columns)
        if (cm::truthy(is_bool_dtype(obs[item]))) obs[item] = obs[item].attr("astype")(text_type());
    py::list items = kinds.genes;
    if (!items.empty()) ensure_log1p_state(adata);
    for (py::handle item : kinds.obs_columns) items.append(item);
    return items;
}

}  // namespace tulvek::plotkit::umap
