"""From a planner answer to a tool call: merging over the defaults, configuration
classes, the keyword filter and the kept part of a result."""

from __future__ import annotations

import collections.abc
import copy
import dataclasses
import types

import pandas as pd
import pytest

import tulvek.agentcore as ac
from tulvek.plotkit import (TOOL_CONFIG_MAP, TOOL_FUNCS, BoxPlotStyle, FeatureSelectConfig,
                            SignifTestConfig, ViolinSignifTestConfig, build_tool_defaults_v3)

BOX = "plot_box_for_gene_expression_with_signif_difference"
VIOLIN = "plot_violin_for_gene_expression_with_signif_difference"


@pytest.fixture(scope="module")
def defaults_table():
    return build_tool_defaults_v3(TOOL_FUNCS, TOOL_CONFIG_MAP)


# ----------------------------------------------------------------- _deep_merge

@pytest.mark.parametrize("defaults, patch, expected", [
    pytest.param({"a": 1, "b": {"x": 1, "y": 2}}, {"b": {"y": 3, "z": 4}},
                 {"a": 1, "b": {"x": 1, "y": 3, "z": 4}}, id="nested-merge"),
    pytest.param({"a": 1, "b": 2}, {"a": None, "c": None}, {"a": 1, "b": 2}, id="none-skipped"),
    pytest.param({"g": (1, 2, 3)}, {"g": [4]}, {"g": [4]}, id="list-replaces-tuple"),
    pytest.param({"c": "text"}, {"c": {"k": 1}}, {"c": {"k": 1}}, id="dict-replaces-scalar"),
    pytest.param({"c": {"k": 1}}, {"c": "text"}, {"c": "text"}, id="scalar-replaces-dict"),
    pytest.param({"b": {"x": 1}}, {"b": {"x": None}}, {"b": {"x": 1}}, id="nested-none-skipped"),
    pytest.param({}, {"n": 1, "m": None}, {"n": 1}, id="empty-defaults"),
])
def test_deep_merge_table(defaults, patch, expected):
    before = copy.deepcopy((defaults, patch))
    merged = ac._deep_merge(defaults, patch)
    assert merged == expected
    assert (defaults, patch) == before


def test_deep_merge_keeps_order_rebuilds_merged_levels_and_shares_the_rest():
    untouched = {"kept": [1]}
    defaults = {"a": 1, "cfg": {"x": 1, "y": 2}, "other": untouched}
    planner_list = ["G1"]
    merged = ac._deep_merge(defaults, {"new": planner_list, "cfg": {"y": 5}, "a": 2})
    assert list(merged) == ["a", "cfg", "other", "new"]
    assert list(merged["cfg"]) == ["x", "y"]
    assert merged["cfg"] is not defaults["cfg"] and defaults["cfg"] == {"x": 1, "y": 2}
    assert merged["other"] is untouched and merged["new"] is planner_list


@pytest.mark.parametrize("args, name", [
    pytest.param(([], {}), "defaults", id="defaults"),
    pytest.param(({}, None), "patch", id="patch"),
])
def test_deep_merge_argument_types(args, name):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected dict"):
        ac._deep_merge(*args)


# ----------------------------------------------------------------- _materialize_tool_args

def test_materialize_merges_over_the_defaults_and_builds_the_classes(defaults_table):
    before = copy.deepcopy(defaults_table)
    answer = {"target_genes": ["CD3D", "PDCD1"],
              "test_cfg": {"pval_cutoff": 0.05, "ref_group": None},
              "select_cfg": None, "targets": None, "unknown_param": 3}
    full, exec_args = ac._materialize_tool_args(BOX, answer, defaults_table, TOOL_CONFIG_MAP)

    # Full arguments: every default, the planner's values over them, plain dicts.
    assert full["target_genes"] == ["CD3D", "PDCD1"]
    assert full["test_cfg"] == {"ref_group": None, "pval_cutoff": 0.05, "log2_FC_cutoff": 0.1}
    assert full["select_cfg"] == defaults_table[BOX]["select_cfg"]
    assert full["targets"] is None and full["show"] is True and full["unknown_param"] == 3
    assert list(full)[: len(defaults_table[BOX])] == list(defaults_table[BOX])

    # Executable arguments: configuration instances from the merged fields.
    assert exec_args["test_cfg"] == SignifTestConfig(ref_group=None, pval_cutoff=0.05)
    assert exec_args["select_cfg"] == FeatureSelectConfig()
    assert isinstance(exec_args["style"], BoxPlotStyle)
    assert exec_args["unknown_param"] == 3  # dropped later by the keyword filter
    assert defaults_table == before


