"""The reproducible code snippet and its literal printer. Snippets are parsed (ast)
and, where the run they repeat matters, executed against a recording tool."""

from __future__ import annotations

import ast
import collections
import dataclasses
import math
import sys
import textwrap
import types

import numpy as np
import pytest

from tulvek.viewkit import _py_literal_pretty, build_repro_code_snippet_clean

PopulationComputeConfig = dataclasses.make_dataclass(
    "PopulationComputeConfig",
    [("taxo_level", str, dataclasses.field(default="minor")),
     ("sample_col", str, dataclasses.field(default="sample")),
     ("sort_by", tuple, dataclasses.field(default=()))],
)


@dataclasses.dataclass
class Empty:
    pass


@dataclasses.dataclass
class WithHidden:
    shown: int = 1
    hidden: list = dataclasses.field(default_factory=list, init=False)


def block(text):
    return textwrap.dedent(text).strip("\n")


# ----------------------------------------------------------------- worked examples

def test_snippet_with_the_agents_settings():
    args = {"targets": {"obs_col": "condition", "value": "Tumor"},
            "compute_cfg": PopulationComputeConfig("major", "sample", ()), "show": True}
    snippet = build_repro_code_snippet_clean(
        "plot_celltype_population", args, adata_var_name="adata_t",
        data_class_names=["PopulationComputeConfig", "PopulationPlotConfig"])
    assert snippet == block('''
        # NOTE: Assumes the plot function and its config dataclasses
        # are already imported in this notebook.

        from tulvek import plot_celltype_population, PopulationComputeConfig, PopulationPlotConfig

        result = plot_celltype_population(
            adata_t,
            **{
                "targets": {
                    "obs_col": "condition",
                    "value": "Tumor"
                },
                "compute_cfg": PopulationComputeConfig(
                    taxo_level="major",
                    sample_col="sample",
                    sort_by=()
                ),
                "show": True
            }
        )''')
    tree = ast.parse(snippet)
    imported = tree.body[0]
    assert imported.module == "tulvek"
    assert [a.name for a in imported.names] == [
        "plot_celltype_population", "PopulationComputeConfig", "PopulationPlotConfig"]
    call = tree.body[1].value
    assert call.func.id == "plot_celltype_population" and call.args[0].id == "adata_t"
    (mapping,) = call.keywords
    assert mapping.arg is None and [k.value for k in mapping.value.keys] == list(args)
    config = mapping.value.values[1]
    assert config.func.id == "PopulationComputeConfig"
    assert [k.arg for k in config.keywords] == ["taxo_level", "sample_col", "sort_by"]


def test_printer_alone_at_indent_zero():
    value = {"pair": ("Tumor",), "levels": ["major", "minor"], "none": None, 1: 0.5, "empty": []}
    printed = _py_literal_pretty(value)
    assert printed == block('''
        {
            "pair": (
                "Tumor",
            ),
            "levels": [
                "major",
                "minor"
            ],
            "none": None,
            1: 0.5,
            "empty": []
        }''')
    assert ast.literal_eval(printed) == value


@pytest.mark.parametrize("assume_imported, header", [(False, ""), (None, ""), (True, "note"), ("yes", "note")])
def test_no_note_no_arguments(assume_imported, header):
    snippet = build_repro_code_snippet_clean("plot_sankey", {}, assume_imported=assume_imported)
    body = "from tulvek import plot_sankey\n\nresult = plot_sankey(\n    adata,\n    **{}\n)"
    if header:
        assert snippet == ("# NOTE: Assumes the plot function and its config dataclasses\n"
                           "# are already imported in this notebook.\n\n" + body)
    else:
        assert snippet == body
    ast.parse(snippet)


def test_other_names_and_a_dotted_package():
    snippet = build_repro_code_snippet_clean(
        "plot_umap", {"show": True}, adata_var_name="ad", result_var_name="res",
        tulvek_pkg_name="tulvek.plotkit", data_class_names=["EmbedConfig"], assume_imported=False)
    assert snippet.splitlines()[0] == "from tulvek.plotkit import plot_umap, EmbedConfig"
    assert snippet.splitlines()[2:4] == ["res = plot_umap(", "    ad,"]
    ast.parse(snippet)


