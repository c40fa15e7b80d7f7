"""The tulvek demo: one conversation with the agent, run as a notebook in a real kernel.

The notebook asks the agent three questions about scanpy's bundled pbmc68k_reduced
(extended to the processed-dataset layout): a new analysis with its figure, tables,
code and explanation; a follow-up that re-runs it with two more genes; and "save this
result". It then writes the data matrix with the saved result to .h5ad, reads it back
and makes the Word and Excel reports.

With OPENAI_API_KEY (or GEMINI_API_KEY) set, the questions go to the real model
(TULVEK_MODEL picks it). Without a key the model's answers are scripted: a local
stand-in of the model service plays them, and the notebook says so.

Written to demo_output/: the executed notebook (open it in Jupyter; it is signed as
trusted for this user, as `jupyter trust` does, so that its download links work), every
figure it shows as a PNG file, the .h5ad file, and the Word and Excel reports.

    python examples/demo.py [--output DIR]
"""

from __future__ import annotations

import argparse
import base64
import binascii
import html.parser
import os
import pathlib
import re
import sys
import time

import nbformat
import nbformat.sign
from nbclient import NotebookClient

EXAMPLES = pathlib.Path(__file__).resolve().parent
NOTEBOOK_NAME = "tulvek_demo.ipynb"

CELLS = [
    ("markdown", """\
# tulvek: a conversation about pbmc68k_reduced

scanpy's bundled `pbmc68k_reduced` (700 blood cells of one healthy donor), extended to the
processed-dataset layout: cell types from its `bulk_labels`, the cells spread at random over
six samples, two conditions (samples P1–P3 *Normal*, P4–P6 *Tumor*) and the stored analysis
results the agent reads. The tumour effect is **simulated**: in every sample the share of
the cytotoxic CD8+ T cells that express the cytotoxicity genes GZMB, PRF1, GZMK and CCL4 and
the exhaustion genes LAG3 and TIGIT is drawn at random, different from sample to sample and
higher in Tumor. Everything else is the bundled data."""),
    ("code", """\
import os, pathlib
import anndata
from demokit.conversation import QUESTIONS, connect_model
from demokit.processed_layout import processed_from_pbmc

OUTPUT = pathlib.Path(os.environ["TULVEK_DEMO_OUTPUT"])
adata = processed_from_pbmc()
adata"""),
    ("markdown", """\
## The model

With `OPENAI_API_KEY` (or `GEMINI_API_KEY`) set, the questions go to the real model.
Without one, a local stand-in of the model service plays **scripted answers** (routing,
tool arguments, explanations); the analysis itself is always the package's own work on
the data. The next cell says which of the two this run used."""),
    ("code", """\
api_key, model, scripted = connect_model()
if scripted:
    print("No OPENAI_API_KEY or GEMINI_API_KEY is set: the model's answers in this notebook "
          "are SCRIPTED (played by a local stand-in of the model service), not a model's own.")
else:
    print(f"The questions go to the real model {model!r}.")

from tulvek.agentcore import tulvek
agent = tulvek(api_key, model, adata)"""),
    ("markdown", "## 1. A new analysis\nThe router picks a tool, the planner fills its arguments, "
                 "the tool runs; the figure, tables, arguments and code are shown and the result "
                 "is explained."),
    ("code", """\
print(QUESTIONS["new"])
first = agent.ask(QUESTIONS["new"])"""),
    ("code", """\
# The reproducible snippet of that run (ask() also places it in a new cell in Jupyter).
print(first["plot_code"] if first else "(no result)")"""),
    ("markdown", "## 2. A follow-up that re-runs the analysis with a change"),
    ("code", """\
print(QUESTIONS["rerun"])
second = agent.ask(QUESTIONS["rerun"])
print(second["plot_code"] if second else "(no result)")"""),
    ("markdown", "## 3. Saving the result into the data matrix, and the file round trip"),
    ("code", """\
print(QUESTIONS["save"])
agent.ask(QUESTIONS["save"])
agent.check_saved_queries()"""),
    ("code", """\
path = OUTPUT / "pbmc68k_with_results.h5ad"
agent.write_h5ad(str(path))
back = anndata.read_h5ad(path)
print("saved results read back from", path.name, ":", list(back.uns["tulvek_tx"]))"""),
    ("markdown", "## 4. Reports\nA Word report of every saved result (offered as a download "
                 "link), and the result's tables as an Excel workbook."),
    ("code", """\
from tulvek.agentcore import generate_tulvek_report
generate_tulvek_report(back)"""),
    ("code", """\
from tulvek.viewkit import save_to_excel
tables = ((second or {}).get("plot_result") or {}).get("table_summaries")
if tables:
    workbook = OUTPUT / "gene_tests.xlsx"
    save_to_excel(tables, str(workbook))
    print("tables written to", workbook.name)"""),
    ("code", """\
if scripted:
    assert scripted.unanswered() == 0, "the conversation took a different road than scripted"
    scripted.stop()"""),
]


