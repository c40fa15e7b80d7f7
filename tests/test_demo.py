"""The demo, run as a user runs it: the whole conversation as a notebook in a real
Jupyter kernel, on the bundled dataset, with the scripted model (no API key)."""

from __future__ import annotations

import base64
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import threading

import anndata
import docx
import nbformat
import openpyxl
import pytest
from PIL import Image

from demokit.conversation import ADDED_GENES, EXPLANATIONS, GENES, QUESTIONS

ROOT = pathlib.Path(__file__).resolve().parents[1]

# One worker runs them all, so the demo (the module's fixture) runs once.
pytestmark = pytest.mark.xdist_group("demo")


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    """The demo's printed lines, each with whether the executed notebook had been
    written when the line arrived, and its output folder."""
    output = tmp_path_factory.mktemp("demo_output")
    env = {name: value for name, value in os.environ.items()
           if name not in {"OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "TULVEK_MODEL"}}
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
    return output, lines


@pytest.fixture(scope="module")
def demo(demo_run):
    output, lines = demo_run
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


@pytest.mark.slow
def test_the_conversation_is_printed_as_it_runs(demo_run):
    _, lines = demo_run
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
    # GZMB is named but cannot be tested (no variation among the Tumor samples): said, not hidden.
    assert "⚠️ WARNING: 'GZMB' not drawn: could not be tested" in streams.split("result = ")[0]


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
