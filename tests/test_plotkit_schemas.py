"""The tools' JSON argument schemas: exact content (key order, int vs float), shared
objects, the conventions they keep, and how planner answers validate against them."""

from __future__ import annotations

import dataclasses
import inspect
import json

import jsonschema
import pytest

import tulvek.plotkit as pk
from support.catalogue_tables import SCHEMA_OF, TOOL_CONFIGS, TOOLS

S = {"type": "string"}
N = {"type": "number"}
I = {"type": "integer"}
B = {"type": "boolean"}
STRINGS = {"type": "array", "items": {"type": "string"}}


def d(type_, default, **more):
    """A property {"type", <more keywords in order>, "default"}."""
    return {"type": type_, **more, "default": default}


PAIR = {"items": {"type": "number"}, "minItems": 2, "maxItems": 2}
SELECTOR = {"obs_col": {"type": "string"}, "value": {"type": "string"}}
HA = ["right", "left", "center"]

COMMON = {
    "select_cfg": {"type": "object", "properties": {
        "max_n_items_to_plot": d("integer", 8),
        "items_to_plot": d("array", [], items={"type": "string"}),
        "target_keywords": d("array", [], items={"type": "string"}),
        "keyword_match": d("string", "contains", enum=["contains", "exact"]),
    }},
    "style": {"type": "object", "properties": {
        "ncols": d("integer", 3),
        "figsize": d("array", [3.5, 3.5], items={"type": "number"}),
        "dpi": d("integer", 100),
        "xtick_rotation": d("integer", 15),
        "stripplot": d("boolean", True),
        "annot_fmt": d("string", "simple", enum=["simple", "star"]),
    }},
}


def box_test_cfg(log2_fc_default):
    return {"type": "object", "properties": {
        "ref_group": S,
        "pval_cutoff": d("number", 0.1),
        "log2_FC_cutoff": d("number", log2_fc_default),
        "min_nz_pct": d("number", 0.2),
    }}


