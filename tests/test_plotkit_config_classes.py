"""The catalogue's configuration dataclasses, Literal aliases and the cell selector."""

from __future__ import annotations

import dataclasses
import typing

import pytest

import tulvek.plotkit as pk
from support.catalogue_tables import CLASS_FIELDS, REQUIRED

CONFIG_CLASSES = [name for name in CLASS_FIELDS if name != "ObsFilter"]


def exact(value):
    """A comparable form that tells 1 from 1.0 and True, and tuples from lists."""
    if isinstance(value, (tuple, list)):
        return (type(value).__name__, [exact(v) for v in value])
    return (type(value).__name__, value)


@pytest.mark.parametrize("name", list(CLASS_FIELDS))
def test_fields_annotations_and_defaults(name):
    cls = getattr(pk, name)
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "tulvek.plotkit"
    got = [(f.name, f.type,
            REQUIRED if f.default is dataclasses.MISSING else exact(f.default))
           for f in dataclasses.fields(cls)]
    want = [(n, a, d if d == REQUIRED else exact(d)) for n, a, d in CLASS_FIELDS[name]]
    assert got == want
    assert cls.__annotations__ == {n: a for n, a, _ in CLASS_FIELDS[name]}
    # plain dataclasses: no base class, no options, no default factories
    assert cls.__bases__ == (object,)
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.frozen) == (
        True, True, True, False, False)
    assert all(f.default_factory is dataclasses.MISSING for f in dataclasses.fields(cls))
    assert cls.__doc__ and not cls.__doc__.startswith(name + "(")  # its own documentation


@pytest.mark.parametrize("name", CONFIG_CLASSES)
def test_round_trip_through_asdict_and_constructor(name):
    cls = getattr(pk, name)
    default = cls()
    assert cls(**dataclasses.asdict(default)) == default
    assert cls(*dataclasses.asdict(default).values()) == default  # positional, field order
    # a changed instance survives the trip too, and stays distinct from the default
    first = dataclasses.fields(cls)[0].name
    changed = dataclasses.replace(default, **{first: "changed"})
    assert cls(**dataclasses.asdict(changed)) == changed != default
    assert repr(changed).startswith(f"{name}({first}='changed'")


def test_classes_store_any_value_unchecked():
    assert pk.CNVComputeConfig(taxo_level="tissue").taxo_level == "tissue"
    assert pk.CCIComputeConfig(aggregation_level="per_sample").aggregation_level == "per_sample"
    style = pk.BoxPlotStyle(figsize=[1, 2], ncols="three")
    assert style.figsize == [1, 2] and style.ncols == "three"
    style.dpi = None  # mutable
    assert style.dpi is None


@pytest.mark.parametrize("name", CONFIG_CLASSES)
def test_unknown_keyword_is_refused(name):
    with pytest.raises(TypeError, match="unexpected keyword argument 'not_a_field'"):
        getattr(pk, name)(not_a_field=1)


@pytest.mark.parametrize("name, pval", [("SignifTestConfig", 0.1), ("ViolinSignifTestConfig", 0.01)])
def test_min_nz_pct_is_a_class_attribute_not_a_field(name, pval):
    cls = getattr(pk, name)
    cfg = cls()
    assert (cfg.ref_group, cfg.pval_cutoff, cfg.log2_FC_cutoff, cfg.min_nz_pct) == (None, pval, 0.1, 0.2)
    assert cls.__dict__["min_nz_pct"] == 0.2
    assert "min_nz_pct" not in {f.name for f in dataclasses.fields(cls)}
    assert "min_nz_pct" not in dataclasses.asdict(cfg)
    with pytest.raises(TypeError, match="min_nz_pct"):
        cls(min_nz_pct=0.5)
    cfg.min_nz_pct = 0.5  # an instance may carry its own value
    assert cfg.min_nz_pct == 0.5 and cls().min_nz_pct == 0.2


