"""Schema-valid answers of the language model, for scripted conversations.

Each function builds what one of the agent's prompts gets back under its JSON schema:
the router, the transaction selector, the rerun patch extractor and the pathway
resolver. The demo plays them from the local model stand-in when no API key is set;
the tests queue them the same way.
"""

from __future__ import annotations

_FLAGS = ("info", "plot", "table_summary", "explain_data", "explain_general",
          "specific_pathway", "reportgen", "recurrent_query")


def router(*, tool="none", analysis="none", celltype="none", draw="none", reference="none",
           item="none", extra=None, **flags):
    """A schema-valid router answer. Required flags default to False; the optional
    ones (save, tree, args, code) are present only when given."""
    unknown = set(flags) - set(_FLAGS) - {"save", "tree", "args", "code"}
    assert not unknown, f"unknown router flags {unknown}"
    answer = {
        "kind": "plan",
        "flags": {name: bool(flags.get(name, False)) for name in _FLAGS},
        "selected_tool": tool,
        "confidence": 8,
        "target_analysis": analysis,
        "target_celltype": celltype,
        "query_item": item,
        "plot_type": "none",
        "plot_type_to_draw": draw,
        "reference_plot_type": reference,
        "questions": [],
    }
    for name in ("save", "tree", "args", "code"):
        if name in flags:
            answer["flags"][name] = flags[name]
    answer.update(extra or {})
    return answer


def user_request(**true_keys):
    keys = ("rerun_with_changes", "render_plot", "render_table", "render_code", "render_args",
            "explain", "explain_more_detail", "save")
    return {key: bool(true_keys.get(key, False)) for key in keys}


def selector(tx_id, *, need_new_compute=False, warning=None, request=None, confidence=0.9):
    answer = {"user_request": request if request is not None else user_request(render_plot=True),
              "selected_tx_id": tx_id, "confidence": confidence,
              "need_new_compute": need_new_compute}
    if warning is not None:
        answer["user_warning"] = warning
    return answer


def rerun_patch(*, needs_rerun=True, add=(), remove=(), replace_all=None, pathway=None,
                replace_existing=False, requested=None, set_params=None, unset=()):
    return {
        "needs_rerun": needs_rerun,
        "gene_patch": {"add": list(add), "remove": list(remove),
                       "replace_all": None if replace_all is None else list(replace_all)},
        "pathway_request": {"requested": bool(pathway) if requested is None else requested,
                            "pathway_phrase": pathway,
                            "replace_existing_target_genes": replace_existing},
        "param_patch": {"set": dict(set_params or {}), "unset": list(unset)},
        "notes": "",
    }


def resolution(name, *, clarify=False, phrase="phrase"):
    return {"kind": "pathway_resolver", "query_raw": phrase, "selected_pathway": name,
            "confidence": 0.8, "needs_clarification": clarify,
            "clarifying_question": "어느 경로인가요?" if clarify else ""}
