"""The Sankey tool's figure and payload: size from the data, title and level-name
annotations, node positions by level, the HTML page as base64, escaping of data
labels, the success result and the notebook display."""

from __future__ import annotations

import html

import anndata as ad
import pandas as pd
import plotly.graph_objects as go
import pytest

import tulvek.plotkit as pk
from support.images import assert_unchanged, snapshot
from support.plotly_page import decode_page, figure_from_page, page_tags


def obs_matrix(**columns) -> ad.AnnData:
    n = len(next(iter(columns.values())))
    return ad.AnnData(obs=pd.DataFrame(columns, index=[f"c{i}" for i in range(n)]))


def figure(result) -> dict:
    return figure_from_page(decode_page(result["html_base64"]))


def levels_with_distinct(*counts, n_cells=20) -> ad.AnnData:
    """One column per level; level k holds counts[k] distinct values."""
    return obs_matrix(**{f"l{k}": [f"v{i % c}" for i in range(n_cells)] for k, c in enumerate(counts)})


@pytest.mark.parametrize("counts, width, height, level_y, title_y", [
    pytest.param((1, 1), 500, 250, 1.5, 3.0, id="single-value-levels"),
    pytest.param((7, 2), 500, 250, 1 + 0.5 / 7, 1 + 2 / 7, id="n-max-7"),
    pytest.param((2, 8), 500, 260, 1.0625, 1.25, id="n-max-8"),
    pytest.param((10, 3, 3), 600, 300, 1.05, 1.2, id="n-max-10-three-levels"),
    pytest.param((20, 1, 1, 1), 700, 500, 1.025, 1.1, id="n-max-20-four-levels"),
])
def test_size_follows_levels_and_distinct_values(counts, width, height, level_y, title_y):
    result = pk.plot_sankey(levels_with_distinct(*counts), obs_columns=[f"l{k}" for k in range(len(counts))],
                            WH=(1, 1), show=False)
    layout = figure(result)["layout"]
    assert (layout["width"], layout["height"]) == (width, height)
    assert result["WH"] == (width * 1.05, height * 1.05)
    title, *names = layout["annotations"]
    assert title["y"] == pytest.approx(title_y, abs=1e-12)
    assert [a["y"] for a in names] == [pytest.approx(level_y, abs=1e-12)] * len(counts)


def test_height_counts_values_before_the_threshold_and_missing_values():
    # Level a holds 8 texts (N/A among them); a threshold that drops every link keeps the size.
    values = [f"v{i}" for i in range(7)] + [None]
    adata = obs_matrix(a=values, b=["x"] * 8)
    result = pk.plot_sankey(adata, obs_columns=["a", "b"], min_th=5, show=False)
    fig = figure(result)
    assert fig["layout"]["height"] == 260 and fig["data"][0]["node"].get("label", []) == []


def test_frame_is_the_figure_scaled_whatever_wh_says():
    adata = levels_with_distinct(10, 3, 2)
    columns = ["l0", "l1", "l2"]
    first = pk.plot_sankey(adata, obs_columns=columns, WH=(600, 800), show=False)
    second = pk.plot_sankey(adata, obs_columns=columns, WH=(10, 10), show=False)
    assert first["WH"] == second["WH"] == (630.0, 315.0)
    assert all(type(v) is float for v in first["WH"])
    assert figure(first)["data"] == figure(second)["data"]


def test_nodes_are_placed_by_level():
    adata = obs_matrix(a=["T", "T", "B"], b=["T_cell", "T_cell", "B_cell"], c=["n", "m", "n"])
    trace = figure(pk.plot_sankey(adata, obs_columns=["a", "b", "c"], show=False))["data"][0]
    placed = dict(zip(trace["node"]["label"], trace["node"]["x"]))
    assert placed == {"L1_B": 0.0, "L1_T": 0.0, "L2_B_cell": 0.5, "L2_T_cell": 0.5, "L3_n": 1.0, "L3_m": 1.0}
    assert trace["node"]["pad"] == 50 and trace["node"]["thickness"] == 5