def test_no_other_class_carries_extra_attributes():
    plain = set(vars(dataclasses.make_dataclass("Probe", [("x", int, dataclasses.field(default=0))])))
    for name in CLASS_FIELDS:
        cls = getattr(pk, name)
        extra = set(vars(cls)) - plain - {f.name for f in dataclasses.fields(cls)}
        allowed = {"min_nz_pct"} if name in {"SignifTestConfig", "ViolinSignifTestConfig"} else set()
        assert extra - {"__match_args__"} == allowed, name


def test_instances_share_no_mutable_defaults():
    a, b = pk.CNVComputeConfig(), pk.CNVComputeConfig()
    assert a.target_cells == () and a.target_cells is b.target_cells  # immutable, shareable
    a.target_cells = ["Macrophage"]
    assert b.target_cells == ()


def test_obs_filter_is_the_violin_sections_and_requires_both_fields():
    with pytest.raises(TypeError, match="missing 2 required positional arguments"):
        pk.ObsFilter()
    flt = pk.ObsFilter("condition", 3)
    assert flt.value == 3 and type(flt.value) is int and flt == pk.ObsFilter(obs_col="condition", value=3)
    assert pk.ObsFilter(**dataclasses.asdict(flt)) == flt
    assert 'ObsFilter(obs_col="celltype_minor", value="Macrophage")' in pk.ObsFilter.__doc__
    assert "Tumor" not in pk.ObsFilter.__doc__  # not the box section's definition


# ----------------------------------------------------------------- aliases

@pytest.mark.parametrize("alias, values", [
    ("TaxoLevel", ("major", "minor", "subset", "ploidy")),
    ("GroupByMode", ("not specified", "celltype_major", "celltype_minor", "celltype_subset",
                     "sample", "condition")),
    ("DEGMode", ("DEG", "DEG_vs_ref")),
    ("GSAMode", ("gsea", "go", "gsa")),
    ("GSAPlotType", ("bar", "dot")),
    ("GSASource", ("GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up")),
])
def test_literal_aliases(alias, values):
    value = getattr(pk, alias)
    assert typing.get_origin(value) is typing.Literal
    assert typing.get_args(value) == values


def test_taxo_level_keeps_the_population_binding_while_cnv_still_names_it():
    assert "auto" not in typing.get_args(pk.TaxoLevel)
    assert dataclasses.fields(pk.CNVComputeConfig)[0].type == "TaxoLevel"
    assert pk.CNVComputeConfig().taxo_level == "auto"


# ----------------------------------------------------------------- module body

def test_imports_and_later_bindings_are_module_attributes():
    import base64
    import copy
    import inspect
    import io
    import re

    import matplotlib.pyplot as plt
    import numpy as np
    import pandas as pd
    import plotly.graph_objects as go
    import scanpy as sc

    import tulvek.datakit
    import tulvek.deg
    import tulvek.pl
    import tulvek.viewkit

    for name, obj in {"np": np, "pd": pd, "go": go, "sc": sc, "plt": plt, "re": re, "io": io,
                      "copy": copy, "base64": base64, "inspect": inspect,
                      "deepcopy": copy.deepcopy, "asdict": dataclasses.asdict,
                      "is_dataclass": dataclasses.is_dataclass, "dataclass": dataclasses.dataclass,
                      "Literal": typing.Literal, "Optional": typing.Optional}.items():
        assert getattr(pk, name) is obj, name
    assert pk.show_tree is tulvek.datakit.show_tree
    assert pk.get_abbreviations_uni is tulvek.datakit.get_abbreviations_uni
    assert pk.simple_DEG is tulvek.deg.simple_DEG
    assert pk.display_base64_auto is tulvek.viewkit.display_base64_auto
    # pl's namesakes stay pl's, except plot_sankey, which the module's own tool replaced
    for name in ("test_group_diff", "get_cci_means", "plot_deg", "get_markers_from_deg",
                 "filter_gsa_result", "get_sample_to_group_map", "plot_pct_box"):
        assert getattr(pk, name) is getattr(tulvek.pl, name), name
    assert pk.plot_sankey is not tulvek.pl.plot_sankey
    assert pk.plot_sankey.__module__ == "tulvek.plotkit"