# ----------------------------------------------------------------- literal printer

Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "value, indent, expected",
    [
        pytest.param({}, 0, "{}", id="empty-dict"),
        pytest.param([], 0, "[]", id="empty-list"),
        pytest.param((), 0, "()", id="empty-tuple"),
        pytest.param([1], 0, "[\n    1\n]", id="one-element-list"),
        pytest.param((1,), 2, "(\n      1,\n  )", id="one-element-tuple"),
        pytest.param((1, 2), 0, "(\n    1,\n    2\n)", id="tuple"),
        pytest.param({"a": {}, "b": [], "c": ()}, 0,
                     '{\n    "a": {},\n    "b": [],\n    "c": ()\n}', id="nested-empties"),
        pytest.param({"a": [1, {"b": None}]}, 4,
                     '{\n        "a": [\n            1,\n            {\n                "b": None\n'
                     '            }\n        ]\n    }', id="nested-at-indent"),
        pytest.param({(1, 2): "x"}, 4, '{\n        (\n    1,\n    2\n): "x"\n    }', id="tuple-key"),
        pytest.param(Point(1, 2), 0, "(\n    1,\n    2\n)", id="namedtuple-as-tuple"),
        pytest.param('a"b\\c\nd\te\x01\x7f', 0, '"a\\"b\\\\c\\nd\\te\\u0001\x7f"', id="json-escapes"),
        pytest.param("세포 비율 ✓", 0, '"세포 비율 ✓"', id="korean-unchanged"),
        pytest.param(type("S", (str,), {})("sub"), 0, '"sub"', id="str-subclass"),
        pytest.param(True, 0, "True", id="bool"),
        pytest.param(None, 8, "None", id="none"),
        pytest.param(10**30, 0, repr(10**30), id="big-int"),
        pytest.param(1e-300, 0, "1e-300", id="float"),
        pytest.param(np.bool_(True), 0, repr(np.bool_(True)), id="numpy-bool"),
        pytest.param(np.float64(0.5), 0, repr(np.float64(0.5)), id="numpy-float"),
        pytest.param({1}, 0, "{1}", id="set-by-repr"),
        pytest.param(b"x\n", 0, "b'x\\n'", id="bytes-by-repr"),
        pytest.param(Empty(), 8, "Empty(\n\n        )", id="dataclass-without-fields"),
        pytest.param(WithHidden(), 0, "WithHidden(\n    shown=1,\n    hidden=[]\n)", id="init-false-field"),
        pytest.param([1], 4.9, "[\n        1\n    ]", id="fractional-indent"),
        pytest.param(float("nan"), 0, 'float("nan")', id="nan"),
        pytest.param(float("inf"), 0, 'float("inf")', id="infinity"),
        pytest.param(-float("inf"), 0, 'float("-inf")', id="minus-infinity"),
        pytest.param(np.float64("nan"), 0, 'float("nan")', id="numpy-nan"),
    ],
)
def test_printer_cases(value, indent, expected):
    assert _py_literal_pretty(value, indent=indent) == expected


def test_ordered_dict_keeps_its_own_order():
    ordered = collections.OrderedDict([("a", 1), ("b", 2), ("c", 3)])
    ordered.move_to_end("a")
    assert _py_literal_pretty(ordered) == '{\n    "b": 2,\n    "c": 3,\n    "a": 1\n}'


def test_printed_values_read_back_equal():
    value = {
        "genes": ["CD3E", "MS4A1", "세포"],
        "cutoffs": (0.05, -1.5, 10**20, 0.1 + 0.2),
        "flags": [True, False, None],
        "odd text": "quote \" backslash \\ tab \t nul \x00 line\u2028sep",
        "nested": {"deep": [[[]], [(1,)], {"k": ({},)}]},
        7: {"int key": -0.0},
    }
    assert ast.literal_eval(_py_literal_pretty(value, 4)) == value


def test_nan_and_infinities_read_back_in_a_fresh_namespace():
    value = {"cut": float("nan"), "range": (float("-inf"), float("inf")),
             "nested": [{"cfg": PopulationComputeConfig(sort_by=(float("inf"),))}]}
    text = _py_literal_pretty(value, 4)
    back = eval(text, {"__builtins__": {"float": float}, "PopulationComputeConfig": PopulationComputeConfig})
    assert math.isnan(back["cut"]) and back["range"] == value["range"]
    assert back["nested"] == value["nested"]


def test_dataclass_fields_in_declaration_order_inside_the_snippet():
    args = {"cfg": WithHidden(shown=3), "empty": Empty()}
    snippet = build_repro_code_snippet_clean("tool", args, assume_imported=False)
    assert snippet.endswith(block('''
        **{
                "cfg": WithHidden(
                    shown=3,
                    hidden=[]
                ),
                "empty": Empty(

                )
            }
        )'''))
    ast.parse(snippet)


@pytest.mark.parametrize("indent", ["4", None, [4]])
def test_indent_must_be_a_number(indent):
    with pytest.raises(TypeError, match=r"Argument 'indent' has incorrect type \(expected int"):
        _py_literal_pretty([1], indent)


