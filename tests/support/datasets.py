"""Synthetic data matrices in the processed-dataset layout.

`make_processed_adata` builds a small, deterministic AnnData with the observation
columns, stored results (DEG, gene-set enrichment, cell-cell interactions, pathway
database, copy-number entries) and embeddings that the agent and the tools read.
Counts are Poisson draws with planted cell-type markers and condition effects, so
tests can look for real signal. `make_large_processed_adata` builds the same layout at
the size users have (tens of thousands of cells). The stores themselves are added by
the demo's `add_processed_layout`, which also extends scanpy's pbmc68k_reduced
(`processed_from_pbmc`, re-exported here for tests that want real expression).
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import scipy.sparse as sp

import anndata as ad

from demokit.processed_layout import PATHWAYS, add_processed_layout, processed_from_pbmc

__all__ = ["make_processed_adata", "make_large_processed_adata", "processed_from_pbmc",
           "add_processed_layout"]

# major -> minor -> subsets
TAXONOMY: dict[str, dict[str, list[str]]] = {
    "T cell": {
        "CD4+ T cell": ["CD4+ T naive", "CD4+ Treg"],
        "CD8+ T cell": ["CD8+ T effector", "CD8+ T exhausted"],
    },
    "B cell": {"B cell": ["Naive B cell", "Memory B cell"]},
    "Myeloid cell": {
        "Macrophage": ["M1 Macrophage", "M2 Macrophage"],
        "Monocyte": ["Classical monocyte"],
    },
    "Epithelial cell": {
        "Aneuploid Epithelial cell": ["Tumor epithelial"],
        "Diploid Epithelial cell": ["Normal epithelial"],
    },
    "Fibroblast": {"Fibroblast": ["Myofibroblast"]},
}

MARKERS: dict[str, list[str]] = {
    "T cell": ["CD3D", "CD3E", "CD2", "PTPRC"],
    "CD4+ T cell": ["CD4", "IL7R", "CCR7"],
    "CD4+ Treg": ["FOXP3", "IL2RA"],
    "CD8+ T cell": ["CD8A", "CD8B", "GZMK", "CCL5"],
    "CD8+ T exhausted": ["PDCD1", "HAVCR2", "LAG3"],
    "B cell": ["MS4A1", "CD79A", "CD19", "CXCR5", "PTPRC"],
    "Myeloid cell": ["CD68", "LYZ", "PTPRC", "CD74"],
    "Macrophage": ["CD163", "C1QA", "APOE", "SPP1"],
    "Monocyte": ["CD14", "S100A8", "FCN1"],
    "Epithelial cell": ["EPCAM", "KRT18", "KRT8", "KRT19"],
    "Aneuploid Epithelial cell": ["MKI67", "TOP2A", "CD274"],
    "Fibroblast": ["COL1A1", "COL1A2", "DCN", "ACTA2", "TGFB1"],
}

# Genes that go up in the "Tumor" condition, per major type (planted effects).
TUMOR_UP: dict[str, list[str]] = {
    "T cell": ["IFNG", "GZMB", "PDCD1", "CXCL13"],
    "Myeloid cell": ["SPP1", "CD274", "IL1B"],
    "Epithelial cell": ["MKI67", "CD274"],
}
TUMOR_DOWN: dict[str, list[str]] = {"T cell": ["IL7R", "CCR7"]}

HOUSEKEEPING = ["ACTB", "GAPDH", "B2M", "MALAT1", "HLA-E", "MIF", "CXCR4", "CD44", "ITGB1",
                "CCR5", "KLRC1", "TGFBR1", "STAT1", "IRF1", "JAK1", "JAK2", "TNF", "NFKB1",
                "CCND1", "MYC", "VIM", "CDH1"]

def _gene_list(n_genes: int) -> list[str]:
    genes: list[str] = []
    for group in (*MARKERS.values(), *TUMOR_UP.values(), *TUMOR_DOWN.values(), HOUSEKEEPING,
                  *PATHWAYS.values()):
        for gene in group:
            if gene not in genes:
                genes.append(gene)
    filler = max(0, n_genes - len(genes))
    return genes + [f"GENE{i:04d}" for i in range(1, filler + 1)]


def _cell_labels(rng: np.random.Generator, n_cells: int, tumor: bool) -> pd.DataFrame:
    subsets = [(major, minor, subset)
               for major, minors in TAXONOMY.items()
               for minor, subs in minors.items()
               for subset in subs]
    if not tumor:
        subsets = [s for s in subsets if not s[1].startswith("Aneuploid")]
    weights = np.array([3.0 if s[0] == "T cell" else 2.0 for s in subsets])
    pick = rng.choice(len(subsets), size=n_cells, p=weights / weights.sum())
    # Every label occurs at least once, so group-wise code sees all of them.
    pick[: len(subsets)] = np.arange(len(subsets))
    rng.shuffle(pick)
    return pd.DataFrame([subsets[i] for i in pick],
                        columns=["celltype_major", "celltype_minor", "celltype_subset"])


def _rates(obs: pd.DataFrame, genes: list[str]) -> np.ndarray:
    index = {g: j for j, g in enumerate(genes)}
    rate = np.full((len(obs), len(genes)), 0.15)
    rate[:, [index[g] for g in ("ACTB", "GAPDH", "B2M", "MALAT1")]] = 6.0
    for level in ("celltype_major", "celltype_minor", "celltype_subset"):
        for label, markers in MARKERS.items():
            rows = (obs[level] == label).to_numpy()
            for gene in markers:
                rate[rows, index[gene]] = 5.0
    tumour = (obs["condition"] == "Tumor").to_numpy()
    for major, up in TUMOR_UP.items():
        rows = tumour & (obs["celltype_major"] == major).to_numpy()
        for gene in up:
            rate[rows, index[gene]] = rate[rows, index[gene]] * 3.0 + 2.0
    for major, down in TUMOR_DOWN.items():
        rows = tumour & (obs["celltype_major"] == major).to_numpy()
        for gene in down:
            rate[rows, index[gene]] *= 0.2
    return rate


# Counts are drawn in blocks of rows, so the dense rates never cover more than this
# many cells at once (100,000 cells would otherwise need several GiB).
_BLOCK_ROWS = 4096


def _counts(rng, obs: pd.DataFrame, genes: list[str], *, dense: bool):
    depth = rng.uniform(0.6, 1.6, size=(len(obs), 1))
    blocks = []
    for start in range(0, len(obs), _BLOCK_ROWS):
        rows = slice(start, start + _BLOCK_ROWS)
        # Drawn in the same order as one call over the whole matrix.
        block = rng.poisson(_rates(obs.iloc[rows], genes) * depth[rows]).astype(np.float32)
        blocks.append(block if dense else sp.csr_matrix(block))
    return np.vstack(blocks) if dense else sp.vstack(blocks, format="csr")


def make_processed_adata(n_cells: int = 300, n_genes: int = 150, *, n_samples: int = 6,
                         seed: int = 0, dense: bool = False, tumor: bool = True,
                         results: bool = True) -> ad.AnnData:
    """A small data matrix in the processed-dataset layout.

    Samples S1..Sn alternate between the conditions "Normal" and "Tumor"; counts are
    sparse CSR (float32) unless `dense`. Deterministic for a given `seed`.
    """
    rng = np.random.default_rng(seed)
    obs = _cell_labels(rng, n_cells, tumor)
    sample_names = [f"S{i}" for i in range(1, n_samples + 1)]
    sample_condition = {s: ("Normal" if i % 2 == 0 else "Tumor") for i, s in enumerate(sample_names)}
    obs["sample"] = rng.choice(sample_names, size=n_cells)
    obs.loc[: n_samples - 1, "sample"] = sample_names  # every sample has cells
    obs["condition"] = obs["sample"].map(sample_condition)
    if tumor:
        # Tumour cells come from tumour samples only.
        tumour_rows = obs["celltype_minor"].str.startswith("Aneuploid")
        tumour_samples = [s for s in sample_names if sample_condition[s] == "Tumor"]
        obs.loc[tumour_rows, "sample"] = rng.choice(tumour_samples, size=int(tumour_rows.sum()))
        obs["condition"] = obs["sample"].map(sample_condition)
    obs.index = pd.Index([f"cell{i:05d}" for i in range(n_cells)])

    genes = _gene_list(n_genes)
    X = _counts(rng, obs, genes, dense=dense)
    for column in ("sample", "condition", "celltype_major", "celltype_minor", "celltype_subset"):
        obs[column] = obs[column].astype("category")
    adata = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=pd.Index(genes)))
    return add_processed_layout(adata, seed=seed, tumor=tumor, results=results)


def make_large_processed_adata(n_cells: int = 20_000, n_genes: int = 2_000, *,
                                n_samples: int = 12, seed: int = 0,
                                results: bool = True) -> ad.AnnData:
    """A data matrix of the size users have, in the processed-dataset layout.

    As `make_processed_adata`, except that the stored principal components carry the
    cell-type structure, as a pipeline's PCA does: cells of one subset lie close
    together, so neighbour graphs and clusters built on them look like real ones.
    """
    adata = make_processed_adata(n_cells, n_genes, n_samples=n_samples, seed=seed,
                                 results=results)
    rng = np.random.default_rng(seed + 2)
    codes = adata.obs["celltype_subset"].cat.codes.to_numpy()
    centres = rng.normal(scale=3.0, size=(codes.max() + 1, 50))
    adata.obsm["X_pca"] = (centres[codes] + rng.normal(size=(adata.n_obs, 50))).astype(np.float32)
    return adata
