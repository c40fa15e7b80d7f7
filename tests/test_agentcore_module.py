"""Loading the agent module: binding order, the optional validator, the agent class."""

from __future__ import annotations

import pytest

import tulvek.agentcore as agentcore
from support.subprocess_python import run_python

# The class body, in order.
CLASS_BODY = [
    "__init__", "set_api_key", "write_h5ad", "_combine_role", "_build_prompt",
    "_normalize_images", "_normalize_text_parts", "_norm_usage_gemini", "_ask_gemini",
    "_norm_usage_openai", "_ask_gpt", "ask_inner", "_json_enforced_call",
    "explain_analysis_result", "explain_in_general_sense", "generate_parameters",
    "display_table_summaries", "display_explanation", "display_plot_img_base64",
    "gene_selection_from_pathway_db", "generate_and_display_explanation",
    "rerun_with_changes_flow", "processing_initial_request", "check_router_res_validity",
    "check_router_res_flags", "processing_recurrent_request", "check_saved_queries",
    "check_saved", "save_transaction", "show_tree_partial", "ask",
]
GATEWAY_METHODS = ["__init__", "set_api_key", "_combine_role", "_build_prompt",
                   "_normalize_images", "_normalize_text_parts", "_norm_usage_gemini",
                   "_ask_gemini", "_norm_usage_openai", "_ask_gpt", "ask_inner",
                   "_json_enforced_call"]

# Names bound by this subsystem's steps and the packages around them, in binding order
# (display_base64_auto is rebound in place of viewkit's, so it keeps its first position).
BINDING_ORDER = [
    "traceback", "copy", "os", "sc", "anndata", "pd", "show_tree", "plot_umap",
    "build_tool_defaults_v3", "display_analysis_parameters", "save_to_excel_buffer",
    "transaction_history", "find_tumor_origin_celltype", "get_data_description_str",
    "get_data_context", "ROUTER_PROMPT", "ROUTER_SCHEMA", "FUNC_ARGS_FETCH_PROMPT",
    "EXPLAIN_RESULT_PROMPT", "EXPLAIN_GENERAL_PROMPT", "PATHWAY_RESOLVER_SCHEMA_MIN",
    "PATHWAY_RESOLVER_PROMPT_MIN", "EXTRA_CONTEXT_FOR_TARGET_GENES", "asdict", "is_dataclass",
    "_asdict_safe", "_deep_merge", "_coerce_tool_configs", "_materialize_tool_args",
    "base64", "json", "re", "time", "OpenAI", "genai", "types", "Image", "Markdown", "display",
    "HTML", "Any", "Union", "inspect", "IPython", "jsonschema_validate",
    "JSONSchemaValidationError", "dataclass", "_detect_output_language", "_filter_kwargs_for_fn",
    "_drop_nones", "_extract_json_object", "show_code_snippet", "_ensure_required_defaults",
    "_html", "_detect_base64_type", "generate_tulvek_report",
    "datetime", "_check_any_valid", "_get_any", "_to_iso", "_shorten", "summarize_transactions",
    "format_tx_summaries_for_llm", "schema_dict_to_prompt_text", "PREV_TX_SELECTION_SCHEMA_DICT",
    "PREV_TX_SELECTION_PROMPT", "_drop_nones_keep_required", "_safe_int",
    "_normalize_user_request", "_get_tx_by_id", "_default_user_request_for_reuse",
    "PATCH_SCHEMA", "PATCH_PROMPT", "_build_patch_payload", "np", "pick_keys", "to_h5_safe",
    "LLMResult", "tulvek",
]


def test_names_are_bound_in_loading_order():
    names = list(vars(agentcore))
    positions = [names.index(name) for name in BINDING_ORDER]
    assert positions == sorted(positions)


def test_imported_names_are_the_siblings_objects():
    import html

    import numpy
    import tulvek.plotkit as plotkit
    import tulvek.txlog as txlog
    import tulvek.viewkit as viewkit

    assert agentcore.TOOL_FUNCS is plotkit.TOOL_FUNCS
    assert agentcore.FUNC_ARGS_SCHEMA_REGISTRY is plotkit.FUNC_ARGS_SCHEMA_REGISTRY
    assert agentcore.creat_download_link is viewkit.creat_download_link
    assert agentcore.transaction_history is txlog.transaction_history
    assert agentcore._html is html and agentcore.np is numpy
    assert agentcore.jsonschema_validate.__module__ == "jsonschema.validators"


def test_class_is_plain_and_in_body_order():
    cls = agentcore.tulvek
    assert cls.__bases__ == (object,) and cls.__module__ == "tulvek.agentcore"
    defined = [name for name in vars(cls) if name in CLASS_BODY]
    assert defined == CLASS_BODY


@pytest.mark.slow
def test_loading_prints_nothing_of_its_own():
    out = run_python("""
        import tulvek.datakit, tulvek.plotkit, tulvek.txlog
        print("<siblings loaded>")
        import tulvek.agentcore
    """).stdout
    assert out.split("<siblings loaded>\n")[1] == ""


@pytest.mark.slow
def test_module_loads_without_jsonschema():
    out = run_python("""
        import sys
        sys.modules["jsonschema"] = None   # makes the import fail
        import tulvek.agentcore as a
        print(a.jsonschema_validate is None, a.JSONSchemaValidationError is Exception)
    """).stdout
    assert out.split() == ["True", "True"]


@pytest.mark.slow
def test_validator_without_its_error_class_counts_as_missing():
    out = run_python("""
        import sys, types
        stub = types.ModuleType("jsonschema")
        stub.validate = lambda instance, schema: None   # no ValidationError
        sys.modules["jsonschema"] = stub
        import tulvek.agentcore as a
        print(a.jsonschema_validate is None, a.JSONSchemaValidationError is Exception)
    """).stdout
    assert out.split() == ["True", "True"]
