"""The processed-dataset layout on any annotated data matrix, and the demo's dataset.

`add_processed_layout` adds what the pipeline stores beside the counts (settings,
DEG, gene-set enrichment and cell-cell interaction results, a pathway database,
copy-number entries and embeddings) to an AnnData that carries the cell-type,
sample and condition columns. `processed_from_pbmc` extends scanpy's bundled
pbmc68k_reduced that way; the demo runs on it, and so do tests that want real
expression. The stored results are computed from the counts (Welch tests between
conditions); the enrichment and interaction tables are random but well-formed.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import scipy.sparse as sp
from scipy import stats

import anndata as ad

PATHWAYS: dict[str, list[str]] = {
    "HALLMARK_INTERFERON_GAMMA_RESPONSE": ["IFNG", "STAT1", "IRF1", "JAK1", "JAK2", "CXCL13",
                                           "CD274", "B2M", "HLA-E"],
    "HALLMARK_TNFA_SIGNALING_VIA_NFKB": ["TNF", "NFKB1", "IL1B", "CCL5", "CD44"],
    "HALLMARK_G2M_CHECKPOINT": ["MKI67", "TOP2A", "CCND1", "MYC"],
    "HALLMARK_EPITHELIAL_MESENCHYMAL_TRANSITION": ["VIM", "COL1A1", "COL1A2", "ACTA2",
                                                   "TGFB1", "CDH1", "DCN"],
    "KEGG_T_CELL_RECEPTOR_SIGNALING_PATHWAY": ["CD3D", "CD3E", "CD4", "CD8A", "CD8B",
                                               "PDCD1", "IFNG"],
    "REACTOME_PD1_SIGNALING": ["PDCD1", "CD274", "CD3D", "CD4"],
}

GO_TERMS = ["GOBP_T_CELL_ACTIVATION", "GOBP_RESPONSE_TO_INTERFERON_GAMMA",
            "GOBP_CELL_CYCLE", "GOBP_EXTRACELLULAR_MATRIX_ORGANIZATION",
            "GOBP_ANTIGEN_PROCESSING"]

# Ligand, receptor (a complex written with "+").
INTERACTIONS = [("CXCL13", "CXCR5"), ("CD274", "PDCD1"), ("SPP1", "CD44"),
                ("COL1A1", "ITGB1"), ("CCL5", "CCR5"), ("HLA-E", "KLRC1"),
                ("TGFB1", "TGFBR1"), ("MIF", "CD74+CXCR4")]


def _welch(values: np.ndarray, test: np.ndarray, ref: np.ndarray):
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        t, p = stats.ttest_ind(values[test], values[ref], axis=0, equal_var=False)
    # Zero variance in both groups gives an infinite t; keep scores finite and plottable.
    return np.nan_to_num(t, posinf=100.0, neginf=-100.0), np.nan_to_num(p, nan=1.0)


def _deg_table(genes, logx, binary, test, ref) -> pd.DataFrame:
    score, pval = _welch(logx, test, ref)
    nz_score, nz_pval = _welch(binary, test, ref)
    mean_test, mean_ref = logx[test].mean(axis=0), logx[ref].mean(axis=0)
    order = np.argsort(pval, kind="stable")
    ranks = np.empty_like(order)
    ranks[order] = np.arange(1, len(order) + 1)
    pval_adj = np.minimum(1.0, pval * len(pval) / ranks)
    table = pd.DataFrame({
        "gene": genes,
        "logFC": (mean_test - mean_ref) / np.log(2),
        "score": score,
        "pval": pval,
        "pval_adj": pval_adj,
        "nz_pct_score": nz_score,
        "nz_pct_pval": nz_pval,
        "nz_pct_test": binary[test].mean(axis=0),
        "nz_pct_ref": binary[ref].mean(axis=0),
        "mean_test": mean_test,
        "mean_ref": mean_ref,
    }, index=pd.Index(genes, name=None))
    return table.sort_values("score", ascending=False)


def _gsea_table(rng, deg: pd.DataFrame, kind: str) -> pd.DataFrame:
    rows = {}
    names = list(PATHWAYS) if kind == "gsea" else GO_TERMS
    for name in names:
        members = PATHWAYS.get(name, list(deg.index[:5]))
        scores = deg.loc[deg.index.intersection(members), "score"]
        strength = float(scores.mean()) if len(scores) else 0.0
        pval = float(np.clip(np.exp(-abs(strength)) * rng.uniform(0.2, 1.0), 1e-12, 1.0))
        qval = min(1.0, pval * len(names))
        row = {"-log(p-val)": -np.log10(pval), "-log(q-val)": -np.log10(qval),
               "pval": pval, "pval_adj": qval}
        if kind == "gsea":
            row.update({"NES": strength / 2.0, "NOM p-val": pval, "FDR q-val": qval,
                        "FWER p-val": min(1.0, qval * 1.5)})
        rows[name] = row
    return pd.DataFrame.from_dict(rows, orient="index").sort_values("-log(p-val)", ascending=False)


def _cci_table(rng, celltypes: list[str], genes: set[str]) -> pd.DataFrame:
    records = []
    for gene_a, gene_b in INTERACTIONS:
        if gene_a not in genes or not all(g in genes for g in gene_b.split("+")):
            continue
        for cell_a in celltypes:
            for cell_b in celltypes:
                if rng.random() < 0.45:
                    continue
                records.append({
                    "id": f"{gene_a}_{gene_b}--{cell_a}|{cell_b}",
                    "gene_A": gene_a, "gene_B": gene_b,
                    "cell_A": cell_a, "cell_B": cell_b,
                    "gene_pair": f"{gene_a}_{gene_b}", "cell_pair": f"{cell_a}|{cell_b}",
                    "pval": float(rng.choice([0.0, 0.001, 0.01, 0.03, 0.2, 0.6])),
                    "mean": float(np.round(rng.gamma(2.0, 0.6), 4)),
                })
    return pd.DataFrame.from_records(records, index="id").rename_axis(None)


def add_processed_layout(adata: ad.AnnData, *, seed: int = 0, tumor: bool = True,
                         results: bool = True, species: str = "human",
                         tissue: str = "Lung") -> ad.AnnData:
    """Add the pipeline's settings, stored results and embeddings, in place.

    `adata` must carry obs `sample`, `condition` and the three `celltype_` columns;
    `X` holds raw counts. Returns `adata`.
    """
    rng = np.random.default_rng(seed + 1)
    obs = adata.obs
    obs["celltype_for_deg"] = obs["celltype_minor"].astype(str)
    obs["sample_for_deg"] = obs["sample"].astype(str)
    obs["condition_for_deg"] = obs["condition"].astype(str)
    conditions = sorted(obs["condition"].astype(str).unique())
    ref_group = "Normal" if "Normal" in conditions else conditions[0]
    adata.uns["usr_param"] = {"species": species, "tissue": tissue, "tumor_id": bool(tumor)}
    adata.uns["analysis_parameters"] = {"CCI_DEG_BASE": "celltype_minor", "DEG_REF_GROUP": ref_group}
    samples = obs[["sample", "condition"]].astype(str).drop_duplicates().sort_values("sample")
    adata.uns["lut_sample_to_cond"] = dict(zip(samples["sample"], samples["condition"]))
    adata.uns["Pathways_DB"] = {name: list(genes) for name, genes in PATHWAYS.items()}

    if tumor:
        aneuploid = obs["celltype_minor"].astype(str).str.startswith("Aneuploid")
        obs["ploidy_dec"] = np.where(aneuploid, "Aneuploid", "Diploid")
        obs["tumor_origin_ind"] = aneuploid.to_numpy() & (obs["condition"] == "Tumor").to_numpy()
        obs["cnv_ref_ind"] = obs["celltype_major"].isin(["T cell", "B cell"]).to_numpy()
        n_bins = 60
        cnv = rng.normal(0.0, 0.02, size=(adata.n_obs, n_bins))
        cnv[aneuploid.to_numpy(), 10:20] += 0.25   # a planted gain
        cnv[aneuploid.to_numpy(), 40:48] -= 0.2    # and a loss
        adata.obsm["X_cnv"] = cnv.astype(np.float32)
        adata.obsm["X_cnv_pca"] = (cnv - cnv.mean(axis=0)) @ rng.normal(size=(n_bins, 10))
        obs["cnv_cluster"] = np.where(aneuploid, "1", "0")
        chromosomes = [f"chr{i}" for i in range(1, 7)]
        adata.uns["cnv"] = {"chr_pos": {c: i * (n_bins // len(chromosomes))
                                        for i, c in enumerate(chromosomes)}}

    if "X_pca" not in adata.obsm:
        adata.obsm["X_pca"] = rng.normal(size=(adata.n_obs, 20)).astype(np.float32)
    if "X_umap" not in adata.obsm:
        codes = obs["celltype_minor"].astype("category").cat.codes.to_numpy()
        centres = rng.normal(scale=8.0, size=(codes.max() + 1, 2))
        adata.obsm["X_umap"] = (centres[codes] + rng.normal(size=(adata.n_obs, 2))).astype(np.float32)

    if not results:
        return adata

    counts = adata.X.toarray() if sp.issparse(adata.X) else np.asarray(adata.X)
    totals = counts.sum(axis=1, keepdims=True)
    logx = np.log1p(counts / np.maximum(totals, 1) * 1e4)
    binary = (counts > 0).astype(float)
    genes = list(adata.var_names)
    celltypes = sorted(obs["celltype_for_deg"].unique())
    condition = obs["condition"].astype(str).to_numpy()
    deg, deg_ref, deg_stat, deg_ref_stat = {}, {}, {}, {}
    gsea, gsea_ref, gsa, gsa_ref = {}, {}, {}, {}
    for celltype in celltypes:
        in_type = (obs["celltype_for_deg"] == celltype).to_numpy()
        deg[celltype], deg_stat[celltype], gsea[celltype], gsa[celltype] = {}, {}, {}, {}
        for cond in conditions:
            test, rest = in_type & (condition == cond), in_type & (condition != cond)
            if test.sum() < 2 or rest.sum() < 2:
                continue
            key = f"{cond}_vs_rest"
            table = _deg_table(genes, logx, binary, test, rest)
            deg[celltype][key] = table
            significant = table["pval"] <= 0.05
            deg_stat[celltype][key] = {"UP": int((significant & (table["score"] > 0)).sum()),
                                       "DOWN": int((significant & (table["score"] < 0)).sum())}
            gsea[celltype][key] = _gsea_table(rng, table, "gsea")
            gsa[celltype][key] = _gsea_table(rng, table, "go")
        ref = in_type & (condition == ref_group)
        for cond in conditions:
            test = in_type & (condition == cond)
            if cond == ref_group or test.sum() < 2 or ref.sum() < 2:
                continue
            key = f"{cond}_vs_{ref_group}"
            table = _deg_table(genes, logx, binary, test, ref)
            deg_ref.setdefault(celltype, {})[key] = table
            significant = table["pval"] <= 0.05
            deg_ref_stat.setdefault(celltype, {})[key] = {
                "UP": int((significant & (table["score"] > 0)).sum()),
                "DOWN": int((significant & (table["score"] < 0)).sum())}
            gsea_ref.setdefault(celltype, {})[key] = _gsea_table(rng, table, "gsea")
            gsa_ref.setdefault(celltype, {})[key] = _gsea_table(rng, table, "go")
    keep = [c for c in celltypes if deg[c]]
    adata.uns["DEG"] = {c: deg[c] for c in keep}
    adata.uns["DEG_stat"] = {c: deg_stat[c] for c in keep}
    adata.uns["DEG_vs_ref"] = deg_ref
    adata.uns["DEG_vs_ref_stat"] = deg_ref_stat
    adata.uns["GSEA"] = {c: gsea[c] for c in keep}
    adata.uns["GSEA_vs_ref"] = gsea_ref
    adata.uns["GSA_up"] = {c: gsa[c] for c in keep}
    adata.uns["GSA_vs_ref_up"] = gsa_ref

    gene_set = set(genes)
    minor_types = sorted(obs["celltype_minor"].astype(str).unique())
    adata.uns["CCI"] = {cond: _cci_table(rng, minor_types, gene_set) for cond in conditions}
    adata.uns["CCI_sample"] = {s: _cci_table(rng, minor_types, gene_set)
                               for s in adata.uns["lut_sample_to_cond"]}
    return adata


# A simulated condition effect for the demo. The bundled data come from one healthy
# donor, so without it no comparison of the conditions would find anything. In each
# sample the share of the cytotoxic CD8+ T cells that express a gene is drawn from a
# range, higher in Tumor, as tumour-infiltrating T cells are activated (cytotoxicity
# genes) and exhausted (exhaustion genes). A sample holds about nine such cells, so the
# share is set as drawn (that many cells express the gene) rather than drawn cell by
# cell, which would bury the rise in the noise of so few cells.
TUMOR_CD8_CELLS = "CD8+ Cytotoxic T"
CYTOTOXICITY_SHARES = {"Normal": (0.35, 0.55), "Tumor": (0.8, 0.95)}
EXHAUSTION_SHARES = {"Normal": (0.1, 0.25), "Tumor": (0.7, 0.9)}
EXPRESSING_SHARES = {"GZMB": CYTOTOXICITY_SHARES, "PRF1": CYTOTOXICITY_SHARES, "GZMK": CYTOTOXICITY_SHARES,
                     "CCL4": CYTOTOXICITY_SHARES, "LAG3": EXHAUSTION_SHARES, "TIGIT": EXHAUSTION_SHARES}
TUMOR_CD8_GENES = list(EXPRESSING_SHARES)
NORMAL_SAMPLES, TUMOR_SAMPLES = ["P1", "P2", "P3"], ["P4", "P5", "P6"]


def _set_expressing_shares(counts: np.ndarray, cells_by_sample: list[np.ndarray], column: int,
                           shares: tuple[float, float], rng: np.random.Generator) -> None:
    """Makes a share drawn from `shares` of each sample's cells express the gene in
    `column`: cells without counts of it get some, or cells with counts lose them.
    Some cells express it and some do not, and not every sample has the same share,
    so that the gene's fractions vary within the condition and it can be tested."""
    targets = []
    for cells in cells_by_sample:
        target = round(rng.uniform(*shares) * len(cells))
        targets.append(min(max(target, 1), len(cells) - 1) if len(cells) > 1 else target)
    if len({k / len(cells) for k, cells in zip(targets, cells_by_sample) if len(cells)}) == 1:
        first = len(cells_by_sample[0])
        targets[0] = max(targets[0] + 1 if targets[0] + 1 < first else targets[0] - 1, 0)
    for target, cells in zip(targets, cells_by_sample):
        expressing, silent = cells[counts[cells, column] > 0], cells[counts[cells, column] == 0]
        if target > len(expressing):
            gained = rng.choice(silent, target - len(expressing), replace=False)
            counts[gained, column] = 1 + rng.poisson(2.0, size=len(gained))
        elif target < len(expressing):
            counts[rng.choice(expressing, len(expressing) - target, replace=False), column] = 0


