"""Scripted model answers and a recording tool for the request-flow tests.

The answers are what the router, planner, pathway resolver, transaction selector
and patch extractor return under their schemas; queue them on the `model_service`
in the order the flow asks. `recording_tool` stands in for one registered tool: a
plain function with the box tool's keyword-only parameters that records every call
and returns a scripted result.
"""

from __future__ import annotations

import copy
import re

import pytest

from support.payloads import png_b64

BOX = "plot_box_for_gene_expression_with_signif_difference"
IMG = png_b64(24, 12)

_FLAGS = ("info", "plot", "table_summary", "explain_data", "explain_general",
          "specific_pathway", "reportgen", "recurrent_query")


def router(*, tool="none", analysis="none", celltype="none", draw="none", reference="none",
           item="none", extra=None, **flags):
    """A schema-valid router answer. Required flags default to False; the optional
    ones (save, tree, args, code) are present only when given."""
    unknown = set(flags) - set(_FLAGS) - {"save", "tree", "args", "code"}
    assert not unknown, f"unknown router flags {unknown}"
    answer = {
        "kind": "plan",
        "flags": {name: bool(flags.get(name, False)) for name in _FLAGS},
        "selected_tool": tool,
        "confidence": 8,
        "target_analysis": analysis,
        "target_celltype": celltype,
        "query_item": item,
        "plot_type": "none",
        "plot_type_to_draw": draw,
        "reference_plot_type": reference,
        "questions": [],
    }
    for name in ("save", "tree", "args", "code"):
        if name in flags:
            answer["flags"][name] = flags[name]
    answer.update(extra or {})
    return answer


def new_analysis(**flags):
    """A router answer for a box plot of the gene-expression tool."""
    return router(tool=BOX, analysis="deg", draw="box", **flags)


def user_request(**true_keys):
    keys = ("rerun_with_changes", "render_plot", "render_table", "render_code", "render_args",
            "explain", "explain_more_detail", "save")
    return {key: bool(true_keys.get(key, False)) for key in keys}


def selector(tx_id, *, need_new_compute=False, warning=None, request=None, confidence=0.9):
    answer = {"user_request": request if request is not None else user_request(render_plot=True),
              "selected_tx_id": tx_id, "confidence": confidence,
              "need_new_compute": need_new_compute}
    if warning is not None:
        answer["user_warning"] = warning
    return answer


def rerun_patch(*, needs_rerun=True, add=(), remove=(), replace_all=None, pathway=None,
                replace_existing=False, requested=None, set_params=None, unset=()):
    return {
        "needs_rerun": needs_rerun,
        "gene_patch": {"add": list(add), "remove": list(remove),
                       "replace_all": None if replace_all is None else list(replace_all)},
        "pathway_request": {"requested": bool(pathway) if requested is None else requested,
                            "pathway_phrase": pathway,
                            "replace_existing_target_genes": replace_existing},
        "param_patch": {"set": dict(set_params or {}), "unset": list(unset)},
        "notes": "",
    }


def resolution(name, *, clarify=False, phrase="phrase"):
    return {"kind": "pathway_resolver", "query_raw": phrase, "selected_pathway": name,
            "confidence": 0.8, "needs_clarification": clarify,
            "clarifying_question": "어느 경로인가요?" if clarify else ""}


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