@pytest.mark.parametrize("answer, full_value, in_exec", [
    pytest.param({"test_cfg": "strict"}, "strict", False, id="text-for-a-group"),
    pytest.param({"test_cfg": 5}, 5, False, id="number-for-a-group"),
    pytest.param({"test_cfg": None}, {"ref_group": None, "pval_cutoff": 0.1, "log2_FC_cutoff": 0.1},
                 True, id="null-keeps-defaults"),
])
def test_a_group_that_is_not_an_object(defaults_table, answer, full_value, in_exec):
    full, exec_args = ac._materialize_tool_args(BOX, answer, defaults_table, TOOL_CONFIG_MAP)
    assert full["test_cfg"] == full_value
    assert ("test_cfg" in exec_args) is in_exec


def test_empty_answer_and_tool_without_defaults(defaults_table):
    full, _ = ac._materialize_tool_args(BOX, {}, defaults_table, TOOL_CONFIG_MAP)
    assert full == defaults_table[BOX] and full is not defaults_table[BOX]
    full, exec_args = ac._materialize_tool_args(BOX, {"a": 1, "b": None}, {}, TOOL_CONFIG_MAP)
    assert full == {"a": 1} and exec_args == {"a": 1}


def test_class_attribute_of_a_group_reaches_the_instance(defaults_table):
    assert "min_nz_pct" not in defaults_table[BOX]["test_cfg"]
    for tool, cls in ((BOX, SignifTestConfig), (VIOLIN, ViolinSignifTestConfig)):
        full, exec_args = ac._materialize_tool_args(
            tool, {"test_cfg": {"min_nz_pct": 0.35, "pval_cutoff": 0.2}}, defaults_table,
            TOOL_CONFIG_MAP)
        instance = exec_args["test_cfg"]
        assert isinstance(instance, cls) and instance.pval_cutoff == 0.2
        assert instance.min_nz_pct == 0.35 and cls.min_nz_pct == 0.2
        assert full["test_cfg"]["min_nz_pct"] == 0.35
    assert "min_nz_pct" not in defaults_table[BOX]["test_cfg"]


def test_unknown_keys_of_a_group_are_dropped_with_a_warning(defaults_table, capsys):
    answer = {"test_cfg": {"pval_cutoff": 0.3, "alpha": 1, "__init__": 2},
              "style": {"ncols": 2, "bogus": True}}
    _, exec_args = ac._materialize_tool_args(BOX, answer, defaults_table, TOOL_CONFIG_MAP)
    assert exec_args["test_cfg"].pval_cutoff == 0.3 and exec_args["style"].ncols == 2
    assert not hasattr(exec_args["test_cfg"], "alpha")
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["⚠️ WARNING: test_cfg: SignifTestConfig takes no ['alpha', '__init__']; ignored.",
                     "⚠️ WARNING: style: BoxPlotStyle takes no ['bogus']; ignored."]


def test_methods_and_frozen_classes_are_not_set_on_instances(capsys):
    @dataclasses.dataclass(frozen=True)
    class Frozen:
        level: int = 1
        limit = 5

    @dataclasses.dataclass
    class WithMethod:
        level: int = 1

        def describe(self):
            return "method"

    config_map = {"t": {"a": Frozen, "b": WithMethod}}
    out = ac._coerce_tool_configs("t", {"a": {"limit": 9}, "b": {"describe": 1}}, config_map)
    assert out["a"] == Frozen() and out["a"].limit == 5
    assert out["b"].describe() == "method"
    assert capsys.readouterr().out.count("⚠️ WARNING: ") == 2


def test_coerce_keeps_instances_and_leaves_other_keys():
    instance = SignifTestConfig(pval_cutoff=0.01)
    args = {"test_cfg": instance, "select_cfg": ["x"], "style": None, "target_genes": ["A"]}
    out = ac._coerce_tool_configs(BOX, args, TOOL_CONFIG_MAP)
    assert out == {"test_cfg": instance, "target_genes": ["A"]}
    assert out["test_cfg"] is instance and args["style"] is None
    assert ac._coerce_tool_configs("plot_sankey", args, TOOL_CONFIG_MAP) == args


def test_non_dataclass_configuration_takes_the_dict_as_keywords():
    class Plain:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    out = ac._coerce_tool_configs("t", {"cfg": {"a": 1}}, {"t": {"cfg": Plain}})
    assert out["cfg"].kwargs == {"a": 1}


def test_materialize_argument_types(defaults_table):
    with pytest.raises(TypeError, match=r"Argument 'ai_args' has incorrect type \(expected dict, got NoneType\)"):
        ac._materialize_tool_args(BOX, None, defaults_table, TOOL_CONFIG_MAP)
    with pytest.raises(TypeError, match=r"Argument 'defaults' has incorrect type"):
        ac._materialize_tool_args(BOX, {}, {BOX: "broken"}, TOOL_CONFIG_MAP)


# ----------------------------------------------------------------- _filter_kwargs_for_fn

def tool(adata_t, *, target_genes=(), test_cfg=None, show=True):
    return None


def positional_only(adata, /, other=1, *, show=True):
    return None


class Unreadable:
    """A callable whose signature cannot be read."""
    __signature__ = "not a signature"

    def __call__(self, *args, **kwargs):
        return None