EXPECTED = {
    "ACTION_SCHEMA_BOX_GENE": {"type": "object", "properties": {
        "target_genes": STRINGS,
        "targets": {"type": "object", "properties": SELECTOR},
        "test_cfg": box_test_cfg(1.0),
        **COMMON,
    }},
    "ACTION_SCHEMA_BOX_CCI": {"type": "object", "properties": {
        "target_cells": STRINGS,
        "target_genes": STRINGS,
        "test_cfg": box_test_cfg(0.0),
        **COMMON,
    }},
    "ACTION_SCHEMA_BOX_POPULATION": {"type": "object", "properties": {
        "taxo_level": d("string", "minor", enum=["major", "minor", "subset"]),
        "test_cfg": box_test_cfg(0.0),
        **COMMON,
    }},
    "ACTION_SCHEMA_CCI": {"type": "object", "properties": {
        "target_cells": {**STRINGS, "description": "분석에 포함할 세포 타입들 (예: ['T cell CD8+', 'Macrophage'])"},
        "target_genes": {**STRINGS, "description": "관심 있는 리간드-수용체 유전자들"},
        "compute_cfg": {"type": "object", "properties": {
            "condition": {"type": "string", "nullable": True, "default": None,
                          "description": "adata.uns['CCI'] 내의 특정 조건 (예: 'TNBC')"},
            "expand_ploidy_from_tumor_origin": d("boolean", True),
            "aggregation_level": d("string", "condition", enum=["condition", "sample"]),
        }},
        "dot_cfg": {"type": "object", "properties": {
            "n_pairs_to_show": d("integer", 80),
            "pval_cutoff": d("number", 0.05),
            "mean_cutoff": d("number", 0.01),
            "title": d("string", None, nullable=True),
            "title_fontsize": d("integer", 12),
            "legend_fontsize": d("integer", 9),
            "legend_marker_size": d("integer", 9),
            "tick_fontsize": d("integer", 9),
            "xtick_rotation": d("integer", 90),
            "xtick_ha": d("string", "center", enum=HA),
            "dpi": d("integer", 100),
            "swap_ax": d("boolean", True),
            "cmap": {"type": "string", "default": None,
                     "description": "컬러맵 이름 (예: 'Viridis', 'RdYlBu_r')"},
        }},
    }},
    "ACTION_SCHEMA_CNV": {"type": "object", "properties": {
        "targets": {"type": "object", "properties": SELECTOR, "required": ["obs_col", "value"],
                    "description": "데이터 서브셋 필터"},
        "compute_cfg": {"type": "object", "properties": {
            "taxo_level": d("string", "auto", enum=["major", "minor", "subset", "ploidy", "auto"]),
            "target_cells": d("array", [], items={"type": "string"}),
            "groupby": d("string", "not specified", enum=[
                "not specified", "celltype_major", "celltype_minor", "celltype_subset", "sample",
                "condition"]),
            "add_condition_prefix_to_aneuploid": d("boolean", True),
            "Ns_min_default": d("number", 0.5),
            "show_cna_spots": d("boolean", False),
            "show_cna_summary": d("boolean", False),
            "n_cells_min_default": d("integer", 100),
        }},
        "style": {"type": "object", "properties": {
            "title": d("string", "log2(CNR)"),
            "title_fontsize": d("integer", 12),
            "title_y_pos": d("number", 1.1),
            "label_fontsize": d("integer", 12),
            "tick_fontsize": d("integer", 11),
            "figsize": d("array", [15, 10], **PAIR),
            "swap_axes": d("boolean", False),
            "var_group_rotation": d("integer", 90),
            "cmap": d("string", "RdBu_r"),
            "summary_cmap": d("string", "Blues"),
            "vmax": d("number", 1.0),
            "show_ticks": d("boolean", True),
            "xlabel": d("string", "Genomic spot"),
            "xtick_rotation": d("integer", 0),
            "xtick_ha": d("string", "center", enum=HA),
        }},
    }},
    "ACTION_SCHEMA_DEG": {"type": "object", "properties": {
        "target_cells": {**d("array", [], items={"type": "string"}),
                         "description": "분석하려는 세포 타입 리스트 (예: ['Macrophage'])"},
        "target_genes": {**d("array", [], items={"type": "string"}),
                         "description": "분석하고자 하는 유전자 리스트 (예: ['GAPDH', 'CD3E'])"},
        "compute_cfg": {"type": "object", "properties": {
            "deg_mode": d("string", "DEG", enum=["DEG", "DEG_vs_ref"]),
            "taxo_level": {**d("string", None, nullable=True),
                           "description": "세포 타입을 정의하는 obs 컬럼명 (예: celltype_minor)"},
        }},
        "plot_cfg": {"type": "object", "properties": {
            "n_genes_to_show": d("integer", 30),
            "pval_cutoff": d("number", 0.01),
            "sort_by": d("string", "nz_pct_score"),
            "figsize": d("array", [5, 2.5], **PAIR),
            "dpi": d("integer", 100),
            "text_fontsize": d("integer", 7),
            "title_fontsize": d("integer", 12),
            "label_fontsize": d("integer", 10),
            "tick_fontsize": d("integer", 9),
            "ncols": d("integer", 5),
            "wspace": d("number", 0.2),
            "hspace": d("number", 0.5),
            "show_log_pv": d("boolean", False),
        }},
    }},
    "ACTION_SCHEMA_GSA": {"type": "object", "properties": {
        "target_cells": {**STRINGS, "description": "분석 결과를 확인할 세포 타입 리스트"},
        "plot_type": d("string", "bar", enum=["bar", "dot"]),
        "compute_cfg": {"type": "object", "properties": {
            "gsa_mode": d("string", "gsea", enum=["gsea", "go", "gsa"]),
            "use_ref": d("boolean", False),
            "taxo_level": d("string", None, nullable=True),
            "comp_item": d("string", None, nullable=True),
            "pval_cutoff": d("number", 0.05),
            "nes_cutoff": d("number", 1),
            "sort_by": d("string", "-log(p-val)"),
            "ascending": d("boolean", False),
            "n_pws_to_show": d("integer", 20),
        }},
        "bar_cfg": {"type": "object", "properties": {
            "title": d("string", None, nullable=True),
            "bar_width": d("number", 0.8),
            "title_pos": d("array", [0.5, 1.0], **PAIR),
            "title_fontsize": d("integer", 12),
            "title_ha": d("string", "center"),
            "label_fontsize": d("integer", 11),
            "tick_fontsize": d("integer", 9),
            "wspace": d("number", 0.1),
            "hspace": d("number", 0.25),
            "facecolor": d("string", "tab:blue"),
            "edgecolor": d("string", "black"),
        }},
        "dot_cfg": {"type": "object", "properties": {
            "title": d("string", None, nullable=True),
            "title_fontsize": d("integer", 12),
            "tick_fontsize": d("integer", 9),
            "xtick_rotation": d("integer", 90),
            "xtick_ha": d("string", "center"),
            "label_fontsize": d("integer", 11),
            "legend_fontsize": d("integer", 9),
            "swap_ax": d("boolean", False),
            "figsize": d("array", None, **PAIR, nullable=True),
            "dpi": d("integer", 100),
            "dot_size": d("integer", 50),
            "cbar_frac": d("number", 0.1),
            "cbar_aspect": d("integer", 10),
            "cmap": d("string", "Reds"),
        }},
    }},
    "ACTION_SCHEMA_MARKER": {"type": "object", "properties": {
        "target_cell": {**d("string", None, nullable=True), "description": (
            "The name of the celltype to analyze (e.g., 'Epithelial cell'). MUST be null if the "
            "user did not specify any celltype. If specified, it Must exist in the DEG table and "
            "the deg_key shouldn't be null. ")},
        "deg_key": {**d("string", "DEG", enum=["DEG", "DEG_vs_ref"], nullable=True), "description": (
            "The dictionary key in `adata.uns` containing DEG results. Choose 'DEG' for standard "
            "analysis or 'DEG_vs_ref' for reference-based comparisons. Used only when target_cell "
            "is not null")},
        "targets": {"type": "object", "default": None,
                    "description": "분석 대상을 필터링할 경우 사용 (예: 특정 celltype만 보기)",
                    "properties": SELECTOR, "required": ["obs_col", "value"], "nullable": True},
        "find_cfg": {"type": "object", "description": "MarkerFindConfig 클래스용 설정", "properties": {
            "score_col": d("string", "nz_pct_score"),
            "n_markers_max": d("integer", 50),
            "score_cutoff": d("number", 0.25),
            "pval_cutoff": d("number", 0.05),
            "fc_cutoff": d("number", 1.5),
            "surfaceome_only": d("boolean", True),
        }},
        "plot_cfg": {"type": "object", "description": "MarkerPlotConfig 클래스용 설정", "properties": {
            "N_cells_per_group_min": d("integer", 40),
            "N_markers_per_group_max": d("integer", 20),
            "N_markers_total": d("integer", 140),
            "title_y_pos": d("number", 2.0),
            "title_fs": d("integer", 24),
            "text_fs": d("integer", 14),
            "var_group_height": d("number", 1.2),
            "var_group_rotation": d("integer", 45),
            "standard_scale": d("string", "var", enum=["var", "obs"], nullable=True),
            "nz_frac_max": d("number", 0.8),
            "nz_frac_cutoff": d("number", 0.05),
            "rem_mkrs_common_in_N_groups_or_more": d("integer", 3),
            "legend": d("boolean", True),
            "figsize": d("array", None, **PAIR, nullable=True),
            "swap_ax": d("boolean", False),
            "add_rect": d("boolean", True),
            "cmap": d("string", "Reds"),
            "linewidth": d("number", 2.0),
            "linecolor": d("string", "firebrick"),
        }},
    }},
    "ACTION_SCHEMA_SANKEY": {"type": "object", "properties": {
        "obs_columns": {"type": "array", "minItems": 2, "items": {"type": "string"},
                        "default": ["celltype_major", "celltype_minor", "celltype_subset"],
                        "description": "Ordered AnnData.obs column names representing Sankey levels (left→right)."},
        "text_fs": {"type": "integer", "default": 12, "minimum": 6, "maximum": 40},
        "min_th": {"type": "integer", "default": 0, "minimum": 0},
        "WH": d("array", [600, 800], items={"type": "integer"}, minItems=2, maxItems=2),
        "title": {"type": ["string", "null"], "default": None},
        "level_names": {"type": ["array", "null"], "items": {"type": "string"}, "default": None},
        "show": d("boolean", True),
    }, "required": ["obs_columns"]},
    "ACTION_SCHEMA_POPULATION": {"type": "object", "properties": {
        "targets": {"type": "object", "nullable": True, "properties": SELECTOR,
                    "required": ["obs_col", "value"],
                    "description": "분석 대상을 필터링할 경우 사용 (예: 특정 condition만 보기)"},
        "compute_cfg": {"type": "object", "properties": {
            "taxo_level": d("string", "minor", enum=["major", "minor", "subset", "ploidy"]),
            "sample_col": d("string", "sample"),
            "sort_by": d("array", [], items={"type": "string"}),
        }},
        "plot_cfg": {"type": "object", "properties": {
            "bar_width": d("number", 0.6),
            "title": d("string", None, nullable=True),
            "title_fontsize": d("integer", 12),
            "title_y_pos": d("number", 1.2),
            "label_fontsize": d("integer", 11),
            "tick_fontsize": d("integer", 10),
            "xtick_rotation": d("integer", 45),
            "xtick_ha": d("string", "right", enum=HA),
            "legend_fontsize": d("integer", 9),
            "legend_loc": d("string", "center left"),
            "legend_bbox_to_anchor": d("array", [1.05, 0.5], **PAIR),
            "legend_ncol": d("integer", 1),
            "cmap": d("string", None, nullable=True),
            "wspace": d("number", 0.3),
            "hspace": d("number", 0.2),
            "figsize": d("array", [7, 2], **PAIR),
            "dpi": d("integer", 100),
        }},
    }},
    "ACTION_SCHEMA_UMAP": {"type": "object", "properties": {
        "items_to_plot": {**STRINGS, "description":
                          "UMAP/TSNE 상에 시각화할 항목들. adata.obs 컬럼명 또는 adata.var gene symbol."},
        "targets": {"type": "object", "properties": SELECTOR, "required": ["obs_col", "value"],
                    "description": "특정 obs 조건으로 subset 후 임베딩을 새로 계산할 때 사용. 필요 없으면 키를 생략."},
        "embed_cfg": {"type": "object", "properties": {
            "use_coord": {"type": "string", "enum": ["umap", "tsne"]},
            "n_pcs": I, "n_neighbors": I, "clustering_res": N, "cnv": B, "n_top_genes": I,
        }, "description": "Compute 파라미터. 생략하면 @dataclass 기본값 사용."},
        "plot_cfg": {"type": "object", "properties": {
            "ncols": I, "figsize": {"type": "array", **PAIR}, "wspace": N, "hspace": N,
            "legend_fontsize": I, "palette": S, "add_outline": B,
            "vmax": {"type": "string",
                     "description": "scanpy vmax. 예: 'p99' 또는 숫자 문자열 '1.5'. 필요 없으면 생략."},
            "vmin": {"type": "string", "description": "scanpy vmin. 예: '0' 또는 'p1'. 필요 없으면 생략."},
        }, "description": "Plot 파라미터. 생략하면 @dataclass 기본값 사용."},
        "full_name": B,
        "auto_tune_subset": {"type": "string", "enum": ["off", "safe", "aggressive"]},
        "cache_full_to_parent": B,
        "force_recompute_full": B,
    }},
    "ACTION_SCHEMA_VIOLIN": {"type": "object", "properties": {
        "target_genes": {**d("array", [], items={"type": "string"}),
                         "description": "분석하고자 하는 유전자 리스트 (예: ['GAPDH', 'CD3E'])"},
        "obs_group_col": {**d("string", "condition"), "description": "Violin x축 기준이 되는 obs 컬럼"},
        "targets": {"type": "object", "nullable": True, "properties": SELECTOR,
                    "required": ["obs_col", "value"], "description": "데이터 서브셋 필터"},
        "test_cfg": {"type": "object", "properties": {
            "ref_group": d("string", None, nullable=True),
            "pval_cutoff": d("number", 0.01),
            "log2_FC_cutoff": d("number", 1.0),
            "min_nz_pct": d("number", 0.2),
        }},
        "select_cfg": {"type": "object", "properties": {
            "max_n_genes_to_plot": d("integer", 8),
            "genes_to_plot": d("array", [], items={"type": "string"}),
            "target_keywords": d("array", [], items={"type": "string"}),
            "keyword_match": d("string", "exact", enum=["contains", "exact"]),
        }},
        "style": {"type": "object", "properties": {
            "ncols": d("integer", 3),
            "figsize": d("array", [2.5, 2.0], items={"type": "number"}),
            "dpi": d("integer", 100),
            "scale": d("string", "width", enum=["area", "count", "width"]),
            "inner": {"type": ["string", "null"], "default": "box"},
            "cmap": d("string", "tab10"),
        }},
    }},
}
EXPECTED["BOXPLOT_COMMON_PROPS"] = COMMON