def build_notebook() -> nbformat.NotebookNode:
    notebook = nbformat.v4.new_notebook()
    for kind, source in CELLS:
        make = nbformat.v4.new_markdown_cell if kind == "markdown" else nbformat.v4.new_code_cell
        notebook.cells.append(make(source))
    notebook.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3",
                                       "language": "python"}
    return notebook


def print_cell_streams(cell, **_) -> None:
    """Prints what a code cell printed, as soon as the cell has run."""
    for item in cell.get("outputs", []):
        if item.get("output_type") == "stream":
            print(item.get("text", ""), end="", flush=True)


def execute(notebook: nbformat.NotebookNode, output: pathlib.Path) -> None:
    """Runs every cell in a fresh kernel in examples/ (ipykernel's "python3" kernel runs
    on this interpreter), printing each cell's printed output as the cell completes."""
    os.environ["TULVEK_DEMO_OUTPUT"] = str(output)
    os.environ.setdefault("MPLBACKEND", "module://matplotlib_inline.backend_inline")
    client = NotebookClient(notebook, timeout=1800, kernel_name="python3",
                            resources={"metadata": {"path": str(EXAMPLES)}},
                            on_cell_executed=print_cell_streams)
    client.execute()


class _DownloadLinks(html.parser.HTMLParser):
    """`<a download="name" href="data:...;base64,...">` links in an HTML output."""

    def __init__(self) -> None:
        super().__init__()
        self.links: list[tuple[str, str]] = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if tag == "a" and attributes.get("download") and (attributes.get("href") or "").startswith("data:"):
            self.links.append((attributes["download"], attributes["href"]))


def _data_url_bytes(url: str) -> bytes | None:
    header, _, payload = url.partition(",")
    if not header.endswith(";base64"):
        return None
    try:
        return base64.b64decode(payload, validate=True)
    except binascii.Error:
        return None


def save_outputs(notebook: nbformat.NotebookNode, output: pathlib.Path) -> list[pathlib.Path]:
    """Writes every figure the notebook shows as a PNG file and every offered download
    as its file; returns the paths written."""
    written: list[pathlib.Path] = []
    figure = 0
    for cell in notebook.cells:
        for item in cell.get("outputs", []):
            data = item.get("data", {})
            images = [data["image/png"]] if "image/png" in data else []
            page = data.get("text/html", "")
            images += re.findall(r'src="data:image/png;base64,([A-Za-z0-9+/=]+)"', page)
            for image in images:
                figure += 1
                path = output / f"figure_{figure:02d}.png"
                path.write_bytes(base64.b64decode(image))
                written.append(path)
            links = _DownloadLinks()
            links.feed(page)
            for name, url in links.links:
                content = _data_url_bytes(url)
                # The name comes from the notebook's output: keep only a plain file name.
                safe = re.sub(r"[^\w.\- ]", "_", pathlib.PurePath(name).name).strip(" .")
                if content is None or not safe:
                    continue
                path = output / safe
                path.write_bytes(content)
                written.append(path)
    return written


def mark_trusted(path: pathlib.Path) -> bool:
    """Signs the notebook as trusted for this user's Jupyter, as `jupyter trust` does.
    Jupyter trusts the outputs of a notebook it ran itself; this one ran in a kernel of
    the demo's own, so without the signature JupyterLab would show its HTML outputs
    sanitised and its download links without their addresses."""
    try:
        nbformat.sign.NotebookNotary().sign(nbformat.read(path, as_version=4))
    except Exception as error:  # a read-only data folder, no SQLite: the notebook still opens
        print(f"Could not mark {path.name} as trusted ({error}); run `jupyter trust {path}` "
              "to make its download links work.")
        return False
    return True


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=EXAMPLES.parent / "demo_output")
    output = parser.parse_args(argv).output.resolve()
    output.mkdir(parents=True, exist_ok=True)
    for old in output.glob("figure_*.png"):
        old.unlink()

    started = time.perf_counter()
    print("Running the demo notebook in a Jupyter kernel (about a minute) ...", flush=True)
    notebook = build_notebook()
    try:
        execute(notebook, output)
    finally:
        # Also a failed run is worth opening: it shows where it stopped.
        nbformat.write(notebook, output / NOTEBOOK_NAME)
        trusted = mark_trusted(output / NOTEBOOK_NAME)
    save_outputs(notebook, output)

    print(f"\nDone in {time.perf_counter() - started:.0f} s. Written to {output}:")
    for path in sorted(output.iterdir()):
        print("  ", path.name)
    print(f"Open {output / NOTEBOOK_NAME} in Jupyter to see the conversation"
          + (" (marked as trusted for this user, as `jupyter trust` does, so that its download "
             "links work)." if trusted else "."))
    return 0


if __name__ == "__main__":
    sys.exit(main())
