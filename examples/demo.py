"""A tour of tulvek on scanpy's bundled pbmc68k_reduced dataset.

The dataset is extended to the processed-dataset layout the agent expects (cell
types, samples, conditions and precomputed results). A few analysis tools are run
directly and their figures written to ``demo_output/``. With OPENAI_API_KEY (or
GEMINI_API_KEY) set, the agent is also asked a real question; TULVEK_MODEL picks
the model (default "gpt-5", or "gemini-2.5-flash" with a Gemini key).
"""

from __future__ import annotations

import base64
import os
import pathlib
import sys

os.environ.setdefault("MPLBACKEND", "Agg")
ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from support.datasets import processed_from_pbmc  # noqa: E402

OUTPUT = ROOT / "demo_output"


def save_figures(name: str, result: dict) -> None:
    """Writes the tool's figures (one base64 PNG or a list/dict of them)."""
    images = result.get("img_base64")
    if isinstance(images, str):
        images = [images]
    elif isinstance(images, dict):
        images = list(images.values())
    for number, image in enumerate(images or [], start=1):
        if isinstance(image, str):
            path = OUTPUT / f"{name}_{number}.png"
            path.write_bytes(base64.b64decode(image.split(",")[-1]))
            print(f"   figure: {path.relative_to(ROOT)}")
    if isinstance(result.get("html_base64"), str):
        path = OUTPUT / f"{name}.html"
        path.write_bytes(base64.b64decode(result["html_base64"]))
        print(f"   page:   {path.relative_to(ROOT)}")


def run_tools(adata) -> None:
    import tulvek

    runs = {
        "population": lambda: tulvek.plot_celltype_population(adata, show=False),
        # The samples' conditions are assigned at random here, so every gene passes
        # the significance filter rather than none.
        "gene_box": lambda: tulvek.plot_box_for_gene_expression_with_signif_difference(
            adata, target_genes=["CD3D", "NKG7", "LYZ", "MS4A1"],
            test_cfg=tulvek.SignifTestConfig(pval_cutoff=1.0, log2_FC_cutoff=0.0), show=False),
        "deg_ranking": lambda: tulvek.plot_degs_gene_ranking(adata, show=False),
        "sankey": lambda: tulvek.plot_sankey(
            adata, obs_columns=["celltype_major", "celltype_minor", "condition"], show=False),
    }
    for name, run in runs.items():
        print(f"-- {name}")
        result = run()
        print()  # ends the progress line some tools leave open
        if result.get("error"):
            print("   error:", result.get("error_message"))
            continue
        for warning in result.get("warnings") or []:
            print("   warning:", warning)
        for table_name, table in (result.get("table_summaries") or {}).items():
            shape = getattr(table, "shape", None)
            if shape is not None:
                print(f"   table {table_name}: {shape[0]} rows x {shape[1]} columns")
        save_figures(name, result)


def ask_the_agent(adata) -> None:
    openai_key, gemini_key = os.environ.get("OPENAI_API_KEY"), os.environ.get("GEMINI_API_KEY")
    if not (openai_key or gemini_key):
        print("\nSet OPENAI_API_KEY or GEMINI_API_KEY to ask the agent a question as well.")
        return
    from tulvek.agentcore import tulvek as Agent

    model = os.environ.get("TULVEK_MODEL") or ("gpt-5" if openai_key else "gemini-2.5-flash")
    agent = Agent(api_key=openai_key or gemini_key, model_to_use=model, adata=adata)
    question = "Compare the expression of GZMB and NKG7 between Tumor and Normal samples in NK cells."
    print(f"\nAsking {model}: {question}")
    record = agent.ask(question)
    if record:
        print("tool:", record.get("plot_func"))
        print("arguments:", record.get("plot_params"))
        if isinstance(record.get("plot_result"), dict):
            save_figures("agent", record["plot_result"])
        if record.get("explanation"):
            print("\n" + record["explanation"])


def main() -> None:
    OUTPUT.mkdir(exist_ok=True)
    adata = processed_from_pbmc()
    print(adata, "\n")
    run_tools(adata)
    ask_the_agent(adata)


if __name__ == "__main__":
    main()