@pytest.mark.parametrize("name", list(EXPECTED))
def test_schema_text_is_exact(name):
    # json.dumps keeps key order and tells 1 from 1.0
    assert json.dumps(getattr(pk, name), ensure_ascii=False) == json.dumps(EXPECTED[name], ensure_ascii=False)


def test_shared_schema_objects():
    common = pk.BOXPLOT_COMMON_PROPS
    boxes = [pk.ACTION_SCHEMA_BOX_GENE, pk.ACTION_SCHEMA_BOX_CCI, pk.ACTION_SCHEMA_BOX_POPULATION]
    for schema in boxes:
        assert schema["properties"]["select_cfg"] is common["select_cfg"]
        assert schema["properties"]["style"] is common["style"]
    assert len({id(s["properties"]["test_cfg"]) for s in boxes}) == 3
    assert len({id(s["properties"]) for s in boxes}) == 3
    assert pk.ACTION_SCHEMA_GSEA is pk.ACTION_SCHEMA_GSA
    # distinct schemas share nothing else: the same fragment text is a separate object
    assert pk.ACTION_SCHEMA_CNV["properties"]["targets"] is not pk.ACTION_SCHEMA_UMAP["properties"]["targets"]


ALLOWED_KEYWORDS = {"type", "properties", "items", "enum", "default", "description", "nullable",
                    "required", "minItems", "maxItems", "minimum", "maximum"}