def test_filter_by_signature_keeps_order_and_never_passes_the_data_matrix():
    kwargs = {"show": False, "adata_t": "x", "zz": 1, "target_genes": ["A"], "test_cfg": None}
    out = ac._filter_kwargs_for_fn(tool, kwargs)
    assert list(out.items()) == [("show", False), ("target_genes", ["A"]), ("test_cfg", None)]
    assert ac._filter_kwargs_for_fn(positional_only, {"adata": 1, "other": 2, "show": 3}) == {
        "other": 2, "show": 3}


@pytest.mark.parametrize("tool_name, config_map, expected", [
    pytest.param(None, None, {"compute_cfg": 1, "dot_cfg": 2, "target_genes": 3}, id="no-map"),
    pytest.param("plot_cci_dots", TOOL_CONFIG_MAP, {"compute_cfg": 1, "dot_cfg": 2}, id="map-entry"),
    pytest.param("plot_sankey", TOOL_CONFIG_MAP, {"compute_cfg": 1, "dot_cfg": 2, "target_genes": 3},
                 id="no-entry"),
    pytest.param("t", {"t": {"dot_cfg": object, "__allowed_kwargs__": ["target_genes"]}},
                 {"dot_cfg": 2, "target_genes": 3}, id="allowed-kwargs"),
])
def test_filter_fallback_for_an_unreadable_signature(tool_name, config_map, expected):
    kwargs = {"compute_cfg": 1, "dot_cfg": 2, "target_genes": 3, "adata": "matrix"}
    out = ac._filter_kwargs_for_fn(Unreadable(), kwargs, tool_name=tool_name,
                                   Tool_config_map=config_map)
    assert out == expected and "adata" in kwargs


def test_filter_lets_other_errors_through():
    class Exploding:
        @property
        def __signature__(self):
            raise RuntimeError("boom")

        def __call__(self):
            return None

    with pytest.raises(RuntimeError, match="boom"):
        ac._filter_kwargs_for_fn(Exploding(), {"a": 1}, tool_name="t", Tool_config_map={})


# ----------------------------------------------------------------- pick_keys, _asdict_safe

def test_pick_keys_follows_the_key_list():
    result = {"img_base64": "I", "warnings": ["w"], "data": "D"}
    kept = ac.pick_keys(result, ["data", "img_base64", "table_summaries", "images", "html_base64",
                                 "warning_message"])
    assert list(kept.items()) == [("data", "D"), ("img_base64", "I")]


class Endless:
    """An endless iterable that counts the items it gave: no lookup may walk it."""

    def __init__(self):
        self.walked = 0

    def __iter__(self):
        while True:
            self.walked += 1
            if self.walked > 10_000:
                raise RuntimeError("a membership test walked an endless iterable")
            yield self.walked


class Catalogue(collections.abc.Mapping):
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


# Both look keys up in a mapping argument (a tool result, a router answer): the call,
# what it gives for the mapping {"b": 2}, and the name of the argument.
LOOKUPS = [
    pytest.param(lambda src: ac.pick_keys(src, ["b", "a"]), {"b": 2}, "src", id="pick_keys"),
    pytest.param(lambda d: ac._check_any_valid(d, ["a", "b"], "DEFAULT"), 2, "d", id="check_any_valid"),
]


@pytest.mark.parametrize("lookup, _, name", LOOKUPS)
@pytest.mark.parametrize("source", [
    pytest.param(lambda: Endless(), id="endless-iterable"),
    pytest.param(lambda: iter(Endless()), id="endless-iterator"),
    pytest.param(lambda: range(2, 3), id="range"),
    pytest.param(lambda: ["b", 2], id="list"),
    pytest.param(lambda: "ab", id="str"),
])
def test_a_key_lookup_in_something_that_is_no_mapping_is_refused_at_once(lookup, _, name, source):
    value = source()
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected mapping, got "):
        lookup(value)
    assert getattr(value, "walked", 0) == 0


@pytest.mark.parametrize("lookup, expected, _", LOOKUPS)
@pytest.mark.parametrize("mapping", [
    pytest.param(lambda: {"b": 2}, id="dict"),
    pytest.param(lambda: collections.OrderedDict(b=2), id="dict-subclass"),
    pytest.param(lambda: types.MappingProxyType({"b": 2}), id="mapping-proxy"),
    pytest.param(lambda: Catalogue(b=2), id="mapping-class"),
    pytest.param(lambda: pd.Series({"b": 2}), id="series"),
])
def test_a_key_lookup_in_a_mapping_asks_the_mapping(lookup, expected, _, mapping):
    assert lookup(mapping()) == expected


def test_asdict_safe():
    assert ac._asdict_safe(SignifTestConfig()) == {"ref_group": None, "pval_cutoff": 0.1,
                                                   "log2_FC_cutoff": 0.1}
    assert ac._asdict_safe(SignifTestConfig) is SignifTestConfig
    marker = {"a": 1}
    assert ac._asdict_safe(marker) is marker
