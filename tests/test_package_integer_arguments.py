"""Python integers of any size as arguments of every public function.

A Python int has no size limit, so a count, a bound or a position beyond 64 bits
must behave as the Python function would (compared and clamped as Python does, or
Python's own error) and never surface as a failed C++ conversion. The sweep walks
every module's public functions and the configuration classes, finds each integer
parameter and calls a working call of its function with huge values in its place.
"""

from __future__ import annotations

import dataclasses
import functools
import importlib
import inspect
import io
import json

import docx
import pandas as pd
import pytest

import tulvek.agentcore as ac
import tulvek.datakit as dk
import tulvek.deg as deg
import tulvek.pl as pl
import tulvek.plotkit as pk
import tulvek.txlog as txlog
import tulvek.viewkit as vk
from support.flows import resolution, router
from support.payloads import png_b64
from support.recorders import RecordingRenderer
from support.tx_records import history_of, tx

# scanpy's notice about its leiden back end, raised by the embedding tool's clustering.
pytestmark = pytest.mark.filterwarnings("ignore:The `igraph` implementation of leiden:FutureWarning")
MODULES = ["agentcore", "plotkit", "viewkit", "datakit", "txlog", "deg", "intake", "pl"]
# One beyond a signed 64-bit integer, and far below it (beyond any C++ integer).
HUGE = [pytest.param(2**63, id="2**63"), pytest.param(-10**30, id="-10**30")]
CPP_TEXTS = ("Unable to cast", "C++ type", "basic_string", "std::", "bad_alloc")
KEY = "sk-test-secret-0123456789abcdef"


# ----------------------------------------------------------------- the walk

def _is_integer_parameter(parameter):
    if isinstance(parameter.default, bool):
        return False
    return isinstance(parameter.default, int) or parameter.annotation in ("int", "Optional[int]")


def _public_callables(module_name):
    module = importlib.import_module(f"tulvek.{module_name}")
    for name, value in vars(module).items():
        if name.startswith("__") or getattr(value, "__module__", None) != module.__name__:
            continue
        if isinstance(value, type):
            if not dataclasses.is_dataclass(value):
                for method_name, method in vars(value).items():
                    if callable(method):
                        yield f"{module_name}.{name}.{method_name}", method
        elif callable(value):
            yield f"{module_name}.{name}", value


def _integer_parameters():
    found = {}
    for module_name in MODULES:
        for name, fn in _public_callables(module_name):
            for parameter in inspect.signature(fn).parameters.values():
                if _is_integer_parameter(parameter):
                    found.setdefault(name, []).append(parameter.name)
    return found


def _config_integer_fields():
    found = {}
    for name, cls in vars(pk).items():
        if isinstance(cls, type) and dataclasses.is_dataclass(cls) and cls.__module__ == pk.__name__:
            fields = [f.name for f in dataclasses.fields(cls)
                      if isinstance(f.default, int) and not isinstance(f.default, bool)]
            if fields:
                found[name] = fields
    return found


# Integer parameters without an int default or an int annotation.
EXTRA_PARAMETERS = {"txlog.transaction_history.pop": ["tx_id"],
                    "txlog.score_and_report": ["idx_from_latest"]}

PARAMETERS = {**_integer_parameters()}
for _name, _extra in EXTRA_PARAMETERS.items():
    PARAMETERS.setdefault(_name, []).extend(_extra)
CONFIG_FIELDS = _config_integer_fields()


# ----------------------------------------------------------------- working calls

class Context:
    """What the working calls are made of, built on first use for each test."""

    def __init__(self, request):
        self._request = request

    def fixture(self, name):
        return self._request.getfixturevalue(name)

    @functools.cached_property
    def adata(self):
        return self.fixture("adata")

    @functools.cached_property
    def agent(self):
        self.fixture("model_service")
        return ac.tulvek(KEY, "gpt-5", self.adata, tool_funcs={}, tool_defaults={}, tool_config_map={})

    @property
    def model(self):
        return self.fixture("model_service")

    @functools.cached_property
    def history(self):
        table = pd.DataFrame({"score": [3.0, 1.0], "gene": ["A", "B"]})
        return history_of(tx("box of CD3E", analysis="deg", tool="box", plot=True, table=table),
                          tx("umap", analysis="umap", tool="umap", plot=True))

    @functools.cached_property
    def paragraph(self):
        return docx.Document().add_paragraph()

    def renderer(self, name):
        return self.fixture("renderer_calls")[name]