def walk(schema):
    yield schema
    for sub in schema.get("properties", {}).values():
        yield from walk(sub)
    if isinstance(schema.get("items"), dict):
        yield from walk(schema["items"])


@pytest.mark.parametrize("tool", TOOLS)
def test_schema_conventions(tool):
    schema = getattr(pk, SCHEMA_OF[tool])
    assert list(schema)[:2] == ["type", "properties"] and schema["type"] == "object"
    assert ("required" in schema) == (tool == "plot_sankey")
    for node in walk(schema):
        assert set(node) <= ALLOWED_KEYWORDS, node
    assert "description" not in schema
    # every root property names a keyword parameter of the tool
    params = inspect.signature(getattr(pk, tool)).parameters
    for prop in schema["properties"]:
        assert params[prop].kind is inspect.Parameter.KEYWORD_ONLY
    assert "rename_dict" not in schema["properties"]
    assert ("show" in schema["properties"]) == (tool == "plot_sankey")


@pytest.mark.parametrize("tool", list(TOOL_CONFIGS))
def test_configuration_properties_name_fields_and_build_their_class(tool):
    schema = getattr(pk, SCHEMA_OF[tool])
    offered_groups = {p: c for p, c in TOOL_CONFIGS[tool].items() if p in schema["properties"]}
    # every group is offered but the copy-number data keys
    assert set(TOOL_CONFIGS[tool]) - set(offered_groups) == ({"keys"} if tool == "plot_cnv_heatmap" else set())
    for param, class_name in offered_groups.items():
        cls = getattr(pk, class_name)
        props = schema["properties"][param]["properties"]
        fields = [f.name for f in dataclasses.fields(cls)]
        extra = {"min_nz_pct"} if class_name.endswith("SignifTestConfig") else set()
        assert set(props) - set(fields) == extra
        # the offered defaults build the class (min_nz_pct is no constructor keyword)
        offered = {k: v["default"] for k, v in props.items() if "default" in v and k not in extra}
        assert dataclasses.asdict(cls(**offered)).keys() == set(fields)


