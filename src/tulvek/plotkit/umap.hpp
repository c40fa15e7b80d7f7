// The embedding tool's helpers, shared by its files (umap_*.cpp). The Python-facing
// functions of the same names wrap these.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "common.hpp"

namespace tulvek::plotkit::umap {

namespace py = pybind11;

// Registers `_keys_for`, `_ensure_log1p_state`, `_auto_tune_subset_params`,
// `_subset_adata_umap`, `_abbrev_celltypes_inplace`, `_final_items_to_plot` and
// `_maybe_cast_numeric_str` in this order (umap_helpers.cpp).
void def_helpers(py::module_& m);

// Where one key namespace keeps its components, embedding, graph and clusters.
struct Keys {
    std::string pca_key, embed_key, neighbors_key, distances_key, connectivities_key, cluster_key;
    py::dict as_dict() const;
};
Keys keys_for(bool cnv, const std::string& use_coord);

// A new AnnData: all cells when `targets` is None, the selected cells for a usable
// selector, None otherwise.
py::object subset_adata_umap(const py::handle& adata_t, const py::handle& targets);

// (components, neighbours) for a subset of `n_obs` cells; the counts are Python ints,
// passed on unchanged in mode "off".
std::pair<py::object, py::object> auto_tune_subset_params(const py::handle& n_obs, const py::object& n_pcs,
                                                          const py::object& n_neighbors, const py::handle& mode);

py::object maybe_cast_numeric_str(const py::handle& x);

// umap_items.cpp
void ensure_log1p_state(const py::handle& adata);
void abbrev_celltypes_inplace(const py::handle& adata, bool full_name);
// The colour items that name obs columns and, of the others, those that name genes,
// each in request order (an obs column wins over a gene of the same name, as in scanpy).
struct ItemKinds {
    py::list obs_columns;
    py::list genes;
};
ItemKinds classify_items(const py::handle& adata, const py::handle& items_to_plot);
py::list final_items_to_plot(const py::handle& adata, const py::handle& items_to_plot);

// Moves the panel columns of a drawn embedding figure apart until no legend reaches
// into the next column, widening the figure as needed (umap_layout.cpp).
void make_room_for_legends(const py::handle& fig);

// Fewer selected cells than this give no subset embedding: the tool answers with an
// error result instead of a layout of a handful of points.
inline constexpr long long kMinSubsetCells = 10;

// The working copy after the embedding step (umap_embedding.cpp).
struct Embedding {
    py::object adata;          // the copy that is drawn
    bool is_subset = false;
    bool too_few_cells = false;  // subset below kMinSubsetCells: nothing was computed
    py::object n_pcs;          // the counts reported under "used_params" (Python ints)
    py::object n_neighbors;
};
// Computes or reuses the embedding and clusters; `adata` None means an unusable selector.
Embedding compute_embedding(const py::handle& adata_t, const py::handle& targets,
                            const py::handle& embed_cfg, const Keys& keys, double clustering_res,
                            const py::handle& auto_tune_subset, bool cache_full_to_parent,
                            bool force_recompute_full);

}  // namespace tulvek::plotkit::umap
