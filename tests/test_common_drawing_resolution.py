"""The lowest resolution a figure is drawn at.

FreeType draws no font at under half a pixel per em: a dpi of 1 to 3 (up to 5 for the
DEG panels) passed the range check and then failed inside matplotlib with
"FT_Set_Char_Size ... invalid ppem value". The check now starts at 36 dpi, where every
font draws (matplotlib draws fonts under one point at one point): the smallest
resolution each configuration accepts draws, with its smallest font sizes too, and
anything lower is the package's own ValueError. Common low resolutions such as 50 dpi
still draw.
"""

from __future__ import annotations

from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import tulvek.deg as deg
import tulvek.pl as pl
import tulvek.plotkit as pk
from support.images import decode_png

GENES = ["CD3E", "CD8A", "GZMB", "IFNG"]


def images(result):
    assert not result.get("error"), result.get("error_message")
    found = result["img_base64"]
    return list(found.values()) if isinstance(found, dict) else [found]


def violin_table():
    rng = np.random.default_rng(0)
    return pd.DataFrame({"GENE": rng.gamma(2.0, size=40), "Group": ["Normal", "Tumor"] * 20})


# Each configuration at `dpi`, with every font size it has at its lowest (0 points).
DRAWN = {
    "box-style": lambda ad, dpi: images(pk.plot_box_for_gene_expression_with_signif_difference(
        ad, target_genes=GENES, test_cfg=pk.SignifTestConfig(pval_cutoff=1.0), show=False,
        style=pk.BoxPlotStyle(dpi=dpi, title_fontsize=0, label_fontsize=0, tick_fontsize=0, annot_fontsize=0))),
    "violin-style": lambda ad, dpi: images(pk.plot_violin_for_gene_expression_with_signif_difference(
        ad, target_genes=GENES, show=False,
        test_cfg=pk.ViolinSignifTestConfig(pval_cutoff=1.0, log2_FC_cutoff=0.0),
        style=pk.ViolinPlotStyle(dpi=dpi, title_fontsize=0, label_fontsize=0, tick_fontsize=0))),
    "cci-dots": lambda ad, dpi: images(pk.plot_cci_dots(ad, show=False, dot_cfg=pk.CCIDotPlotConfig(
        dpi=dpi, title_fontsize=0, legend_fontsize=0, tick_fontsize=0))),
    "gsa-dots": lambda ad, dpi: images(pk.plot_gsea_go(ad, plot_type="dot", show=False, dot_cfg=pk.GSADotPlotConfig(
        dpi=dpi, title_fontsize=0, tick_fontsize=0, label_fontsize=0, legend_fontsize=0))),
    "population": lambda ad, dpi: images(pk.plot_celltype_population(ad, show=False, plot_cfg=pk.PopulationPlotConfig(
        dpi=dpi, title_fontsize=0, label_fontsize=0, tick_fontsize=0, legend_fontsize=0))),
    "deg-ranking": lambda ad, dpi: images(pk.plot_degs_gene_ranking(
        ad, target_cells=["Macrophage"], show=False, plot_cfg=pk.DEGPlotConfig(
            dpi=dpi, text_fontsize=0, title_fontsize=0, label_fontsize=0, tick_fontsize=0))),
    "pl-violin": lambda ad, dpi: [pl.plot_violin(violin_table(), genes_lst=["GENE"], dpi=dpi, text_fs=0,
                                                 title_fs=0, label_fs=0, tick_fs=0)],
}


@pytest.mark.parametrize("draw", list(DRAWN.values()), ids=list(DRAWN))
def test_the_smallest_accepted_resolution_draws(adata, draw):
    for image in draw(adata, 36):
        decode_png(image, min_side=20)


@pytest.mark.parametrize("draw", list(DRAWN.values()), ids=list(DRAWN))
@pytest.mark.parametrize("dpi", [
    pytest.param(35.9, id="just-below"),
    pytest.param(3, id="three"),
    pytest.param(2.7, id="under-three"),
    pytest.param(True, id="true"),
    pytest.param(Fraction(3), id="fraction"),
    pytest.param(Decimal(2), id="decimal"),
])
def test_a_lower_resolution_is_refused_before_drawing(adata, draw, dpi):
    with pytest.raises(ValueError, match=r"^dpi must be between 36 and 1,000, got "):
        draw(adata, dpi)


def test_the_deg_panels_of_the_notebook_take_the_same_bounds(notebook):
    tables = {"A": pd.DataFrame({"logFC": [2.0, 1.0], "pval_adj": [1e-4, 1e-3]}, index=["G1", "G2"])}
    deg.plot_deg(tables, dpi=36, text_fs=0, title_fs=0, label_fs=0, tick_fs=0)
    with pytest.raises(ValueError, match=r"^dpi must be between 36 and 1,000, got 5$"):
        deg.plot_deg(tables, dpi=5)