def plain(value):
    return list(value) if isinstance(value, tuple) else value


# Where a schema's shown "default" differs from the default that applies.
DISAGREEMENTS = {
    ("plot_box_for_gene_expression_with_signif_difference", "test_cfg.log2_FC_cutoff"): (1.0, 0.1),
    ("plot_box_for_cci_with_signif_difference", "test_cfg.log2_FC_cutoff"): (0.0, 0.1),
    ("plot_box_for_celltype_population_with_signif_difference", "test_cfg.log2_FC_cutoff"): (0.0, 0.1),
    ("plot_violin_for_gene_expression_with_signif_difference", "test_cfg.log2_FC_cutoff"): (1.0, 0.1),
    ("plot_degs_gene_ranking", "plot_cfg.pval_cutoff"): (0.01, 0.05),
    ("plot_degs_gene_ranking", "plot_cfg.title_fontsize"): (12, 11),
    ("plot_gsea_go", "compute_cfg.n_pws_to_show"): (20, 30),
    ("plot_markers_and_expression_dot", "deg_key"): ("DEG", None),
}


def test_shown_defaults_differ_from_the_applied_ones_only_where_stated():
    found = {}
    for tool in TOOLS:
        schema = getattr(pk, SCHEMA_OF[tool])
        params = inspect.signature(getattr(pk, tool)).parameters
        configs = TOOL_CONFIGS.get(tool, {})
        for prop, sub in schema["properties"].items():
            if prop in configs:
                cls = getattr(pk, configs[prop])
                for field, shown in sub["properties"].items():
                    if "default" in shown:
                        applied = getattr(cls(), field)
                        if shown["default"] != plain(applied):
                            found[(tool, f"{prop}.{field}")] = (shown["default"], applied)
            elif "default" in sub and params[prop].default is not inspect.Parameter.empty:
                if sub["default"] != plain(params[prop].default):
                    found[(tool, prop)] = (sub["default"], params[prop].default)
    assert found == DISAGREEMENTS


