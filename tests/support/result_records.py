"""Transaction records in the shape the agent keeps after a tool run.

`tool_record` builds one record as a new analysis leaves it in the history: the
question, the router result, the tool's name and full arguments (configuration
dataclasses included), the kept part of the tool result (images, tables), the code
snippet, and, when explained, the explanation, its Word document and the token total.
Only what a test asks for differs between records.
"""

from __future__ import annotations

import base64
import io

import docx
import pandas as pd

from support.payloads import solid_png_b64
from tulvek.plotkit import BoxPlotStyle, SignifTestConfig
from tulvek.viewkit import build_repro_code_snippet_clean, creat_download_link, create_doc_with_style

TOOL = "plot_box_for_gene_expression_with_signif_difference"
KOREAN_QUERY = "T 세포에서 CD3E 발현을 조건별로 비교해줘"
KOREAN_EXPLANATION = (
    "# **T 세포 CD3E 발현 비교**\n\n"
    "## 분석 개요\n"
    "- 종양 조건에서 CD3E 발현이 **유의하게 높습니다**.\n"
    "> 참고: [GeneCards](https://www.genecards.org/cgi-bin/carddisp.pl?gene=CD3E)\n")

_UNSET = object()


def deg_table(n_rows: int = 4, *, prefix: str = "G") -> pd.DataFrame:
    genes = [f"{prefix}{i}" for i in range(n_rows)]
    return pd.DataFrame({
        "log2_FC": [0.5 * i - 1 for i in range(n_rows)],
        "mean_ref": [1.0 + i for i in range(n_rows)],
        "mean_test": [2.0 + i for i in range(n_rows)],
        "pval": [0.001 * (i + 1) for i in range(n_rows)],
        "pval_adj": [0.004 * (i + 1) for i in range(n_rows)],
    }, index=pd.Index(genes, name="gene"))


def table_contents(table: pd.DataFrame) -> dict:
    """What a reader sees of a table: its labels, index name and values, and each
    column's cells and categories, with every kind of missing value (None, NaN, pd.NA,
    NaT) as None."""
    def plain(values):
        return [None if pd.api.types.is_scalar(value) and pd.isna(value) else value for value in values]
    columns = [table.iloc[:, position] for position in range(table.shape[1])]
    return {"columns": list(table.columns), "index_name": table.index.name, "index": plain(table.index),
            "cells": [plain(values) for values in columns],
            "categories": [list(values.cat.categories) if isinstance(values.dtype, pd.CategoricalDtype)
                           else None for values in columns]}


def router(**fields) -> dict:
    result = {
        "flags": {"plot": True, "table_summary": False, "code": False, "explain_data": True,
                  "save": False, "reportgen": False, "tree": False, "recurrent_query": False},
        "plot_type_to_draw": "box",
        "reference_plot_type": "none",
        "target_celltype": "T cell",
        "selected_tool": TOOL,
        "questions": ["CD3E는 어떤 유전자인가?", "Which samples differ most?"],
    }
    result.update(fields)
    return result


def tool_arguments() -> dict:
    return {
        "genes": ["CD3E", "MS4A1"],
        "celltype": "T cell",
        "test_cfg": SignifTestConfig(ref_group="Normal", pval_cutoff=0.05),
        "style": BoxPlotStyle(ncols=2, figsize=(4.0, 3.5)),
        "figsize": (8, 6),
        "show": False,
    }


def word_report(text: str, images, title: str) -> io.BytesIO:
    """The explanation's document as `ask` keeps it: after its download link was made,
    so the buffer stands at its end."""
    document = create_doc_with_style(text, images, title)
    creat_download_link(document, title + ".docx")
    return document


def tool_record(query: str = KOREAN_QUERY, *, images=_UNSET, tables=_UNSET, explanation=_UNSET,
                router_res=_UNSET, data: str = "DEG", **extra) -> dict:
    """A kept record; `explanation=None` leaves the record unexplained (no
    explanation, report or total), a text explains it with a Word report."""
    images = solid_png_b64(60, 40) if images is _UNSET else images
    tables = {"T cell": deg_table()} if tables is _UNSET else tables
    arguments = tool_arguments()
    plot_result = {"data": data, "img_base64": images, "table_summaries": tables,
                   "images": [solid_png_b64(30, 30, (0, 90, 200)), solid_png_b64(30, 30, (0, 200, 90))],
                   "warning_message": None}
    record = {
        "query": query,
        "router_res": router() if router_res is _UNSET else router_res,
        "plot_func": TOOL,
        "plot_params": arguments,
        "plot_result": plot_result,
        "plot_code": build_repro_code_snippet_clean(
            TOOL, {"genes": ["CD3E", "MS4A1"], "figsize": [8, 6]},
            data_class_names=["SignifTestConfig", "BoxPlotStyle"]),
    }
    explanation = KOREAN_EXPLANATION if explanation is _UNSET else explanation
    if explanation is not None:
        record["explanation"] = explanation
        record["report"] = word_report(explanation, images if isinstance(images, str) else None, query)
        record["total_usage"] = 1234
    record.update(extra)
    return record


# ----------------------------------------------------------------- reading documents back

def document_images(document) -> list[bytes]:
    """The image files a Word document holds, in relationship order."""
    return [part.blob for part in document.part.related_parts.values()
            if part.content_type.startswith("image/")]


def document_texts(document) -> list[str]:
    return [paragraph.text for paragraph in document.paragraphs if paragraph.text]


def linked_document(link_html: str):
    """The Word document carried by a download link's data URL."""
    start = link_html.index("base64,") + len("base64,")
    payload = link_html[start:link_html.index('"', start)]
    return docx.Document(io.BytesIO(base64.b64decode(payload)))