def processed_from_pbmc(seed: int = 0) -> ad.AnnData:
    """scanpy's bundled pbmc68k_reduced, extended to the processed-dataset layout.

    Its `bulk_labels` become the cell types ("/" written as a space); cells are spread at random over six
    samples, P1-P3 "Normal" and P4-P6 "Tumor". The bundled matrix is scaled, so counts
    are rebuilt from `raw`. In each sample the share of the cytotoxic CD8+ T cells that
    express each of `TUMOR_CD8_GENES` is drawn, higher in Tumor (a simulated effect, so
    comparisons have something to find); everything else is the bundled data.
    """
    import scanpy as sc

    pbmc = sc.datasets.pbmc68k_reduced()
    rng = np.random.default_rng(seed)
    raw = pbmc.raw.to_adata()
    counts = np.expm1(raw.X.toarray() if sp.issparse(raw.X) else raw.X)
    counts = np.rint(counts / np.maximum(counts[counts > 0].min(), 1e-9)).astype(np.float32)
    # An .h5ad file cannot hold "/" in the keys of the stored results, which are keyed
    # by cell type.
    labels = pbmc.obs["bulk_labels"].astype(str).str.replace("/", " ", regex=False)
    major = labels.map(lambda x: "T cell" if "CD4" in x or "CD8" in x
                       else "B cell" if "CD19" in x
                       else "Myeloid cell" if "CD14" in x or "Dendritic" in x
                       else "NK cell" if "CD56" in x else "Progenitor cell")
    samples = rng.choice(NORMAL_SAMPLES + TUMOR_SAMPLES, size=pbmc.n_obs)
    condition = np.where(np.isin(samples, NORMAL_SAMPLES), "Normal", "Tumor")

    cytotoxic = (labels == TUMOR_CD8_CELLS).to_numpy()
    for cond, group in (("Normal", NORMAL_SAMPLES), ("Tumor", TUMOR_SAMPLES)):
        cells_by_sample = [np.flatnonzero(cytotoxic & (samples == sample)) for sample in group]
        for gene, shares in EXPRESSING_SHARES.items():
            _set_expressing_shares(counts, cells_by_sample, raw.var_names.get_loc(gene), shares[cond], rng)

    obs = pd.DataFrame({
        "sample": samples, "condition": condition, "celltype_major": major.to_numpy(),
        "celltype_minor": labels.to_numpy(), "celltype_subset": labels.to_numpy(),
    }, index=pbmc.obs_names)
    for column in obs:
        obs[column] = obs[column].astype("category")
    adata = ad.AnnData(X=sp.csr_matrix(counts), obs=obs, var=pd.DataFrame(index=raw.var_names))
    adata.obsm["X_umap"] = pbmc.obsm["X_umap"]
    adata.obsm["X_pca"] = pbmc.obsm["X_pca"]
    return add_processed_layout(adata, seed=seed, tumor=False, tissue="Blood")
