"""The demo, run as a user runs it: the whole conversation as a notebook in a real
Jupyter kernel, on the bundled dataset, with the scripted model (no API key)."""

from __future__ import annotations

import base64
import io
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading

import anndata
import docx
import nbformat
import nbformat.sign
import numpy as np
import openpyxl
import pandas as pd
import pytest
from PIL import Image
from scipy import stats
from statsmodels.stats.multitest import multipletests

from demokit.conversation import ADDED_GENES, CELL_TYPE, EXPLANATIONS, GENES, QUESTIONS
from demokit.processed_layout import TUMOR_CD8_GENES, processed_from_pbmc

ROOT = pathlib.Path(__file__).resolve().parents[1]

# One worker runs them all, so the demo (the module's fixture) runs once.
pytestmark = pytest.mark.xdist_group("demo")


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    """The demo's output folder, its printed lines, each with whether the executed
    notebook had been written when the line arrived, and the Jupyter data folder it ran
    with (where notebook signatures are kept)."""
    output = tmp_path_factory.mktemp("demo_output")
    jupyter_data = tmp_path_factory.mktemp("jupyter_data")
    env = {name: value for name, value in os.environ.items()
           if name not in {"OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "TULVEK_MODEL"}}
    env["JUPYTER_DATA_DIR"] = str(jupyter_data)
    with tempfile.TemporaryFile("w+") as stderr, subprocess.Popen(
            [sys.executable, str(ROOT / "examples" / "demo.py"), "--output", str(output)],
            env=env, stdout=subprocess.PIPE, stderr=stderr, text=True) as run:
        watchdog = threading.Timer(1200, run.kill)
        watchdog.start()
        try:
            lines = [(line, (output / "tulvek_demo.ipynb").exists()) for line in run.stdout]
        finally:
            watchdog.cancel()
        stderr.seek(0)
        assert run.wait() == 0, "".join(line for line, _ in lines)[-3000:] + stderr.read()[-3000:]
    return output, lines, jupyter_data


@pytest.fixture(scope="module")
def demo(demo_run):
    output, lines, _ = demo_run
    notebook = nbformat.read(output / "tulvek_demo.ipynb", as_version=4)
    return output, "".join(line for line, _ in lines), notebook


def outputs_of(notebook, kind):
    return [data[kind] for cell in notebook.cells for item in cell.get("outputs", [])
            for data in [item.get("data", {})] if kind in data]


def streams_of(notebook):
    return "".join(item.get("text", "") for cell in notebook.cells
                   for item in cell.get("outputs", []) if item.get("output_type") == "stream")


@pytest.mark.slow
def test_every_cell_runs_and_the_scripted_model_is_announced(demo):
    _, stdout, notebook = demo
    code_cells = [cell for cell in notebook.cells if cell.cell_type == "code"]
    assert all(cell.execution_count for cell in code_cells)
    assert not [item for cell in code_cells for item in cell.outputs if item.output_type == "error"]
    for text in (stdout, streams_of(notebook)):
        assert "SCRIPTED" in text
    assert "tulvek_demo.ipynb" in stdout
    # The introduction says what the data is: the simulated effect and its genes.
    introduction = notebook.cells[0].source
    assert "simulated" in introduction and all(gene in introduction for gene in TUMOR_CD8_GENES)


@pytest.mark.slow
def test_the_conversation_is_printed_as_it_runs(demo_run):
    _, lines, _ = demo_run
    printed_while_running = "".join(line for line, notebook_written in lines if not notebook_written)
    assert "SCRIPTED" in printed_while_running
    assert all(question in printed_while_running for question in QUESTIONS.values())


@pytest.mark.slow
def test_the_conversation_shows_figures_explanations_and_code(demo):
    output, _, notebook = demo
    figures = sorted(output.glob("figure_*.png"))
    assert len(figures) >= 2  # the new analysis and the re-run
    for path in figures:
        with Image.open(path) as image:
            assert image.format == "PNG" and image.width > 300 and image.height > 200
    markdown = "\n".join(outputs_of(notebook, "text/markdown"))
    for text in EXPLANATIONS.values():
        assert text.split("\n\n")[0].split("** ", 1)[1] in markdown
    streams = streams_of(notebook)
    first_snippet, rerun_snippet = (part for part in streams.split("result = ")[1:3])
    assert all(gene in first_snippet for gene in GENES)
    assert all(gene in rerun_snippet for gene in GENES + ADDED_GENES)


@pytest.mark.slow
def test_saved_result_survives_the_file_and_fills_the_reports(demo):
    output, _, _ = demo
    back = anndata.read_h5ad(output / "pbmc68k_with_results.h5ad")
    saved = back.uns["tulvek_tx"]
    # The re-run is kept under the question that started the analysis.
    assert list(saved) == [QUESTIONS["new"]]
    assert list(saved[QUESTIONS["new"]]["plot_params"]["target_genes"]) == GENES + ADDED_GENES

    report = docx.Document(output / "tulvek_report.docx")
    text = "\n".join(paragraph.text for paragraph in report.paragraphs)
    assert "exhaustion markers" in text and report.inline_shapes

    workbook = openpyxl.load_workbook(output / "gene_tests.xlsx")
    cells = {cell.value for sheet in workbook for row in sheet.iter_rows() for cell in row}
    assert set(ADDED_GENES) <= cells


@pytest.mark.slow
def test_figures_are_the_ones_the_notebook_shows(demo):
    output, _, notebook = demo
    shown = [base64.b64decode(image) for image in outputs_of(notebook, "image/png")]
    for page in outputs_of(notebook, "text/html"):
        shown += [base64.b64decode(part.split('"', 1)[0])
                  for part in page.split('src="data:image/png;base64,')[1:]]
    written = [path.read_bytes() for path in sorted(output.glob("figure_*.png"))]
    assert written == shown
    assert all(Image.open(io.BytesIO(data)).format == "PNG" for data in shown)


def cell_asking(notebook, key):
    return next(cell for cell in notebook.cells
                if cell.cell_type == "code" and f'agent.ask(QUESTIONS["{key}"])' in cell.source)


def tumor_test_shown(cell):
    """The Tumor-against-the-rest test table that a cell shows, as a table."""
    outputs = cell.outputs
    heading = next(k for k, item in enumerate(outputs)
                   if item.output_type == "stream" and "Tumor_vs_others" in item.text)
    page = next(item.data["text/html"] for item in outputs[heading + 1:] if "text/html" in item.get("data", {}))
    table = pd.read_html(io.StringIO(page), index_col=0, header=0)[0]
    return table.dropna(how="all")  # the header row that names the index


@pytest.fixture(scope="module")
def results(demo):
    """What the package computed in the demo, per question: the genes the question
    names, the test table of Tumor against the rest (the first question's as the notebook
    shows it, the re-run's as saved with the result) and what the cell printed; and the
    data matrix the demo wrote."""
    output, _, notebook = demo
    back = anndata.read_h5ad(output / "pbmc68k_with_results.h5ad")
    saved = back.uns["tulvek_tx"][QUESTIONS["new"]]["plot_result"]["table_summaries"]["Tumor_vs_others"]
    tables = {"new": tumor_test_shown(cell_asking(notebook, "new")), "rerun": saved}
    named = {"new": GENES, "rerun": GENES + ADDED_GENES}
    printed = {key: "".join(item.text for item in cell_asking(notebook, key).outputs if item.output_type == "stream")
               for key in named}
    return {key: (named[key], tables[key], printed[key]) for key in named}, back


@pytest.mark.slow
def test_every_gene_a_question_names_is_tested_and_drawn(results):
    per_question, _ = results
    for key, (genes, table, printed) in per_question.items():
        assert "WARNING" not in printed, (key, printed)  # a gene left out would be named there
        assert sorted(table.index) == sorted(genes), (key, table)


def detection_by_sample(adata, genes):
    """Per sample, the fraction of its cytotoxic CD8+ T cells with counts of each gene,
    computed from the data matrix; and each sample's condition."""
    cells = adata[(adata.obs["celltype_minor"] == CELL_TYPE).to_numpy()]
    detected = pd.DataFrame(cells[:, genes].X.toarray() > 0, columns=genes)
    samples = cells.obs["sample"].astype(str).to_numpy()
    conditions = pd.Series(cells.obs["condition"].astype(str).to_numpy(), index=samples)
    return detected.groupby(samples).mean(), conditions.groupby(level=0).first()


# What each scripted explanation says about its figure: (words of the text, genes they
# speak of, what must hold of the results). None stands for every gene drawn.
CLAIMS = {
    "new": [
        ("GZMB and PRF1 are both higher in Tumor", GENES, "higher in Tumor"),
        ("in every Tumor sample more of the cytotoxic CD8+ T cells express them than in any Normal sample",
         GENES, "apart"),
        ("both differences are significant", GENES, "significant"),
        ("With three samples per group", None, "three samples per group"),
    ],
    "rerun": [
        ("All four genes are higher in Tumor", None, "higher in Tumor"),
        ("all four differences are significant", None, "significant"),
        ("LAG3 and TIGIT rise the most", ADDED_GENES, "rise the most"),
        ("fewer than half of the cytotoxic CD8+ T cells express them in every Normal sample, most of them in "
         "every Tumor sample", ADDED_GENES, "under half to most"),
    ],
}
NUMBERS = {"both": 2, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6}


def claim_holds(claim, genes, table, fractions, conditions):
    tumor, normal = fractions[conditions == "Tumor"], fractions[conditions == "Normal"]
    rise = (tumor.mean() - normal.mean())[list(table.index)]
    if claim == "higher in Tumor":  # the package's fold change and the data say so
        return bool((table.loc[genes, "log2_FC"] > 0).all() and (rise[genes] > 0).all())
    if claim == "significant":  # at the usual 5 %, stricter than the tool's own cut-off
        return bool((table.loc[genes, "pval_adj"] < 0.05).all())
    if claim == "apart":
        return bool((tumor[genes].min() > normal[genes].max()).all())
    if claim == "rise the most":
        by_package = (table["mean_test"] - table["mean_ref"]).nlargest(len(genes)).index
        return set(by_package) == set(genes) == set(rise.nlargest(len(genes)).index)
    if claim == "under half to most":
        return bool((normal[genes] < 0.5).all().all() and (tumor[genes] > 0.5).all().all())
    if claim == "three samples per group":
        return conditions.value_counts().to_dict() == {"Normal": 3, "Tumor": 3}
    raise AssertionError(claim)


@pytest.mark.slow
def test_the_scripted_explanations_fit_the_results(results):
    per_question, back = results
    for key, (genes, table, _) in per_question.items():
        text = EXPLANATIONS[key]
        drawn = list(table.index)
        # The genes the text names are the ones drawn, and so are its counts of them.
        assert {word for word in re.findall(r"\b[A-Z][A-Z0-9]+\b", text) if word in back.var_names} == set(drawn)
        for word in re.findall(r"\b(both|two|three|four|five|six)\s+(?:genes|differences)", text, re.I):
            assert NUMBERS[word.lower()] == len(drawn), (key, word)
        fractions, conditions = detection_by_sample(back, drawn)
        for words, about, claim in CLAIMS[key]:
            assert words in text, (key, words)
            assert claim_holds(claim, drawn if about is None else about, table, fractions, conditions), (key, words)


def tumor_test_computed(fractions, conditions, genes):
    """The box tool's comparison of Tumor against the rest, computed here: a two-sided
    Welch t-test on the per-sample fractions, adjusted by Benjamini-Hochberg over the
    genes; and whether each gene can be tested at all (its fractions vary within both
    groups)."""
    tumor, normal = fractions[conditions == "Tumor"][genes], fractions[conditions == "Normal"][genes]
    with np.errstate(all="ignore"):
        pval = [stats.ttest_ind(tumor[gene], normal[gene], equal_var=False).pvalue for gene in genes]
    table = pd.DataFrame({"log2_FC": np.log2(tumor.mean() / normal.mean()), "mean_ref": normal.mean(),
                          "mean_test": tumor.mean(), "pval": pval}, index=genes)
    table["pval_adj"] = multipletests(table["pval"].fillna(1.0), method="fdr_bh")[1]
    testable = (tumor.std() > 1e-8) & (normal.std() > 1e-8)
    return table, testable


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore:Precision loss:RuntimeWarning")  # a group whose fractions do not vary
def test_the_scripted_story_holds_for_nearly_every_draw_of_the_data():
    """The demo's data is one random draw of the simulated effect. Its story (every named
    gene drawn, the scripted claims) must not hang on a lucky draw: it holds for nearly
    every seed, computed straight from the data matrix each seed builds."""
    failures = {}
    for seed in range(20):
        adata = processed_from_pbmc(seed)
        for key, genes in (("new", GENES), ("rerun", GENES + ADDED_GENES)):
            fractions, conditions = detection_by_sample(adata, genes)
            table, testable = tumor_test_computed(fractions, conditions, genes)
            # Drawn: testable and past the tool's cut-offs as the demo runs it (adjusted
            # p at most 0.1, an absolute log2 fold change of at least 0.1).
            drawn = testable & (table["pval_adj"] <= 0.1) & (table["log2_FC"].abs() >= 0.1)
            broken = [gene for gene in genes if not drawn[gene]]
            broken += [words for words, about, claim in CLAIMS[key]
                       if not claim_holds(claim, genes if about is None else about, table, fractions, conditions)]
            if broken:
                failures.setdefault(seed, []).append((key, broken))
    assert len(failures) <= 1, failures


@pytest.mark.slow
def test_the_notebook_opens_trusted_so_its_download_links_work(demo_run):
    """JupyterLab strips the address of a data-URL link from the outputs of a notebook
    it does not trust; the demo signs its notebook as `jupyter trust` does."""
    output, lines, jupyter_data = demo_run
    notebook = nbformat.read(output / "tulvek_demo.ipynb", as_version=4)
    assert [page for page in outputs_of(notebook, "text/html") if "download=" in page and 'href="data:' in page]
    assert nbformat.sign.NotebookNotary(data_dir=str(jupyter_data)).check_signature(notebook)
    assert "marked as trusted" in "".join(line for line, _ in lines)
