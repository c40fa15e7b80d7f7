"""The demo's conversation: the questions, and the model's answers when no API key is set.

Without OPENAI_API_KEY or GEMINI_API_KEY the demo cannot reach a language model, so
`start_scripted_model` starts the local model stand-in and queues, in the order the
agent asks for them, the answers a model would give to these questions: the router's
choices, the tool arguments, the explanations. Everything else (the tools, figures,
tables, code, history, saving, files) is the package's own work on the real data.
"""

from __future__ import annotations

import os

from demokit.answers import rerun_patch, router, selector, user_request
from demokit.model_service import RunningModelService

BOX_TOOL = "plot_box_for_gene_expression_with_signif_difference"
CELL_TYPE = "CD8+ Cytotoxic T"
GENES = ["GZMB", "PRF1"]
ADDED_GENES = ["LAG3", "TIGIT"]

QUESTIONS = {
    "new": "Compare GZMB and PRF1 in cytotoxic CD8+ T cells between Tumor and Normal samples.",
    "rerun": "Add the exhaustion markers LAG3 and TIGIT and draw it again.",
    "save": "Save this result.",
}

PLANNED_ARGUMENTS = {
    "targets": {"obs_col": "celltype_minor", "value": CELL_TYPE},
    "target_genes": GENES,
}

# What the scripted model says about each figure. tests/test_demo.py holds every claim
# in them (genes drawn, directions, significance) against what the package computes on
# the demo's data, so that a change to the data cannot leave them stale.
EXPLANATIONS = {
    "new": (
        "**What is shown.** For each sample, the fraction of its cytotoxic CD8+ T cells that "
        "express the gene, Tumor against Normal samples, with a Welch t-test between them.\n\n"
        "**Reading.** GZMB and PRF1 are both higher in Tumor: in every Tumor sample more of "
        "the cytotoxic CD8+ T cells express them than in any Normal sample, and both "
        "differences are significant. With three samples per group the test has little power, "
        "so treat this as a lead rather than a result. (In this demo dataset the tumour effect "
        "is simulated.)"
    ),
    "rerun": (
        "**What changed.** LAG3 and TIGIT were added to GZMB and PRF1; the same cells and the "
        "same test were used.\n\n"
        "**Reading.** All four genes are higher in Tumor, and all four differences are "
        "significant. The exhaustion markers LAG3 and TIGIT rise the most: fewer than half of "
        "the cytotoxic CD8+ T cells express them in every Normal sample, most of them in every "
        "Tumor sample. Together with GZMB and PRF1 this is the picture of activated, exhausted "
        "T cells in a tumour. (In this demo dataset the tumour effect is simulated.)"
    ),
}


def scripted_answers() -> list:
    """The model's answers to the three questions, in the order the agent asks."""
    rerun_request = user_request(rerun_with_changes=True, render_plot=True, render_code=True,
                                 explain=True)
    return [
        # 1. A new analysis: routing, tool arguments, explanation of the figure.
        router(tool=BOX_TOOL, analysis="deg", celltype="CD8+ T cell", draw="box", plot=True,
               table_summary=True, explain_data=True, args=True, code=True),
        PLANNED_ARGUMENTS,
        EXPLANATIONS["new"],
        # 2. A follow-up that re-runs the analysis with two more genes.
        router(tool=BOX_TOOL, analysis="deg", reference="box", recurrent_query=True, plot=True,
               code=True, explain_data=True),
        selector("0", need_new_compute=True, request=rerun_request),
        rerun_patch(add=ADDED_GENES),
        {**PLANNED_ARGUMENTS, "target_genes": GENES + ADDED_GENES},
        EXPLANATIONS["rerun"],
        # 3. Saving the newest result into the data matrix.
        router(recurrent_query=True, save=True),
    ]


class ScriptedModel:
    """The local model stand-in playing `scripted_answers`, with both clients pointed at it."""

    api_key = "scripted-demo"  # the stand-in checks no key
    model = "gpt-5"

    def __init__(self) -> None:
        self._running = RunningModelService()
        self.service = self._running.__enter__()
        for answer in scripted_answers():
            if isinstance(answer, str):
                self.service.queue(answer)
            else:
                self.service.queue(json_answer=answer)
        os.environ["OPENAI_BASE_URL"] = self.service.openai_base_url
        os.environ["GOOGLE_GEMINI_BASE_URL"] = self.service.gemini_base_url
        os.environ["NO_PROXY"] = "127.0.0.1,localhost"

    def unanswered(self) -> int:
        return self.service.pending()

    def stop(self) -> None:
        self._running.__exit__(None, None, None)


def connect_model():
    """(api_key, model, scripted) for the demo: a real model when a key is set,
    otherwise the scripted stand-in (returned as the third item, else None)."""
    openai_key, gemini_key = os.environ.get("OPENAI_API_KEY"), os.environ.get("GEMINI_API_KEY")
    model = os.environ.get("TULVEK_MODEL") or ("gpt-5" if openai_key or not gemini_key
                                               else "gemini-2.5-flash")
    key = gemini_key if model.startswith("gemini") else openai_key
    if key:
        return key, model, None
    scripted = ScriptedModel()
    return scripted.api_key, scripted.model, scripted
