"""The long renderers draw exactly the figures they drew before they were split into
layout, drawing and labelling helpers: each case is rendered on the small fixed data
matrix and its decoded pixels are compared, bit for bit, with the reference digests in
support/pl_pixel_digests.json.

The digests depend on matplotlib's version (its bundled FreeType and DejaVu fonts),
so they are only compared under the version that wrote them. After a deliberate change
to a figure, write them anew with ``python tests/test_pl_pixel_identity.py``."""

from __future__ import annotations

import base64
import copy
import hashlib
import io
import json
import sys
from pathlib import Path

import numpy as np
import pytest

import tulvek.pl as pl

if __name__ == "__main__":  # run as a script: the helpers conftest puts on the path
    sys.path[:0] = [str(Path(__file__).parent), str(Path(__file__).parents[1] / "examples")]
from support.datasets import make_processed_adata  # noqa: E402

DIGESTS = Path(__file__).parent / "support" / "pl_pixel_digests.json"

MARKER = dict(N_cells_per_group_min=10, N_markers_per_group_max=20, N_markers_total=140, title_y_pos=2.0,
              title_fs=24, text_fs=14, var_group_height=1.2, var_group_rotation=45, standard_scale="var",
              nz_frac_max=0.8, nz_frac_cutoff=0.05, rem_mkrs_common_in_N_groups_or_more=3, legend=True,
              figsize=None, swap_ax=False, add_rect=True, cmap="Reds", linewidth=2, linecolor="firebrick")
CNV = dict(groupby="cell_group", N_cells_min=5, title="log2(CNR)", title_fs=12, title_y_pos=1.1, label_fs=12,
           tick_fs=11, Ns_min=0.5, show_cna_spots=False, figsize=(9, 6), swap_axes=False, var_group_rotation=90,
           cmap="RdBu_r", vmax=1, cnv_obsm_key="X_cnv", cnv_uns_key="cnv", show_ticks=True,
           xlabel="Genomic spot", xtick_rot=0, xtick_ha="center")
CNV_HIT = dict(title=None, title_fs=12, label_fs=12, tick_fs=11, wspace=0.1, dpi=80, ylabel="Cytogenetic band",
               bin_size=0.22, cmap="Blues")
CCI = dict(n_gene_pairs=80, pval_cutoff=0.05, mean_cutoff=0.01, title=None, title_fs=12, legend_fs=9,
           legend_mkr_sz=9, tick_fs=9, xtick_rot=90, xtick_ha="center", dpi=100, swap_ax=True, cmap=None)
POPULATION = dict(bar_width=0.6, title=None, title_fs=12, title_y_pos=1.2, label_fs=11, tick_fs=10, xtick_rot=45,
                  xtick_ha="right", legend_fs=9, legend_loc="center left", bbox_to_anchor=(1.05, 0.5),
                  legend_ncol=1, cmap=None, figsize=(7, 2), dpi=100, wspace=0.3, hspace=0.2)
RENAME = {"Macrophage": "Mac", "Fibroblast": "Fib", "Epithelial cell": "Epi"}


def grouped(ad):
    work = ad.copy()
    work.obs["cell_group"] = work.obs["celltype_minor"].astype(str)
    return work


def spots_of(ad):
    return pl.plot_cnv(grouped(ad), **CNV)[1]


def marker_markers(ad, **options):
    markers = {"Tumor": ["PDCD1", "CD274", "IFNG", "GZMB"], "Normal": ["CD3E", "IL7R", "GAPDH"]}
    return pl.plot_marker_exp(ad, markers=markers, celltype_selection="CD8+ T cell", title="CD8+ T markers",
                              **{**MARKER, **options})[1]


def population_table(ad, n_groups=None):
    _, pct = pl.get_population_per_sample(ad, "celltype_minor", sort_by=[], sample_col="sample")
    if n_groups is not None:  # one group per sample: more groups than fit in one row
        pct["Group"] = [f"G{i % n_groups}" for i in range(len(pct))]
    return pct