@pytest.mark.parametrize("kwargs, title_text, sizes", [
    pytest.param({}, "<b>Sankey: celltype_major → celltype_minor</b>", (14, 13), id="default-title"),
    pytest.param({"title": "Cells", "text_fs": 10}, "<b>Cells</b>", (12, 11), id="given-title"),
    pytest.param({"title": 42, "text_fs": 10.7}, "<b>42</b>", (12, 11), id="title-not-text"),
])
def test_title_and_level_names(adata, kwargs, title_text, sizes):
    before = snapshot(adata)
    result = pk.plot_sankey(adata, obs_columns=["celltype_major", "celltype_minor"], show=False, **kwargs)
    layout = figure(result)["layout"]
    assert "title" not in layout or not layout["title"].get("text")
    assert layout["margin"] == {"t": 90}
    title, *names = layout["annotations"]
    shared = {"xref": "paper", "yref": "paper", "showarrow": False, "xanchor": "center", "yanchor": "bottom"}
    assert title == {**shared, "text": title_text, "x": 0.5, "y": title["y"], "font": {"size": sizes[0]}}
    assert [(a["text"], a["x"], a["font"]) for a in names] == [
        ("celltype_major", 0.0, {"size": sizes[1]}), ("celltype_minor", 1.0, {"size": sizes[1]})]
    assert all({k: a[k] for k in shared} == shared for a in names)
    assert_unchanged(adata, before)


def test_level_names_given_as_text_name_each_level_by_a_character():
    adata = obs_matrix(a=["x", "y"], b=["p", "q"])
    result = pk.plot_sankey(adata, obs_columns=["a", "b"], level_names="AB", show=False)
    assert [a["text"] for a in figure(result)["layout"]["annotations"][1:]] == ["A", "B"]
    assert result["meta"]["level_names"] == ["A", "B"]


def test_default_title_needs_text_column_names():
    adata = ad.AnnData(obs=pd.DataFrame({1: ["x"], "b": ["y"]}, index=["c0"]))
    with pytest.raises(TypeError):
        pk.plot_sankey(adata, obs_columns=[1, "b"], show=False)
    result = pk.plot_sankey(adata, obs_columns=[1, "b"], title="ok", show=False)
    assert [a["text"] for a in figure(result)["layout"]["annotations"]] == ["<b>ok</b>", "1", "b"]


def test_success_result_keys_and_meta_are_new_lists():
    adata = obs_matrix(a=["x", "y"], b=["p", "q"])
    columns, names = ["a", "b"], ["first", "second"]
    result = pk.plot_sankey(adata, obs_columns=columns, level_names=names, min_th=0, show=False)
    assert list(result) == ["data", "html_base64", "img_base64", "WH", "warnings", "meta"]
    assert result["data"] == "Sankey diagram" and result["img_base64"] is None and result["warnings"] == []
    assert result["meta"] == {"obs_columns": ["a", "b"], "level_names": ["first", "second"], "min_th": 0}
    result["meta"]["obs_columns"].append("z")
    result["meta"]["level_names"].clear()
    assert columns == ["a", "b"] and names == ["first", "second"]


def test_page_is_complete_and_loads_plotly_from_the_cdn(adata):
    result = pk.plot_sankey(adata, obs_columns=["celltype_major", "celltype_minor", "celltype_subset"],
                            show=False)
    page = decode_page(result["html_base64"])
    head = page.encode("utf-8")[:200].lower()
    assert any(marker in head for marker in (b"<html", b"<!doctype", b"<div", b"<script"))
    assert page.lstrip().lower().startswith("<!doctype html>") and page.rstrip().endswith("</html>")
    tags, sources = page_tags(page)
    assert tags[:2] == ["html", "head"] and "body" in tags
    assert any(src and src.startswith("https://cdn.plot.ly/plotly-") for src in sources)
    # The library itself (several megabytes) is not in the page.
    assert len(page) < 100_000
    trace = figure(result)["data"][0]
    assert trace["type"] == "sankey"
    labels, link = trace["node"]["label"], trace["link"]
    # Every cell flows once from level 1 to level 2 and once from level 2 to level 3.
    for level in ("L1_", "L2_"):
        assert sum(v for s, v in zip(link["source"], link["value"]) if labels[s].startswith(level)) == adata.n_obs


