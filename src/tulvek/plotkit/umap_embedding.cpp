// The embedding computation: principal components, neighbour graph, UMAP or t-SNE
// coordinates and Leiden clusters, with scanpy. The full-data path computes each
// at most once and keeps it in the caller's matrix; the subset path computes
// everything afresh on its own copy and writes nothing back.
#include <algorithm>
#include <string>

#include "common.hpp"
#include "umap.hpp"

namespace tulvek::plotkit::umap {

namespace cm = tulvek::common;

namespace {

py::object scanpy(const char* name) { return py::module_::import("scanpy").attr(name); }

bool has_key(const py::handle& store, const std::string& key) { return store.contains(key); }

// A copy-number namespace reads components that the matrix must carry: scanpy's own
// computation only ever produces "X_pca".
void require_components(const py::handle& adata, const Keys& keys) {
    if (keys.pca_key == "X_pca" || has_key(adata.attr("obsm"), keys.pca_key)) return;
    throw py::key_error("adata.obsm['" + keys.pca_key +
                        "'] not found: this embedding is built on stored components, which are "
                        "not derived here");
}

// Log-normalised expression, highly variable genes, then principal components on
// the gene mask "variable_genes", or on the highly variable genes when that fails.
void principal_components(const py::handle& adata, const py::object& n_comps, const py::handle& embed_cfg) {
    ensure_log1p_state(adata);
    scanpy("pp").attr("highly_variable_genes")(
        adata, py::arg("n_top_genes") = py::int_(embed_cfg.attr("n_top_genes")));
    py::object pca = scanpy("tl").attr("pca");
    try {
        pca(adata, py::arg("n_comps") = n_comps, py::arg("mask_var") = "variable_genes");
    } catch (py::error_already_set& error) {
        if (!cm::is_ordinary(error)) throw;
        // The highly variable genes marked above (scanpy's spelling of
        // use_highly_variable=True).
        pca(adata, py::arg("n_comps") = n_comps, py::arg("mask_var") = "highly_variable");
    }
}

// Gives the two graph matrices of the working copy their namespace's names.
void rename_graph(const py::handle& adata, const Keys& keys) {
    py::object entry = adata.attr("uns")[py::str(keys.neighbors_key)];
    py::object obsp = adata.attr("obsp");
    const std::pair<const char*, const std::string*> renames[] = {
        {"distances_key", &keys.distances_key}, {"connectivities_key", &keys.connectivities_key}};
    for (const auto& [entry_key, wanted] : renames) {
        py::object current = entry[entry_key];
        py::str target(*wanted);
        if (cm::truthy(cm::eq(target, current))) continue;
        obsp[target] = obsp[current];
        entry[entry_key] = target;
        obsp.attr("__delitem__")(current);
    }
}

void neighbour_graph(const py::handle& adata, const py::object& n_neighbors, const Keys& keys) {
    py::object n_pcs_eff = adata.attr("obsm")[py::str(keys.pca_key)].attr("shape")[py::int_(1)];
    scanpy("pp").attr("neighbors")(adata, py::arg("n_neighbors") = n_neighbors,
                                   py::arg("n_pcs") = n_pcs_eff, py::arg("use_rep") = keys.pca_key,
                                   py::arg("key_added") = keys.neighbors_key);
    rename_graph(adata, keys);
}

// The graph entry of `adata` names two matrices that exist.
bool graph_present(const py::handle& adata, const Keys& keys) {
    py::object uns = adata.attr("uns");
    if (!has_key(uns, keys.neighbors_key)) return false;
    py::object entry = uns[py::str(keys.neighbors_key)];
    py::object obsp = adata.attr("obsp");
    return obsp.contains(entry.attr("get")("connectivities_key", py::none())) &&
           obsp.contains(entry.attr("get")("distances_key", py::none()));
}

// scanpy's default t-SNE perplexity, which needs more cells than itself.
constexpr long long kTsnePerplexity = 30;

// New coordinates of the working copy; the copy itself is left as it is.
py::object embedding_coordinates(const py::handle& adata, const py::handle& embed_cfg, const Keys& keys) {
    if (cm::truthy(cm::eq(embed_cfg.attr("use_coord"), py::str("tsne")))) {
        // scanpy's t-SNE takes no graph: it embeds the representation the graph was
        // built on.
        py::dict options;
        options["use_rep"] = keys.pca_key;
        options["copy"] = true;
        const py::ssize_t n_obs = cm::index_value(adata.attr("n_obs"));
        if (n_obs <= kTsnePerplexity) options["perplexity"] = static_cast<double>(n_obs - 1) / 3.0;
        py::object tmp = scanpy("tl").attr("tsne")(adata, **options);
        return tmp.attr("obsm")["X_tsne"];
    }
    py::object tmp = scanpy("tl").attr("umap")(adata, py::arg("neighbors_key") = keys.neighbors_key,
                                               py::arg("copy") = true);
    return tmp.attr("obsm")["X_umap"];
}

void full_data_leiden(const py::handle& target, double resolution, const Keys& keys) {
    scanpy("tl").attr("leiden")(target, py::arg("resolution") = resolution,
                                py::arg("key_added") = keys.cluster_key,
                                py::arg("neighbors_key") = keys.neighbors_key);
}

// Components and graph of the full data, each computed only when absent and cached
// into the caller's matrix when asked.
void full_data_graph(const py::handle& adata_t, const py::handle& adata, const py::handle& embed_cfg,
                     const Keys& keys, bool cache) {
    if (!has_key(adata.attr("obsm"), keys.pca_key)) {
        require_components(adata, keys);
        principal_components(adata, py::int_(embed_cfg.attr("n_pcs")), embed_cfg);
        if (cache) adata_t.attr("obsm")[py::str(keys.pca_key)] = adata.attr("obsm")[py::str(keys.pca_key)];
    }
    if (graph_present(adata_t, keys)) return;  // the working copy holds the same graph
    neighbour_graph(adata, py::int_(embed_cfg.attr("n_neighbors")), keys);
    if (!cache) return;
    py::object obsp_t = adata_t.attr("obsp");
    py::object obsp = adata.attr("obsp");
    obsp_t[py::str(keys.distances_key)] = obsp[py::str(keys.distances_key)];
    obsp_t[py::str(keys.connectivities_key)] = obsp[py::str(keys.connectivities_key)];
    adata_t.attr("uns")[py::str(keys.neighbors_key)] = adata.attr("uns")[py::str(keys.neighbors_key)];
}

py::object full_data_path(const py::handle& adata_t, py::object adata, const py::handle& embed_cfg,
                          const Keys& keys, double resolution, bool cache, bool force) {
    const bool reused = has_key(adata_t.attr("obsm"), keys.embed_key) && !force;
    if (!reused) {
        full_data_graph(adata_t, adata, embed_cfg, keys, cache);
        py::object coords = embedding_coordinates(adata, embed_cfg, keys);
        (cache ? adata_t : adata).attr("obsm")[py::str(keys.embed_key)] = coords;
    }
    if (!reused && !cache) {
        if (!cm::has_column(adata.attr("obs"), py::str(keys.cluster_key))) full_data_leiden(adata, resolution, keys);
        return adata;
    }
    if (!cm::has_column(adata_t.attr("obs"), py::str(keys.cluster_key))) {
        if (reused && !graph_present(adata_t, keys)) {
            // An embedding stored without its graph: build the graph as a first call
            // would, so the clusters can still be computed.
            full_data_graph(adata_t, adata, embed_cfg, keys, cache);
        }
        if (graph_present(adata_t, keys)) {
            full_data_leiden(adata_t, resolution, keys);
        } else {
            full_data_leiden(adata, resolution, keys);
            adata_t.attr("obs")[py::str(keys.cluster_key)] = adata.attr("obs")[py::str(keys.cluster_key)];
        }
    }
    return adata_t.attr("copy")();
}

void subset_path(const py::handle& adata, const py::handle& embed_cfg, const Keys& keys, double resolution,
                 const py::object& n_pcs, const py::object& n_neighbors) {
    require_components(adata, keys);
    principal_components(adata, n_pcs, embed_cfg);
    neighbour_graph(adata, n_neighbors, keys);
    adata.attr("obsm")[py::str(keys.embed_key)] = embedding_coordinates(adata, embed_cfg, keys);
    scanpy("tl").attr("leiden")(adata, py::arg("resolution") = resolution,
                                py::arg("key_added") = keys.cluster_key,
                                py::arg("neighbors_key") = keys.neighbors_key, py::arg("flavor") = "igraph",
                                py::arg("n_iterations") = 2);
}

}  // namespace

Embedding compute_embedding(const py::handle& adata_t, const py::handle& targets,
                            const py::handle& embed_cfg, const Keys& keys, double clustering_res,
                            const py::handle& auto_tune_subset, bool cache_full_to_parent,
                            bool force_recompute_full) {
    Embedding out;
    py::object adata = subset_adata_umap(adata_t, targets);
    if (adata.is_none()) {
        out.adata = adata;
        return out;
    }
    out.n_pcs = py::int_(embed_cfg.attr("n_pcs"));
    out.n_neighbors = py::int_(embed_cfg.attr("n_neighbors"));
    out.is_subset = !targets.is_none();
    if (!out.is_subset) {
        out.adata = full_data_path(adata_t, adata, embed_cfg, keys, clustering_res, cache_full_to_parent,
                                   force_recompute_full);
        return out;
    }
    const py::ssize_t n_obs = cm::index_value(adata.attr("n_obs"));
    if (n_obs < kMinSubsetCells) {
        out.adata = adata;
        out.too_few_cells = true;
        return out;
    }
    auto [n_pcs, n_neighbors] =
        auto_tune_subset_params(adata.attr("n_obs"), out.n_pcs, out.n_neighbors, auto_tune_subset);
    // A rare population has fewer cells than the configured counts assume: PCA takes
    // fewer components than cells and genes, and an oversized neighbour count is
    // reduced as scanpy itself would, so that "used_params" tells what was used.
    py::object builtins = py::module_::import("builtins");
    const py::ssize_t n_vars = cm::index_value(adata.attr("n_vars"));
    n_pcs = builtins.attr("max")(1, builtins.attr("min")(n_pcs, n_obs - 1, n_vars - 1));
    if (n_neighbors > py::int_(n_obs)) n_neighbors = py::int_(1 + cm::floor_div(n_obs, 2));
    out.n_pcs = n_pcs;
    out.n_neighbors = n_neighbors;
    subset_path(adata, embed_cfg, keys, clustering_res, n_pcs, n_neighbors);
    out.adata = adata;
    return out;
}

}  // namespace tulvek::plotkit::umap