# Each case draws one figure; together they walk the branches of the split renderers.
CASES = {
    "marker_given": lambda ad: marker_markers(ad),
    "marker_given_swapped_obs_scale": lambda ad: marker_markers(ad, swap_ax=True, standard_scale="obs",
                                                                add_rect=False, legend=False),
    "marker_discovered": lambda ad: pl.plot_marker_exp(ad, markers=None, celltype_selection=None, title=None,
                                                       **MARKER)[1],
    "marker_one_group_left": lambda ad: marker_markers(ad, N_cells_per_group_min=30),
    "cnv": lambda ad: pl.plot_cnv(grouped(ad), **CNV)[0],
    "cnv_swapped_framed": lambda ad: pl.plot_cnv(grouped(ad), **{**CNV, "swap_axes": True,
                                                                 "show_cna_spots": True})[0],
    "cnv_framed_no_ticks_no_title": lambda ad: pl.plot_cnv(grouped(ad), **{**CNV, "show_cna_spots": True,
                                                                           "show_ticks": False,
                                                                           "title": None})[0],
    "cnv_swapped_no_ticks": lambda ad: pl.plot_cnv(grouped(ad), **{**CNV, "swap_axes": True,
                                                                   "show_ticks": False, "title": None})[0],
    "cnv_one_group": lambda ad: pl.plot_cnv(ad, **CNV)[0],
    "cnv_hit": lambda ad: pl.plot_cnv_hit(spots_of(ad), grouped(ad), **CNV_HIT)[0],
    "cnv_hit_titled": lambda ad: pl.plot_cnv_hit(spots_of(ad), ad, **{**CNV_HIT, "title": "Summary",
                                                                       "cmap": "Reds"})[0],
    "cci_all_swapped": lambda ad: pl.plot_cci_dot(copy.deepcopy(ad.uns["CCI"]), target_cells=[], target_genes=[],
                                                  rename_cells=RENAME, **CCI),
    "cci_all_unswapped_titled": lambda ad: pl.plot_cci_dot(copy.deepcopy(ad.uns["CCI"]), target_cells=[],
                                                           target_genes=[], rename_cells=RENAME,
                                                           **{**CCI, "swap_ax": False, "title": "CCI",
                                                              "n_gene_pairs": 12, "cmap": "viridis"}),
    "cci_one_table_targets": lambda ad: pl.plot_cci_dot(copy.deepcopy(ad.uns["CCI"]["Tumor"]),
                                                        target_cells=["Macrophage", "CD8+ T cell", "Fibroblast"],
                                                        target_genes=["SPP1", "CD44", "CCL5"], rename_cells=RENAME,
                                                        **{**CCI, "title": "CCI for Tumor"}),
    "population": lambda ad: pl.plot_population_grouped(population_table(ad), sort_by=["Macrophage"],
                                                        **POPULATION),
    "population_rows_titled": lambda ad: pl.plot_population_grouped(population_table(ad, n_groups=6),
                                                                    **{**POPULATION, "title": "Composition",
                                                                       "cmap": "Set2"}),
}


def pixel_digest(text: str) -> str:
    """sha256 of the decoded RGBA pixels and the image size (PNG metadata left out)."""
    from PIL import Image

    image = Image.open(io.BytesIO(base64.b64decode(text))).convert("RGBA")
    pixels = np.ascontiguousarray(np.asarray(image))
    return hashlib.sha256(repr(pixels.shape).encode() + pixels.tobytes()).hexdigest()


def render_all(ad) -> dict[str, str]:
    return {name: pixel_digest(case(ad)) for name, case in CASES.items()}


def matplotlib_version() -> str:
    import matplotlib

    return matplotlib.__version__


@pytest.fixture(scope="module")
def reference():
    stored = json.loads(DIGESTS.read_text())
    if stored["matplotlib"] != matplotlib_version():
        pytest.skip(f"reference pixels were written under matplotlib {stored['matplotlib']}, "
                    f"this is {matplotlib_version()}")
    return stored["digests"]


@pytest.mark.slow
def test_split_renderers_draw_the_same_pixels(reference):
    import matplotlib

    ad = make_processed_adata(seed=0)
    with matplotlib.rc_context():
        matplotlib.rcdefaults()
        got = render_all(ad)
    assert set(got) == set(reference)
    changed = sorted(name for name in got if got[name] != reference[name])
    assert not changed, f"figures differ from the reference pixels: {changed}"


if __name__ == "__main__":  # writes the reference digests (and the PNGs into an optional folder)
    import matplotlib

    matplotlib.use("Agg")
    matplotlib.rcdefaults()
    ad = make_processed_adata(seed=0)
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else None
    digests = {}
    for name, case in CASES.items():
        text = case(ad)
        digests[name] = pixel_digest(text)
        if out is not None:
            out.mkdir(parents=True, exist_ok=True)
            (out / f"{name}.png").write_bytes(base64.b64decode(text))
    DIGESTS.write_text(json.dumps({"matplotlib": matplotlib_version(), "digests": digests}, indent=1) + "\n")