def _records():
    return [{"query": f"question {n}", "router_res": {"selected_tool": "plot_umap", "user_query": f"question {n}"},
             "plot_func": "plot_umap", "plot_result": {"img_base64": "x"}} for n in range(3)]


SCHEMA = {"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}


def _json_call(c):
    c.model.queue(json_answer={"a": "x"})
    return c.agent._json_enforced_call, ("q",), {"schema": SCHEMA}


def _pathway_call(c):
    c.model.queue(json_answer=resolution(next(iter(c.adata.uns["Pathways_DB"]))))
    return c.agent.gene_selection_from_pathway_db, ("genes of that pathway", "pathway"), {}


def _excel_file(_):
    buffer = io.BytesIO()
    with pd.ExcelWriter(buffer) as writer:
        pd.DataFrame({"a": [1, 2]}, index=["x", "y"]).to_excel(writer, sheet_name="s")
    return vk.load_excel, (io.BytesIO(buffer.getvalue()),), {}


def _renderer(name):
    def build(c):
        args, kwargs = c.renderer(name)
        return getattr(pl, name), args, dict(kwargs)
    return build


IMAGES = [png_b64(60, 40, seed=n) for n in range(3)]
DEG_TABLES = {"A": pd.DataFrame({"logFC": [1.0, 3.0, -2.0], "pval_adj": [0.01, 0.001, 0.02]},
                                index=["G1", "G2", "G3"])}
VOLCANO = pd.DataFrame({"logFC": [2.0, -1.5, 0.2], "pval_adj": [1e-5, 0.01, 0.5]}, index=["G1", "G2", "G3"])
NESTED = {"a": {"b": [1, 2, 3], "c": {"d": "text"}}, "e": list(range(10))}

# Qualified name -> builder of (callable, positional arguments, keywords) of a call
# that works; the sweep then puts a huge value in place of each integer parameter.
CALLS = {
    "agentcore._shorten": lambda c: (ac._shorten, ("a   long\n text " * 20,), {}),
    "agentcore.summarize_transactions": lambda c: (ac.summarize_transactions, (_records(),), {}),
    "agentcore.format_tx_summaries_for_llm": lambda c: (
        ac.format_tx_summaries_for_llm, (),
        {"current_router_res": router(), "tx_summaries": [{"tx_id": n} for n in range(3)],
         "selection_schema": SCHEMA}),
    "agentcore.schema_dict_to_prompt_text": lambda c: (ac.schema_dict_to_prompt_text, (SCHEMA,), {}),
    "agentcore.tulvek.__init__": lambda c: (
        ac.tulvek, (KEY, "gpt-5", c.adata), {"tool_funcs": {}, "tool_defaults": {}, "tool_config_map": {}}),
    "agentcore.tulvek.set_api_key": lambda c: (c.agent.set_api_key, (KEY, "gpt-5", c.adata), {}),
    "agentcore.tulvek._json_enforced_call": _json_call,
    "agentcore.tulvek.gene_selection_from_pathway_db": _pathway_call,
    "agentcore.tulvek.processing_initial_request": lambda c: (
        c.agent.processing_initial_request, (router(), {"query": "q", "router_res": router()}), {}),
    "agentcore.tulvek.processing_recurrent_request": lambda c: (
        c.agent.processing_recurrent_request, (router(recurrent_query=True), {"query": "q", "router_res": router(recurrent_query=True)}), {}),
    "agentcore.tulvek.save_transaction": lambda c: (
        c.agent.save_transaction, ({}, {}), {"selected_tx_id": 0}),
    "plotkit.plot_sankey": lambda c: (
        pk.plot_sankey, (c.adata,), {"obs_columns": ["celltype_major", "celltype_minor"], "show": False}),
    "plotkit._filter_gsea": lambda c: (pk._filter_gsea, (c.adata.uns["GSEA"]["Macrophage"]["Tumor_vs_rest"],), {}),
    "plotkit._auto_tune_subset_params": lambda c: (
        pk._auto_tune_subset_params, (2000,), {"n_pcs": 15, "n_neighbors": 11}),
    "viewkit.auto_ncols_from_imgs": lambda c: (vk.auto_ncols_from_imgs, (IMAGES,), {}),
    "viewkit.merge_base64_pngs_grid_nostretch": lambda c: (vk.merge_base64_pngs_grid_nostretch, (IMAGES,), {}),
    "viewkit.merge_base64_pngs_flow_nostretch_no_clip": lambda c: (
        vk.merge_base64_pngs_flow_nostretch_no_clip, (IMAGES,), {}),
    "viewkit.display_analysis_parameters": lambda c: (
        vk.display_analysis_parameters, ("plot_umap", {"genes": ["A"] * 100, "n": 3}), {"show": False}),
    "viewkit._val_to_str": lambda c: (vk._val_to_str, (list(range(100)),), {}),
    "viewkit.add_styled_text": lambda c: (vk.add_styled_text, (c.paragraph, "**bold** and text", "Arial"), {}),
    "viewkit.add_hyperlink": lambda c: (vk.add_hyperlink, (c.paragraph, "https://example.org", "x", "Arial"), {}),
    "viewkit.set_paragraph_format": lambda c: (vk.set_paragraph_format, (c.paragraph,), {}),
    "viewkit._py_literal_pretty": lambda c: (vk._py_literal_pretty, (NESTED,), {}),
    "viewkit.load_excel": _excel_file,
    "datakit.cci_get_df_to_plot": lambda c: (dk.cci_get_df_to_plot, (c.adata.uns["CCI_sample"],), {}),
    "datakit.get_markers_from_deg": lambda c: (dk.get_markers_from_deg, (c.adata.uns["DEG"]["CD8+ T cell"],), {}),
    "datakit.split_text": lambda c: (dk.split_text, ("a fairly long label of a cell type " * 3,), {}),
    "datakit._get_value_info": lambda c: (dk._get_value_info, (NESTED,), {"key_name": "k", "limited_keys": []}),
    "datakit._display_dict_or_dataframe_recursive": lambda c: (
        dk._display_dict_or_dataframe_recursive, (NESTED, 0, ""), {"limited_keys": []}),
    "datakit.show_anndata_tree": lambda c: (dk.show_anndata_tree, (c.adata,), {}),
    "datakit.show_tree": lambda c: (dk.show_tree, (c.adata,), {}),
    "txlog._cap_intersection": lambda c: (txlog._cap_intersection, ({1, 2, 3}, {2, 3, 4}), {}),
    "txlog.summarize_table_from_plot_res": lambda c: (
        txlog.summarize_table_from_plot_res, ({"df_res": pd.DataFrame({"a": range(30), "b": range(30)})},), {}),
    "txlog.score_and_report": lambda c: (txlog.score_and_report, (tx("q", analysis="deg"), tx("p", analysis="deg"), 0), {}),
    "txlog.transaction_history.__init__": lambda c: (txlog.transaction_history, (), {}),
    "txlog.transaction_history.fetch_best": lambda c: (
        c.history.fetch_best, (tx("again", analysis="deg", item="table", flags={"recurrent_query": True}),), {}),
    "txlog.transaction_history.fetch_last_any": lambda c: (
        c.history.fetch_last_any, (tx("again", analysis="deg"),), {}),
    "txlog.transaction_history.fetch_last": lambda c: (c.history.fetch_last, ("plot",), {}),
    "txlog.transaction_history.fetch_last_by_target_analysis": lambda c: (
        c.history.fetch_last_by_target_analysis, ("deg",), {}),
    "txlog.transaction_history.select_best_previous": lambda c: (
        c.history.select_best_previous, (), {"target_analysis": "deg"}),
    "txlog.transaction_history.fetch_best_item_with_payload": lambda c: (
        c.history.fetch_best_item_with_payload, (c.history.buf, tx("again", analysis="deg")), {}),
    "txlog.transaction_history.pop": lambda c: (c.history.pop, (0,), {}),
    "deg.plot_deg": lambda c: (deg.plot_deg, (DEG_TABLES,), {}),
    "deg.plot_volcano": lambda c: (deg.plot_volcano, (VOLCANO,), {}),
    **{f"pl.{name}": _renderer(name) for name in (
        "plot_pct_box", "plot_violin", "find_condition_specific_markers", "plot_marker_exp",
        "plot_population_grouped", "plot_cci_dot", "plot_gsa_bar", "plot_gsa_dot", "plot_deg", "plot_cnv",
        "plot_cnv_hit")},
}

BOX_GENES = {"target_genes": ["IFNG", "GZMB", "CD3E"]}
MARKERS = {"target_cell": "CD8+ T cell", "deg_key": "DEG"}
# Configuration class -> (tool, the keyword that takes the class, other keywords,
# the class's own settings that make the call draw on the small test matrix).
CONFIG_CALLS = {
    "BoxPlotStyle": ("plot_box_for_gene_expression_with_signif_difference", "style", BOX_GENES, {}),
    "FeatureSelectConfig": ("plot_box_for_cci_with_signif_difference", "select_cfg", {}, {}),
    "GeneSelectConfig": ("plot_violin_for_gene_expression_with_signif_difference", "select_cfg",
                         {"test_cfg": {"pval_cutoff": 0.3}}, {}),
    "ViolinPlotStyle": ("plot_violin_for_gene_expression_with_signif_difference", "style", BOX_GENES, {}),
    "CCIDotPlotConfig": ("plot_cci_dots", "dot_cfg", {}, {}),
    "CNVComputeConfig": ("plot_cnv_heatmap", "compute_cfg", {}, {}),
    "CNVHeatmapStyle": ("plot_cnv_heatmap", "style", {}, {}),
    "DEGPlotConfig": ("plot_degs_gene_ranking", "plot_cfg", {"target_cells": ["Macrophage"]}, {}),
    "GSAComputeConfig": ("plot_gsea_go", "compute_cfg", {}, {}),
    "GSABarPlotConfig": ("plot_gsea_go", "bar_cfg", {"target_cells": ["Macrophage"], "plot_type": "bar"}, {}),
    "GSADotPlotConfig": ("plot_gsea_go", "dot_cfg", {}, {}),
    "MarkerFindConfig": ("plot_markers_and_expression_dot", "find_cfg",
                         {**MARKERS, "plot_cfg": pk.MarkerPlotConfig(N_cells_per_group_min=10)}, {}),
    "MarkerPlotConfig": ("plot_markers_and_expression_dot", "plot_cfg", MARKERS, {"N_cells_per_group_min": 10}),
    "PopulationPlotConfig": ("plot_celltype_population", "plot_cfg", {}, {}),
    "UMAPEmbedConfig": ("plot_umap", "embed_cfg", {}, {}),
    "UMAPPlotConfig": ("plot_umap", "plot_cfg", {}, {}),
}


def _config_call(context, cls, **fields):
    tool, keyword, others, base = CONFIG_CALLS[cls]
    config = getattr(pk, cls)(**{**base, **fields})
    return getattr(pk, tool), (context.adata,), {**others, keyword: config, "show": False}


# The renderers as the tools call them: the arguments of one real call each.
RENDERER_SOURCES = {
    "plot_box_for_gene_expression_with_signif_difference": (["plot_pct_box"], BOX_GENES),
    "plot_violin_for_gene_expression_with_signif_difference": (["plot_violin"], BOX_GENES),
    "plot_markers_and_expression_dot": (["find_condition_specific_markers", "plot_marker_exp"],
                                        {**MARKERS, "plot_cfg": pk.MarkerPlotConfig(N_cells_per_group_min=10)}),
    "plot_celltype_population": (["plot_population_grouped"], {}),
    "plot_cci_dots": (["plot_cci_dot"], {}),
    "plot_gsea_go": (["plot_gsa_dot"], {}),
    "plot_degs_gene_ranking": (["plot_deg"], {"target_cells": ["Macrophage"]}),
    "plot_cnv_heatmap": (["plot_cnv", "plot_cnv_hit"],
                         {"compute_cfg": pk.CNVComputeConfig(show_cna_spots=True, show_cna_summary=True,
                                                               n_cells_min_default=5)}),
}


@pytest.fixture(scope="module")
def renderer_calls(_processed_sparse):
    calls = {}
    with pytest.MonkeyPatch.context() as patch:
        for tool, (names, keywords) in RENDERER_SOURCES.items():
            recorders = {name: RecordingRenderer(answer=getattr(pl, name)) for name in names}
            for name, recorder in recorders.items():
                patch.setattr(pk, name, recorder)
            getattr(pk, tool)(_processed_sparse.copy(), show=False, **keywords)
            for name, recorder in recorders.items():
                calls[name] = recorder.calls[0]
    # The bar renderer draws one cell type's gene-set table.
    calls["plot_gsa_bar"] = ((_processed_sparse.uns["GSA_up"]["Macrophage"],), {"pval_cutoff": 0.5})
    return calls


@pytest.fixture
def context(request, notebook):
    return Context(request)


def _with_value(call, parameter, value):
    fn, args, kwargs = call
    position = list(inspect.signature(fn).parameters).index(parameter)
    if position < len(args):
        args = (*args[:position], value, *args[position + 1:])
    else:
        kwargs = {**kwargs, parameter: value}
    return fn, args, kwargs


def _messages(error):
    """Every text an exception shows: its own, its notes, its cause and context."""
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return [f"{type(e).__name__}: {e} {getattr(e, '__notes__', '')}" for e in seen]


def assert_no_cpp_text(call):
    fn, args, kwargs = call
    try:
        fn(*args, **kwargs)
    except Exception as error:  # noqa: BLE001  (any exception is fine; its text is what is tested)
        for text in _messages(error):
            assert not any(marker in text for marker in CPP_TEXTS), text


# ----------------------------------------------------------------- tests

FUNCTION_CASES = [pytest.param(name, parameter, id=f"{name}:{parameter}")
                  for name, parameters in sorted(PARAMETERS.items()) for parameter in parameters]
# Counts of features to draw, set huge, draw every feature there is: seconds.
SLOW_FIELDS = {("FeatureSelectConfig", "max_n_items_to_plot"), ("GeneSelectConfig", "max_n_genes_to_plot")}
CONFIG_CASES = [pytest.param(cls, field, id=f"{cls}.{field}",
                             marks=[pytest.mark.slow] if (cls, field) in SLOW_FIELDS else [])
                for cls, fields in sorted(CONFIG_FIELDS.items()) for field in fields]


def test_every_integer_parameter_has_a_working_call():
    assert sorted(set(PARAMETERS) - set(CALLS)) == []
    assert sorted(set(CONFIG_FIELDS) - set(CONFIG_CALLS)) == []


# The copy-number renderer draws a heat map of every cell: seconds.
@pytest.mark.parametrize("name", [pytest.param(name, marks=pytest.mark.slow) if name == "pl.plot_cnv" else name
                                  for name in sorted(CALLS)])
def test_working_calls_work(name, context):
    """The sweep means something only if each call reaches its code: it must not raise."""
    fn, args, kwargs = CALLS[name](context)
    fn(*args, **kwargs)


# The embedding's own configuration computes neighbours and UMAP afresh: seconds.
@pytest.mark.parametrize("cls", [pytest.param(cls, marks=pytest.mark.slow) if cls == "UMAPEmbedConfig" else cls
                                 for cls in sorted(CONFIG_CALLS)])
def test_working_configuration_calls_work(cls, context):
    fn, args, kwargs = _config_call(context, cls)
    result = fn(*args, **kwargs)
    assert isinstance(result, dict) and "error_message" not in result and result["img_base64"]


@pytest.mark.parametrize("value", HUGE)
@pytest.mark.parametrize("name, parameter", FUNCTION_CASES)
def test_huge_integer_argument(name, parameter, value, context):
    assert_no_cpp_text(_with_value(CALLS[name](context), parameter, value))


@pytest.mark.parametrize("value", HUGE)
@pytest.mark.parametrize("cls, field", CONFIG_CASES)
def test_huge_integer_in_a_configuration_field(cls, field, value, context):
    assert_no_cpp_text(_config_call(context, cls, **{field: value}))


# ----------------------------------------------------------------- Python's results

TEXT = "one  two three"
ROWS = pd.DataFrame({"Tumor_vs_others": [0.01] * 3}, index=["A", "B", "C"])


@pytest.mark.parametrize("call, expected", [
    pytest.param(lambda: ac._shorten(TEXT, 2**63), "one two three", id="shorten-whole"),
    pytest.param(lambda: ac._shorten(TEXT, -10**30), "\u2026", id="shorten-below-zero"),
    pytest.param(lambda: ac.summarize_transactions([], max_items=2**63), [], id="summaries-none"),
    pytest.param(lambda: len(ac.summarize_transactions(_records(), max_items=2**63)), 3, id="summaries-all"),
    pytest.param(lambda: ac.summarize_transactions(_records(), max_items=-10**30), [], id="summaries-below-zero"),
    pytest.param(lambda: ac.summarize_transactions(_records()[:1], max_query_len=2**63)[0]["user_query"],
                 "question 0", id="summaries-whole-query"),
    pytest.param(lambda: ac.summarize_transactions(_records()[:1], max_query_len=-10**30)[0]["user_query"],
                 "\u2026", id="summaries-query-below-zero"),
    pytest.param(lambda: len(json.loads(ac.format_tx_summaries_for_llm(
        current_router_res={}, tx_summaries=[{"tx_id": n} for n in range(3)], selection_schema={},
        max_candidates=2**63))["candidates"]), 3, id="candidates-all"),
    pytest.param(lambda: ac.schema_dict_to_prompt_text(SCHEMA, max_len=2**63),
                 json.dumps(SCHEMA, indent=2), id="schema-whole"),
    pytest.param(lambda: ac.schema_dict_to_prompt_text(SCHEMA, max_len=-10**30).startswith("{\n  \"type\": \"object\""),
                 True, id="schema-outline"),
    pytest.param(lambda: pk._select_features_from_dfres(ROWS, select_cfg=pk.GeneSelectConfig(max_n_genes_to_plot=2**63)),
                 ["A", "B", "C"], id="genes-the-smaller-of-the-two"),
    pytest.param(lambda: pk._select_features_from_dfres(ROWS, select_cfg=pk.GeneSelectConfig(max_n_genes_to_plot=-10**30)),
                 [], id="genes-below-zero"),
    pytest.param(lambda: vk._val_to_str("abcdef", 10**30), "abcdef", id="value-whole"),
    pytest.param(lambda: vk._val_to_str("abcdef", -10**30), "...", id="value-below-zero"),
    pytest.param(lambda: vk._val_to_str("abcdef", 2), "abcde...", id="value-negative-cut"),
    pytest.param(lambda: vk._py_literal_pretty(0.5, 10**30), "0.5", id="literal-scalar-any-indent"),
    pytest.param(lambda: vk._py_literal_pretty([1], -2), "[\n  1\n]", id="literal-negative-indent"),
    pytest.param(lambda: pk._auto_tune_subset_params(2**63, n_pcs=10**30, n_neighbors=-10**30, mode="off"),
                 (10**30, -10**30), id="tune-off-keeps-counts"),
    pytest.param(lambda: pk._auto_tune_subset_params(2**63, n_pcs=15, n_neighbors=11), (35, 18), id="tune-clamps"),
    pytest.param(lambda: dk.get_markers_from_deg({"Tumor_vs_Normal": pd.DataFrame(
        {"score": [3.0, 2.0], "nz_pct_test": [0.9, 0.9], "nz_pct_ref": [0.0, 0.0]}, index=["G1", "G2"])},
        N_mkrs=2**63), {"Tumor": ["G1", "G2"]}, id="markers-all"),
])
def test_huge_integer_gives_pythons_result(call, expected):
    assert call() == expected


@pytest.mark.parametrize("indent, error, message", [
    pytest.param(10**30, OverflowError, "cannot fit 'int' into an index-sized integer", id="beyond-an-index"),
    pytest.param(2**40, MemoryError, "an indent of 1099511627776 is more than can be built here", id="absurd-width"),
])
def test_literal_indent_that_no_text_can_have(indent, error, message):
    with pytest.raises(error, match=message):
        vk._py_literal_pretty({"a": [1]}, indent)


def test_agent_with_huge_retry_count_still_answers(model_service, make_agent):
    agent = make_agent(max_retries=2**63)
    model_service.queue("not json")
    model_service.queue(json_answer={"a": "x"})
    result = agent._json_enforced_call("q", schema=SCHEMA, max_retries=agent.max_retries)
    assert (result.content, result.raw) == ({"a": "x"}, {"attempts": 2})


def test_negative_retry_count_fails_before_any_model_call(gpt_agent, model_service):
    with pytest.raises(RuntimeError, match="^Failed to produce schema-valid JSON after retries. Last error: "):
        gpt_agent._json_enforced_call("q", schema=SCHEMA, max_retries=-10**30)
    assert model_service.requests == []


@pytest.mark.parametrize("tool, keywords, huge, large, compared", [
    # The figure's note names the count, so the ranking tool's tables are compared.
    pytest.param("plot_degs_gene_ranking", {"target_cells": ["Macrophage"]},
                 {"plot_cfg": pk.DEGPlotConfig(n_genes_to_show=2**63)},
                 {"plot_cfg": pk.DEGPlotConfig(n_genes_to_show=10**6)}, "table_summaries", id="deg-genes-to-show"),
    pytest.param("plot_gsea_go", {}, {"compute_cfg": pk.GSAComputeConfig(n_pws_to_show=2**63)},
                 {"compute_cfg": pk.GSAComputeConfig(n_pws_to_show=10**6)}, "img_base64", id="gsa-pathways-to-show"),
    pytest.param("plot_cci_dots", {}, {"dot_cfg": pk.CCIDotPlotConfig(n_pairs_to_show=2**63)},
                 {"dot_cfg": pk.CCIDotPlotConfig(n_pairs_to_show=10**6)}, "img_base64", id="cci-pairs-to-show",
                 marks=pytest.mark.slow),
    pytest.param("plot_violin_for_gene_expression_with_signif_difference", BOX_GENES,
                 {"style": pk.ViolinPlotStyle(ncols=2**63)}, {"style": pk.ViolinPlotStyle(ncols=10**6)},
                 "img_base64", id="violin-columns"),
])
def test_huge_count_in_a_tool_draws_what_any_large_count_draws(adata, tool, keywords, huge, large, compared):
    drawn = getattr(pk, tool)(adata, show=False, **keywords, **huge)
    expected = getattr(pk, tool)(adata, show=False, **keywords, **large)
    assert "error_message" not in drawn
    assert _plain(drawn[compared]) == _plain(expected[compared])


def _plain(value):
    """Tables as plain dicts, so that nested results compare with ==."""
    if isinstance(value, dict):
        return {key: _plain(item) for key, item in value.items()}
    return value.to_dict() if isinstance(value, pd.DataFrame) else value
