"""Scripted model answers and a recording tool for the request-flow tests.

The answers (built by `demokit.answers`, re-exported here) are what the router,
planner, pathway resolver, transaction selector and patch extractor return under
their schemas; queue them on the `model_service` in the order the flow asks. `recording_tool` stands in for one registered tool: a
plain function with the box tool's keyword-only parameters that records every call
and returns a scripted result.
"""

from __future__ import annotations

import copy
import re

import pytest

from demokit.answers import rerun_patch, resolution, router, selector, user_request  # noqa: F401
from support.payloads import png_b64

BOX = "plot_box_for_gene_expression_with_signif_difference"
IMG = png_b64(24, 12)


def new_analysis(**flags):
    """A router answer for a box plot of the gene-expression tool."""
    return router(tool=BOX, analysis="deg", draw="box", **flags)


def tool_result(**extra):
    """A successful box-tool result: a figure, a table dict and the keys the record drops."""
    result = {"data": "genes", "img_base64": IMG, "table_summaries": {"Tumor_vs_others": None},
              "images": IMG, "warnings": [], "features_plotted": ["CD3D"]}
    result.update(extra)
    return result


_SUCCESS = object()


def recording_tool(result=_SUCCESS, *, raises=None):
    """A tool with the box tool's parameters that returns `result` (a copy of it;
    `tool_result()` by default); `fn.calls` lists the keyword arguments of every call,
    with the data matrix under "adata"."""
    calls = []

    def plot_box_for_gene_expression_with_signif_difference(
            adata_t, *, target_cells=(), target_genes=(), targets=None,
            obs_group_col="condition", test_cfg=None, select_cfg=None, style=None, show=True):
        calls.append({"adata": adata_t, "target_cells": target_cells,
                      "target_genes": target_genes, "targets": targets,
                      "obs_group_col": obs_group_col, "test_cfg": test_cfg,
                      "select_cfg": select_cfg, "style": style, "show": show})
        if raises is not None:
            raise raises
        return copy.deepcopy(tool_result() if result is _SUCCESS else result)

    fn = plot_box_for_gene_expression_with_signif_difference
    fn.calls = calls
    return fn


def box_maps(tool):
    """Agent tool maps for the recording tool (defaults derived from its signature)."""
    from tulvek.plotkit import BoxPlotStyle, FeatureSelectConfig, SignifTestConfig

    return {"tool_funcs": {BOX: tool},
            "tool_config_map": {BOX: {"test_cfg": SignifTestConfig,
                                      "select_cfg": FeatureSelectConfig, "style": BoxPlotStyle}},
            "tool_defaults": None}


@pytest.fixture
def tool():
    """The recording tool that `agent` runs."""
    return recording_tool()


@pytest.fixture
def agent(model_service, make_agent, tool):
    """An agent on the OpenAI path whose one tool is `tool`, under the box tool's name."""
    return make_agent(**box_maps(tool))


_DONE = re.compile(r"done \(\d+\.\d{2}, (\d+)\)")


def done_tokens(line):
    """The token figure of a "... done (s.ss, N)" progress line."""
    match = _DONE.search(line)
    assert match, f"no progress figure in {line!r}"
    return int(match.group(1))


def record_structured_calls(agent):
    """Records the user text and keywords of every schema-enforced call of `agent`
    (the real call still runs). Returns the list the records go to."""
    recorded = []
    real = agent._json_enforced_call

    def recording(user_query, **kwargs):
        recorded.append({"user_query": user_query, **kwargs})
        return real(user_query, **kwargs)

    agent._json_enforced_call = recording
    return recorded
