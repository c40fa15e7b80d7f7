"""Drawing sizes that would make a figure impossible are refused before drawing.

A schema-valid but absurd number in a model's answer (a legend marker of a million
points, a dpi of a hundred thousand) used to exhaust memory or rasterise for minutes
and take the kernel down. Such a value now raises a ValueError that names the
parameter and its range, at once; sensible values draw as before. The absurd cases
run in a fresh interpreter under an address-space limit, so a regression fails the
test instead of the machine.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tulvek.pl as pl
import tulvek.plotkit as pk
import tulvek.viewkit as vk
from support.images import decode_png
from support.payloads import png_b64

# scanpy's notice about its leiden back end, raised by the embedding tool's clustering.
pytestmark = pytest.mark.filterwarnings("ignore:The `igraph` implementation of leiden:FutureWarning")
# Each case: an expression evaluated in the probe (names: pk, pl, vk, deg, adata,
# agent, images) and the start of the error message it must raise.
ABSURD = [
    pytest.param("pk.plot_cci_dots(adata, dot_cfg=pk.CCIDotPlotConfig(legend_marker_size=10**6), show=False)",
                 "legend_mkr_sz must be between 0 and 200 points, got 1000000", id="cci-legend-marker-1e6"),
    pytest.param("pk.plot_cci_dots(adata, dot_cfg=pk.CCIDotPlotConfig(legend_marker_size=10**24), show=False)",
                 "legend_mkr_sz must be between 0 and 200 points, got 1e+24", id="cci-legend-marker-1e24"),
    pytest.param("pk.plot_cci_dots(adata, dot_cfg=pk.CCIDotPlotConfig(dpi=10**5), show=False)",
                 "dpi must be between 36 and 1,000, got 100000", id="cci-dpi"),
    pytest.param("pk.plot_box_for_gene_expression_with_signif_difference(adata, target_genes=['IFNG', 'GZMB'], "
                 "style=pk.BoxPlotStyle(stripplot_markersize=10**7), show=False)",
                 "stripplot_ms must be between 0 and 200 points", id="box-strip-marker"),
    pytest.param("pk.plot_box_for_gene_expression_with_signif_difference(adata, target_genes=['IFNG', 'GZMB'], "
                 "style=pk.BoxPlotStyle(title_fontsize=10**5), show=False)",
                 "title_fs must be between 0 and 200 points", id="box-title-font"),
    pytest.param("pk.plot_box_for_gene_expression_with_signif_difference(adata, target_genes=['IFNG', 'GZMB'], "
                 "style=pk.BoxPlotStyle(figsize=(10**4, 10**4)), show=False)",
                 "The figure would be 2,000,000 x 1,000,000 pixels; at most 100,000,000 pixels can be drawn: "
                 "lower figsize, dpi or the number of panels", id="box-figsize"),
    pytest.param("pk.plot_gsea_go(adata, plot_type='dot', dot_cfg=pk.GSADotPlotConfig(dot_size=10**9), show=False)",
                 "dot_size must be between 0 and 40,000 square points", id="gsa-dot-size"),
    pytest.param("pk.plot_gsea_go(adata, target_cells=['Macrophage'], plot_type='bar', "
                 "bar_cfg=pk.GSABarPlotConfig(title_pos=(1e4, 1e4)), "
                 "show=False)",
                 "The image would be 5,000,357 x 1,200,097 pixels", id="gsa-bar-far-title"),
    pytest.param("pk.plot_celltype_population(adata, plot_cfg=pk.PopulationPlotConfig(legend_ncol=10**9), show=False)",
                 "legend_ncol must be between 1 and 100, got 1000000000", id="population-legend-columns"),
    pytest.param("deg.plot_deg({'A': adata.uns['DEG']['Macrophage']['Tumor_vs_rest']}, reference='score', "
                 "ncols=10**6)",
                 "The figure would be 600,000,000 x 400 pixels", id="deg-panel-columns"),
    pytest.param("vk.merge_base64_pngs_grid_nostretch(images, pad=10**6)",
                 "The image would be 3,000,120 x 3,000,080 pixels", id="grid-pad"),
    pytest.param("vk.merge_base64_pngs_flow_nostretch_no_clip(images, pad=2**62)",
                 "pad must be between -2147483648 and 2147483648 pixels", id="flow-pad"),
    pytest.param("agent.ask('Show the interactions of T cells')",
                 "legend_mkr_sz must be between 0 and 200 points, got 1000000", id="ask-model-answer"),
]

PROBE = """
import json, os, resource, sys, time
sys.path.insert(0, {tests!r})
from support.datasets import make_processed_adata
import tulvek.deg as deg, tulvek.pl as pl, tulvek.plotkit as pk, tulvek.viewkit as vk
from tulvek.agentcore import tulvek
from support.payloads import png_b64

