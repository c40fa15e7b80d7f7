"""The box-tool call written out as source text."""

from __future__ import annotations

import ast
import math
import types

import pytest

import tulvek.plotkit as pk

snippet = pk.make_code_snippet_plot_box
BOX_GENE = "plot_box_for_gene_expression_with_signif_difference"


def test_a_full_call_is_valid_source_naming_the_tool_and_its_arguments():
    args = {
        "target_genes": ["CXCL", "CCL"],
        "targets": {"obs_col": "celltype_minor", "value": "T cell's"},
        "test_cfg": pk.SignifTestConfig(),
        "select_cfg": pk.FeatureSelectConfig(items_to_plot=("CD274",)),
        "style": pk.BoxPlotStyle(figsize=(4, 3.5)),
        "show": True,
        "rename_dict": None,
    }
    text = snippet(BOX_GENE, args)
    lines = text.split("\n")
    assert lines[:3] == [f"out = {BOX_GENE}(", "    adata,", "    target_genes=['CXCL', 'CCL'],"]
    assert lines[3] == """    targets={'obs_col': 'celltype_minor', 'value': "T cell's"},"""
    assert lines[4] == "    test_cfg=SignifTestConfig(ref_group=None, pval_cutoff=0.1, log2_FC_cutoff=0.1),"
    assert lines[-2:] == ["    rename_dict=None,", ")"] and not text.endswith("\n")

    call = ast.parse(text).body[0]
    assert isinstance(call, ast.Assign) and call.targets[0].id == "out"
    assert call.value.func.id == BOX_GENE and [a.id for a in call.value.args] == ["adata"]
    assert [k.arg for k in call.value.keywords] == list(args)  # insertion order, not sorted
    values = {k.arg: k.value for k in call.value.keywords}
    assert ast.literal_eval(values["targets"]) == args["targets"]
    assert values["style"].func.id == "BoxPlotStyle"
    assert {k.arg for k in values["style"].keywords} == set(pk.BoxPlotStyle.__dataclass_fields__)


@pytest.mark.parametrize("name, args, kwargs, expected", [
    pytest.param("tool", {}, {}, "out = tool(\n    adata,\n)", id="no-arguments"),
    pytest.param("tool", {"adata": 1}, {"adata_var_name": "adata_t"}, "out = tool(\n    adata_t,\n    adata=1,\n)",
                 id="variable-name-on-the-second-line-only"),
    pytest.param("tulvek.tool", {"b": 0.05, "a": (1, "x")}, {}, "out = tulvek.tool(\n    adata,\n    b=0.05,\n"
                 "    a=(1, 'x'),\n)", id="dotted-tool-and-order"),
])
def test_layout(name, args, kwargs, expected):
    assert snippet(name, args, **kwargs) == expected


def test_the_written_call_repeats_the_run_in_a_fresh_cell():
    # A planner's setting beyond the fields, and values whose repr names nothing.
    test_cfg = pk.SignifTestConfig(pval_cutoff=float("inf"))
    test_cfg.min_nz_pct = 0.5
    args = {"test_cfg": test_cfg, "select_cfg": pk.FeatureSelectConfig(items_to_plot=("CD274",)),
            "limits": {"low": [float("nan")], "high": (float("-inf"),)}, "show": True}
    text = snippet("tools.box", args)
    assert text.split("\n") == [
        'test_cfg = SignifTestConfig(ref_group=None, pval_cutoff=float("inf"), log2_FC_cutoff=0.1)',
        "test_cfg.min_nz_pct = 0.5",
        "out = tools.box(",
        "    adata,",
        "    test_cfg=test_cfg,",
        "    select_cfg=FeatureSelectConfig(max_n_items_to_plot=8, items_to_plot=('CD274',), "
        "target_keywords=(), keyword_match='contains'),",
        """    limits={'low': [float("nan")], 'high': (float("-inf"),)},""",
        "    show=True,",
        ")",
    ]

    calls = []
    cell = {"tools": types.SimpleNamespace(box=lambda adata, **kw: calls.append((adata, kw)) or "ran"),
            "adata": "the matrix", "SignifTestConfig": pk.SignifTestConfig,
            "FeatureSelectConfig": pk.FeatureSelectConfig}
    exec(compile(text, "<cell>", "exec"), cell)
    ((adata, kwargs),) = calls
    assert (adata, cell["out"]) == ("the matrix", "ran")
    assert kwargs["test_cfg"] == test_cfg and kwargs["test_cfg"].min_nz_pct == 0.5
    assert math.isnan(kwargs["limits"]["low"][0]) and kwargs["limits"]["high"] == (float("-inf"),)
    assert kwargs["select_cfg"] == args["select_cfg"]


def test_signature():
    import inspect

    assert str(inspect.signature(snippet)) == "(tool_name: 'str', args_used: 'dict', *, adata_var_name: 'str' = 'adata') -> 'str'"
    assert BOX_GENE in snippet.__doc__


class Args(dict):
    pass


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda: snippet(None, {}), TypeError,
                 "Argument 'tool_name' has incorrect type (expected str, got NoneType)", id="tool-none"),
    pytest.param(lambda: snippet("t", [("a", 1)]), TypeError,
                 "Argument 'args_used' has incorrect type (expected dict, got list)", id="pairs"),
    pytest.param(lambda: snippet("t", Args()), TypeError,
                 "Argument 'args_used' has incorrect type (expected dict, got Args)", id="dict-subclass"),
    pytest.param(lambda: snippet("t", {}, adata_var_name=None), TypeError,
                 "Argument 'adata_var_name' has incorrect type (expected str, got NoneType)", id="variable-none"),
    pytest.param(lambda: snippet("t"), TypeError, "takes exactly 2 positional arguments (1 given)", id="args-required"),
    pytest.param(lambda: snippet("t", {}, "adata"), TypeError, "takes exactly 2 positional arguments (3 given)",
                 id="variable-keyword-only"),
    # Text handed in never adds code to the snippet.
    pytest.param(lambda: snippet("__import__('os').system('x') or t", {}), ValueError,
                 "tool_name must be a Python name", id="code-as-tool-name"),
    pytest.param(lambda: snippet("t", {"x=1); import os; f(y": 2}), ValueError,
                 "every key of args_used must be a Python name", id="code-as-key"),
    pytest.param(lambda: snippet("t", {"lambda": 2}), ValueError, "must be a Python name", id="keyword-as-key"),
    pytest.param(lambda: snippet("t", {}, adata_var_name="a\nimport os"), ValueError,
                 "adata_var_name must be a Python name", id="code-as-variable"),
])
def test_refused(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert message in str(caught.value)