def test_values_that_contain_themselves_are_refused():
    looped = [1]
    looped.append(looped)
    with pytest.raises(ValueError, match="contains itself"):
        _py_literal_pretty(looped)
    holder = WithHidden()
    holder.hidden.append({"back": holder})
    with pytest.raises(ValueError, match="contains itself"):
        _py_literal_pretty(holder)
    shared = [1]
    assert _py_literal_pretty([shared, shared]) == "[\n    [\n        1\n    ],\n    [\n        1\n    ]\n]"


def test_nesting_too_deep_is_a_recursion_error():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        _py_literal_pretty(deep)


def test_printer_errors_propagate_from_the_builder():
    broken = WithHidden()
    del broken.hidden
    with pytest.raises(AttributeError):
        build_repro_code_snippet_clean("tool", {"cfg": broken})

    class BadRepr:
        def __repr__(self):
            raise RuntimeError("no repr")

    with pytest.raises(RuntimeError, match="no repr"):
        build_repro_code_snippet_clean("tool", {"x": BadRepr()})


# ----------------------------------------------------------------- checks and safety

StrSub = type("StrSub", (str,), {})


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        pytest.param({"func_name": 3}, "func_name", "str", "int", id="func-name"),
        pytest.param({"exec_args": [("a", 1)]}, "exec_args", "dict", "list", id="exec-args"),
        pytest.param({"exec_args": collections.OrderedDict()}, "exec_args", "dict", "collections.OrderedDict",
                     id="dict-subclass"),
        pytest.param({"adata_var_name": None}, "adata_var_name", "str", "NoneType", id="adata-none"),
        pytest.param({"result_var_name": StrSub("r")}, "result_var_name", "str", "StrSub", id="str-subclass"),
        pytest.param({"tulvek_pkg_name": b"tulvek"}, "tulvek_pkg_name", "str", "bytes", id="package"),
        pytest.param({"data_class_names": ("A",)}, "data_class_names", "list", "tuple", id="class-names"),
    ],
)
def test_builder_argument_types(kwargs, name, expected, got):
    call = {"func_name": "tool", "exec_args": {}} | kwargs
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got {got}\)"):
        build_repro_code_snippet_clean(**call)


@pytest.mark.parametrize(
    "kwargs, names",
    [
        pytest.param({"func_name": "plot_x; import os"}, "func_name", id="func-name-statement"),
        pytest.param({"func_name": "plot_x(adata)\nimport os\nx"}, "func_name", id="func-name-lines"),
        pytest.param({"adata_var_name": "adata, __import__('os')"}, "adata_var_name", id="adata-expression"),
        pytest.param({"result_var_name": "class"}, "result_var_name", id="keyword"),
        pytest.param({"result_var_name": ""}, "result_var_name", id="empty"),
        pytest.param({"tulvek_pkg_name": "os import system\nfrom os"}, "tulvek_pkg_name", id="package-statement"),
        pytest.param({"tulvek_pkg_name": "tulvek..viewkit"}, "tulvek_pkg_name", id="package-empty-part"),
        pytest.param({"tulvek_pkg_name": "tulvek.import"}, "tulvek_pkg_name", id="package-keyword"),
        pytest.param({"data_class_names": ["A", "B\nimport os"]}, r"data_class_names\[1\]", id="class-name"),
        pytest.param({"data_class_names": [3]}, r"data_class_names\[0\]", id="class-name-number"),
    ],
)
def test_names_spliced_into_the_snippet_must_be_identifiers(kwargs, names):
    call = {"func_name": "tool", "exec_args": {"show": True}} | kwargs
    with pytest.raises(ValueError, match=rf"^{names} must be a Python identifier"):
        build_repro_code_snippet_clean(**call)


def test_dataclass_names_are_checked_too():
    odd = dataclasses.make_dataclass("Odd Name", [("x", int)])
    with pytest.raises(ValueError, match="is not a Python identifier"):
        _py_literal_pretty(odd(1))


def test_outside_text_stays_inside_literals():
    hostile = {
        'x"): __import__("os").system("id") #': "\")\nimport os\nos.system('id')\n(\"",
        "show": True,
        "genes": ["CD3E\"]; import os; [\"", "\\\"", "'''", "${x}"],
    }
    snippet = build_repro_code_snippet_clean("plot_box", hostile, assume_imported=False)
    tree = ast.parse(snippet)
    assert len(tree.body) == 2 and isinstance(tree.body[1], ast.Assign)
    (mapping,) = tree.body[1].value.keywords
    assert ast.literal_eval(mapping.value) == hostile
    assert not [node for node in ast.walk(tree) if isinstance(node, ast.Call)][1:]