VALIDATION = [
    # (schema, planner answer, valid)
    ("ACTION_SCHEMA_BOX_GENE", {"target_cells": ["Macrophage"], "target_genes": ["CD274"]}, True),
    ("ACTION_SCHEMA_BOX_GENE", {"style": {"annot_fmt": "stars"}}, False),
    ("ACTION_SCHEMA_CCI", {"dot_cfg": {"cmap": None}}, False),
    ("ACTION_SCHEMA_CCI", {"dot_cfg": {"cmap": "Viridis"}, "compute_cfg": {"aggregation_level": "sample"}}, True),
    ("ACTION_SCHEMA_CNV", {}, True),
    ("ACTION_SCHEMA_CNV", {"targets": {"obs_col": "condition"}}, False),
    ("ACTION_SCHEMA_CNV", {"targets": {"obs_col": "condition", "value": "Tumor", "taxo_level": "minor"}}, True),
    ("ACTION_SCHEMA_CNV", {"style": {"figsize": [15]}}, False),
    ("ACTION_SCHEMA_CNV", {"style": {"figsize": [15, 10, 1]}}, False),
    ("ACTION_SCHEMA_CNV", {"compute_cfg": {"groupby": "sample_for_deg"}}, False),
    ("ACTION_SCHEMA_DEG", {}, True),
    ("ACTION_SCHEMA_DEG", {"compute_cfg": {"deg_mode": "GSEA"}}, False),
    ("ACTION_SCHEMA_DEG", {"compute_cfg": {"taxo_level": "celltype_minor"}}, True),
    ("ACTION_SCHEMA_DEG", {"plot_cfg": {"figsize": [5, 2.5, 1]}}, False),
    ("ACTION_SCHEMA_GSA", {}, True),
    ("ACTION_SCHEMA_GSA", {"plot_type": "line"}, False),
    ("ACTION_SCHEMA_GSA", {"compute_cfg": {"sort_by": "-log(q-val)"}}, True),
    ("ACTION_SCHEMA_GSA", {"dot_cfg": {"figsize": [6, 4]}}, True),
    ("ACTION_SCHEMA_MARKER", {}, True),
    ("ACTION_SCHEMA_MARKER", {"targets": {"obs_col": "condition"}}, False),
    ("ACTION_SCHEMA_MARKER", {"targets": {"obs_col": "condition", "value": 3}}, False),
    ("ACTION_SCHEMA_MARKER", {"targets": {"obs_col": "condition", "value": "Tumor"}, "deg_key": "DEG_vs_ref"}, True),
    ("ACTION_SCHEMA_SANKEY", {"obs_columns": ["celltype_major"]}, False),
    ("ACTION_SCHEMA_SANKEY", {"text_fs": 12}, False),
    ("ACTION_SCHEMA_SANKEY", {"obs_columns": ["a", "b"], "text_fs": 5}, False),
    ("ACTION_SCHEMA_SANKEY", {"obs_columns": ["a", "b"], "text_fs": 41}, False),
    ("ACTION_SCHEMA_SANKEY", {"obs_columns": ["a", "b"], "min_th": -1}, False),
    ("ACTION_SCHEMA_SANKEY", {"obs_columns": ["a", "b"], "title": None, "level_names": None}, True),
    ("ACTION_SCHEMA_SANKEY", {"obs_columns": ["a", "b"], "WH": [600]}, False),
    ("ACTION_SCHEMA_SANKEY", {"obs_columns": ["a", "b"], "WH": [600.5, 800]}, False),
    ("ACTION_SCHEMA_POPULATION", {"compute_cfg": {"taxo_level": "auto"}}, False),
    ("ACTION_SCHEMA_POPULATION", {"compute_cfg": {"taxo_level": "ploidy"}}, True),
    ("ACTION_SCHEMA_POPULATION", {"plot_cfg": {"figsize": [7, 2, 1]}}, False),
    ("ACTION_SCHEMA_POPULATION", {}, True),
    ("ACTION_SCHEMA_UMAP", {"plot_cfg": {"vmax": 1.5}}, False),
    ("ACTION_SCHEMA_UMAP", {"plot_cfg": {"vmax": "1.5"}}, True),
    ("ACTION_SCHEMA_UMAP", {"auto_tune_subset": "medium"}, False),
    ("ACTION_SCHEMA_UMAP", {}, True),
    ("ACTION_SCHEMA_UMAP", {"targets": {"obs_col": "condition", "value": "Tumor"}}, True),
    ("ACTION_SCHEMA_UMAP", {"targets": {"obs_col": "condition"}}, False),
    ("ACTION_SCHEMA_VIOLIN", {"select_cfg": {"keyword_match": "fuzzy"}}, False),
    ("ACTION_SCHEMA_VIOLIN", {"style": {"scale": "count", "inner": None}}, True),
    ("ACTION_SCHEMA_VIOLIN", {"targets": {"obs_col": "condition"}}, False),
    ("ACTION_SCHEMA_VIOLIN", {}, True),
]


@pytest.mark.parametrize("name, answer, valid", [
    pytest.param(n, a, v, id=f"{n.removeprefix('ACTION_SCHEMA_').lower()}-{i}")
    for i, (n, a, v) in enumerate(VALIDATION)])
def test_planner_answers_validate_as_documented(name, answer, valid):
    schema = getattr(pk, name)
    if valid:
        jsonschema.validate(answer, schema)
    else:
        with pytest.raises(jsonschema.ValidationError):
            jsonschema.validate(answer, schema)