adata = make_processed_adata(seed=0)
agent = tulvek("sk-test-key", "gpt-5", adata)
images = [png_b64(60, 40, seed=n) for n in range(3)]

def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

# Room for ordinary figures, not for a canvas of many gigabytes.
limit = vm_size() + 3 * 2**30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
outcomes = []
for expression in json.loads(sys.argv[1]):
    start = time.monotonic()
    try:
        eval(expression)
        outcome = {{"error": None, "message": ""}}
    except Exception as error:
        outcome = {{"error": type(error).__name__, "message": str(error)}}
    outcome["seconds"] = time.monotonic() - start
    outcomes.append(outcome)
print()
print("OUTCOMES", json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def probe_outcomes(_model_server):
    """Runs every absurd case in one fresh interpreter with limited memory."""
    _model_server.reset()
    # The agent's one request: the router picks the interaction tool, the planner
    # answers with a schema-valid but absurd legend marker size.
    from support.flows import router

    _model_server.queue(json_answer=router(tool="plot_cci_dots", analysis="cci", draw="ccidot", plot=True))
    _model_server.queue(json_answer={"target_cells": ["CD8+ T cell", "Macrophage"],
                                     "dot_cfg": {"legend_marker_size": 1000000}})
    tests = os.path.dirname(__file__)
    env = dict(os.environ, MPLBACKEND="Agg", OPENAI_BASE_URL=_model_server.openai_base_url,
               NO_PROXY="127.0.0.1,localhost")
    expressions = [case.values[0] for case in ABSURD]
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PROBE.format(tests=tests)),
                           json.dumps(expressions)], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = json.loads(done.stdout.rsplit("\nOUTCOMES ", 1)[1])
    _model_server.reset()
    return dict(zip(expressions, outcomes))


# On one worker: the probe (the module's fixture, a new interpreter that runs every
# case) runs once, and no other case of it shares that worker while its time is taken.
@pytest.mark.slow
@pytest.mark.xdist_group("drawing_limits")
@pytest.mark.parametrize("expression, message", ABSURD)
def test_absurd_size_is_refused_quickly(probe_outcomes, expression, message):
    outcome = probe_outcomes[expression]
    assert (outcome["error"], outcome["message"][:len(message)]) == ("ValueError", message)
    assert outcome["seconds"] < 30


# ----------------------------------------------------------------- sensible sizes

@pytest.mark.parametrize("call", [
    pytest.param(lambda ad: pk.plot_cci_dots(ad, dot_cfg=pk.CCIDotPlotConfig(legend_marker_size=200, dpi=150),
                                             show=False)["img_base64"], id="cci-largest-marker", marks=pytest.mark.slow),
    pytest.param(lambda ad: pk.plot_box_for_gene_expression_with_signif_difference(
        ad, target_genes=["IFNG"], style=pk.BoxPlotStyle(stripplot_markersize=12, title_fontsize=40, dpi=300),
        show=False)["img_base64"], id="box-large-markers-and-dpi"),
    pytest.param(lambda ad: pk.plot_gsea_go(ad, plot_type="dot", dot_cfg=pk.GSADotPlotConfig(dot_size=400),
                                                  show=False)["img_base64"],
                 id="gsa-large-dots"),
    pytest.param(lambda ad: vk.merge_base64_pngs_grid_nostretch([png_b64(60, 40, seed=n) for n in range(3)],
                                                                pad=200), id="grid-wide-gap"),
])
def test_sensible_sizes_still_draw(adata, call):
    decode_png(call(adata))


@pytest.mark.parametrize("size, accepted", [
    pytest.param(200, True, id="at-the-bound"), pytest.param(200.5, False, id="just-above"),
    pytest.param(0, True, id="zero"), pytest.param(-1, False, id="negative"),
    pytest.param(float("nan"), False, id="nan"),
])
def test_points_range_bounds(adata, size, accepted):
    if accepted:
        decode_png(pl.plot_cci_dot(adata.uns["CCI"]["Tumor"], legend_mkr_sz=size))
    else:
        with pytest.raises(ValueError, match=r"^legend_mkr_sz must be between 0 and 200 points, got "):
            pl.plot_cci_dot(adata.uns["CCI"]["Tumor"], legend_mkr_sz=size)


def test_embedding_legend_font_is_checked(adata, one_numeric_thread):
    with pytest.raises(ValueError, match=r"^plot_cfg.legend_fontsize must be between 0 and 200 points"):
        pk.plot_umap(adata, plot_cfg=pk.UMAPPlotConfig(legend_fontsize=10**6), show=False)