def test_default_class_list_is_shared_and_never_modified():
    default = build_repro_code_snippet_clean.__kwdefaults__["data_class_names"]
    build_repro_code_snippet_clean("tool", {})
    build_repro_code_snippet_clean("tool", {}, data_class_names=["A"])
    assert default == [] and build_repro_code_snippet_clean.__kwdefaults__["data_class_names"] is default


# ----------------------------------------------------------------- the run repeated

# A configuration with a class constant that a planner may set on the instance.
Tuned = dataclasses.make_dataclass("Tuned", [("pval_cutoff", float, dataclasses.field(default=0.1))],
                                   namespace={"min_nz_pct": 0.2})


@pytest.fixture
def snippet_package(monkeypatch):
    """The package a snippet imports from: `tool` records the call it gets."""
    package = types.ModuleType("snippet_package")
    package.calls = []

    def tool(adata, **kwargs):
        package.calls.append((adata, kwargs))
        return "ran"

    package.tool, package.Tuned = tool, Tuned
    monkeypatch.setitem(sys.modules, "snippet_package", package)
    return package


def run_as_a_cell(snippet, **variables):
    cell = dict(variables)
    exec(compile(snippet, "<cell>", "exec"), cell)
    return cell


def test_attributes_set_on_a_configuration_are_set_again_before_the_call(snippet_package):
    tuned = Tuned(pval_cutoff=float("nan"))
    tuned.min_nz_pct = 0.5
    args = {"test_cfg": tuned, "genes": ["CD3E"], "plain": Tuned(), "show": True}
    snippet = build_repro_code_snippet_clean("tool", args, adata_var_name="adata_t",
                                             tulvek_pkg_name="snippet_package", data_class_names=["Tuned"])
    assert snippet == block('''
        # NOTE: Assumes the plot function and its config dataclasses
        # are already imported in this notebook.

        from snippet_package import tool, Tuned

        test_cfg = Tuned(
            pval_cutoff=float("nan")
        )
        test_cfg.min_nz_pct = 0.5

        result = tool(
            adata_t,
            **{
                "test_cfg": test_cfg,
                "genes": [
                    "CD3E"
                ],
                "plain": Tuned(
                    pval_cutoff=0.1
                ),
                "show": True
            }
        )''')
    cell = run_as_a_cell(snippet, adata_t="the matrix")
    ((adata, kwargs),) = snippet_package.calls
    assert (adata, cell["result"]) == ("the matrix", "ran")
    assert kwargs["test_cfg"].min_nz_pct == 0.5 and math.isnan(kwargs["test_cfg"].pval_cutoff)
    assert kwargs["plain"].min_nz_pct == 0.2 and "min_nz_pct" not in vars(kwargs["plain"])
    assert kwargs["genes"] == ["CD3E"] and kwargs["show"] is True


def test_variables_of_set_configurations_never_shadow_the_snippets_names(snippet_package):
    tuned = Tuned()
    setattr(tuned, "min nz\nimport os", "x")  # no identifier: written through setattr, as a literal
    tuned.min_nz_pct = 0.3
    tuned._cache = object()  # private state is the class's own business
    again = Tuned()
    again.min_nz_pct = 0.4
    args = {"tool": tuned, "Tuned": again, "999": Tuned(pval_cutoff=0.5), "also": again, "show": True}
    args["999"].min_nz_pct = 0.1
    snippet = build_repro_code_snippet_clean("tool", args, tulvek_pkg_name="snippet_package",
                                             data_class_names=["Tuned"], assume_imported=False)
    assert "tool_ = Tuned(" in snippet and "Tuned_ = Tuned(" in snippet and "config = Tuned(" in snippet
    assert snippet.count(" = Tuned(") == 3  # one instance under two keys is built once
    assert 'setattr(tool_, "min nz\\nimport os", "x")' in snippet and "_cache" not in snippet
    assert not [node for node in ast.walk(ast.parse(snippet)) if isinstance(node, ast.Import)]

    run_as_a_cell(snippet, adata="the matrix")
    ((_, kwargs),) = snippet_package.calls
    assert getattr(kwargs["tool"], "min nz\nimport os") == "x" and kwargs["tool"].min_nz_pct == 0.3
    assert kwargs["Tuned"].min_nz_pct == 0.4 and kwargs["also"] is kwargs["Tuned"]
    assert (kwargs["999"].pval_cutoff, kwargs["999"].min_nz_pct) == (0.5, 0.1)