def test_sankey_to_base64_html_serialises_any_figure():
    fig = go.Figure(go.Sankey(node={"label": ["a", "b"]}, link={"source": [0], "target": [1], "value": [3]}))
    for payload in (pk.sankey_to_base64_html(fig), pk.sankey_to_base64_html(fig=fig)):
        assert isinstance(payload, str)
        page = decode_page(payload)
        assert page.lower().startswith("<!doctype html>") and "cdn.plot.ly" in page
        assert figure_from_page(page)["data"][0]["node"]["label"] == ["a", "b"]
    with pytest.raises(TypeError):
        pk.sankey_to_base64_html(fig, fig)
    with pytest.raises(TypeError, match="unexpected keyword argument 'figure'"):
        pk.sankey_to_base64_html(figure=fig)
    with pytest.raises(AttributeError):
        pk.sankey_to_base64_html("not a figure")


HOSTILE = ['</script><script>alert("a")</script>', '<a href="javascript:alert(1)">x</a>',
           '<img src=x onerror=alert(2)>', 'Tom & Jerry <b>bold</b>']


def test_data_labels_cannot_inject_markup_or_script():
    adata = obs_matrix(a=HOSTILE, b=["ok", HOSTILE[2], "ok", HOSTILE[0]])
    result = pk.plot_sankey(adata, obs_columns=["a", "b"], title=HOSTILE[1],
                            level_names=[HOSTILE[3], HOSTILE[2]], show=False)
    page = decode_page(result["html_base64"])
    tags, sources = page_tags(page)
    # Only plotly's own page skeleton: no tag or script from the data.
    assert set(tags) <= {"html", "head", "meta", "style", "body", "div", "script"}
    plain = pk.plot_sankey(obs_matrix(a=["x"], b=["y"]), obs_columns=["a", "b"], show=False)
    assert sources == page_tags(decode_page(plain["html_base64"]))[1]
    # plotly.js shows its texts as its own HTML dialect: every data text is escaped
    # for it, and displays literally.
    fig = figure(result)
    labels = fig["data"][0]["node"]["label"]
    assert sorted(html.unescape(label) for label in labels) == sorted(
        [f"L1_{v}" for v in HOSTILE] + ["L2_ok", f"L2_{HOSTILE[2]}", f"L2_{HOSTILE[0]}"])
    texts = [a["text"] for a in fig["layout"]["annotations"]]
    assert texts == ["<b>" + html.escape(HOSTILE[1], quote=False) + "</b>",
                     html.escape(HOSTILE[3], quote=False), html.escape(HOSTILE[2], quote=False)]
    assert not any("<" in label or ">" in label for label in labels)
    # The data and the result's meta keep the raw texts.
    assert result["meta"]["level_names"] == [HOSTILE[3], HOSTILE[2]]


def test_show_hands_the_page_to_the_display_with_the_frame_size(monkeypatch):
    import tulvek.viewkit as vk

    calls = []
    monkeypatch.setattr(vk, "display_base64_auto", lambda *args, **kwargs: calls.append((args, kwargs)) or "ignored")
    adata = levels_with_distinct(10, 3, 2)
    result = pk.plot_sankey(adata, obs_columns=["l0", "l1", "l2"], show=True)
    assert calls == [((result["html_base64"],), {"iframe_size": (630.0, 315.0)})]
    calls.clear()
    quiet = pk.plot_sankey(adata, obs_columns=["l0", "l1", "l2"], show=False)
    assert calls == [] and list(quiet) == list(result) and quiet["WH"] == result["WH"]


def test_show_puts_the_page_in_an_inline_frame(notebook):
    adata = levels_with_distinct(10, 3, 2)
    result = pk.plot_sankey(adata, obs_columns=["l0", "l1", "l2"], show=True)
    shown = "".join(out.data.get("text/html", "") for out in notebook.outputs)
    assert "data:text/html;base64," + result["html_base64"] in shown
    assert 'width="630.0"' in shown and 'height="315.0"' in shown
