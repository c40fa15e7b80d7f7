"""The prompt texts and answer schemas sent to the language model, and how the
schema-enforced pipeline (clean, complete, validate) treats answers under them."""

from __future__ import annotations

import hashlib
import json
import string

import jsonschema
import pytest

import tulvek.agentcore as agentcore
from tulvek.agentcore import _drop_nones_keep_required, _ensure_required_defaults

# SHA-256 of each constant's exact text (schemas: their one-line JSON as the model
# reads it), taken once from the reference texts.
TEXT_HASHES = {
    "ROUTER_PROMPT": "539e67161296d886d000bb783bb1fa35967d246b9e684ce2e4ae6ebfa9b2f097",
    "FUNC_ARGS_FETCH_PROMPT": "e692c1d0dde5070c2fce244046f8272dfefb5a68f08169785752daca19c97b75",
    "EXPLAIN_RESULT_PROMPT": "45b7aefb6b16af58d000edb4829ea9ef87e5d6a7acb80119d0790cb5a6bba18d",
    "EXPLAIN_GENERAL_PROMPT": "a12482b40866a0e75c6a1793267cc423fcb7d5391843c2d4386209f22458f877",
    "PATHWAY_RESOLVER_PROMPT_MIN":
        "d38442f10c4c0aba45e2933ad53b7717511a49d154fa109b9c7ac2b6c38adb4c",
    "EXTRA_CONTEXT_FOR_TARGET_GENES":
        "9456abb48f89c2aa18a823c87c2e6f2c9166df7870ecd424d7c986fe10e5f355",
    "PREV_TX_SELECTION_PROMPT": "a21efd2b74ea039a1c33d29a8437436bcf693f7c8b45f62d0d486f69cf7c29bf",
    "PATCH_PROMPT": "8332e21f2f4e15fe36a1813954f685336e84b6684e323be49adbf1e0ec0a9f6e",
}
SCHEMA_HASHES = {
    "ROUTER_SCHEMA": "47d6f835855ea6ec95544b46053eb6763fe904ec2eec5dde688dd5d454178e09",
    "PATHWAY_RESOLVER_SCHEMA_MIN":
        "7c459e2c7442090dbb0bd0876733920145fb8ec1557e4427817d5412740c3a1b",
    "PREV_TX_SELECTION_SCHEMA_DICT":
        "0f5678960bf8a1c2cadb08579e55f6865dbf2cd1f1c25bfff6ed57d93cefd09b",
    "PATCH_SCHEMA": "e82ec1286489009b22a6a20b37f2ecf0bfe22c4876c81da3ea1a7afa226884d2",
}


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.mark.parametrize("name", list(TEXT_HASHES))
def test_prompt_text_is_exact(name):
    text = getattr(agentcore, name)
    assert type(text) is str and sha(text) == TEXT_HASHES[name]


@pytest.mark.parametrize("name", list(SCHEMA_HASHES))
def test_schema_is_exact(name):
    schema = getattr(agentcore, name)
    assert type(schema) is dict
    assert sha(json.dumps(schema, ensure_ascii=False)) == SCHEMA_HASHES[name]


def test_text_framing():
    for name in TEXT_HASHES.keys() - {"PATHWAY_RESOLVER_PROMPT_MIN"}:
        text = getattr(agentcore, name)
        assert text[0] == "\n" and text[1] != "\n" and text[-1] == "\n" and text[-2] != "\n", name
    resolver = agentcore.PATHWAY_RESOLVER_PROMPT_MIN
    assert resolver.startswith("You are a strict Pathway Name Resolver.")
    assert resolver.endswith("{candidate_pathways_json}")
    # Korean text and the trailing spaces of the keyword table are part of the text.
    assert "go → GO, go, gene ontology, GSA, gsa \n" in agentcore.ROUTER_PROMPT
    assert "population → cell proportion, composition, 세포비율, 세포구성  \n" in agentcore.ROUTER_PROMPT


@pytest.mark.parametrize("name, fields", [
    ("FUNC_ARGS_FETCH_PROMPT", {"function_definition"}),
    ("PATHWAY_RESOLVER_PROMPT_MIN", {"user_phrase", "candidate_pathways_json"}),
    ("EXTRA_CONTEXT_FOR_TARGET_GENES", {"pathway_phrase", "selected_pathway", "selected_genes"}),
    ("EXPLAIN_RESULT_PROMPT", {"data_context", "user_query", "target_tool", "ai_args"}),
    ("EXPLAIN_GENERAL_PROMPT", {"data_context", "user_query"}),
    ("PREV_TX_SELECTION_PROMPT", {"schema_text"}),
    ("PATCH_PROMPT", set()),
])
def test_placeholders(name, fields):
    parsed = {field for _, field, _, _ in string.Formatter().parse(getattr(agentcore, name)) if field}
    assert parsed == fields


def test_filling_keeps_inserted_braces():
    description = "def plot_x(adata, *, cfg: Dict[str, Any] = {}):\n    '''{not a slot}'''"
    filled = agentcore.FUNC_ARGS_FETCH_PROMPT.format(function_definition=description)
    assert "[FUNCTIONAL SPECIFICATION]\n" + description + "\n\n[GLOBAL RULES" in filled


def test_selector_prompt_carries_the_whole_schema():
    schema_text = agentcore.schema_dict_to_prompt_text(agentcore.PREV_TX_SELECTION_SCHEMA_DICT)
    assert json.loads(schema_text) == agentcore.PREV_TX_SELECTION_SCHEMA_DICT
    prompt = agentcore.PREV_TX_SELECTION_PROMPT.format(schema_text=schema_text)
    assert prompt.endswith("JSON Schema:\n" + schema_text + "\n")


def test_schema_numbers_keep_their_type():
    router = agentcore.ROUTER_SCHEMA["properties"]
    assert [type(router["confidence"][k]) for k in ("minimum", "maximum")] == [int, int]
    assert list(router["target_celltype"]) == ["type", "default", "description"]
    assert router["user_warning"] == {"type": "string", "default": None}
    for schema in (agentcore.PATHWAY_RESOLVER_SCHEMA_MIN, agentcore.PREV_TX_SELECTION_SCHEMA_DICT):
        bounds = schema["properties"]["confidence"]
        assert (bounds["minimum"], bounds["maximum"]) == (0, 1) and type(bounds["maximum"]) is int


# ----------------------------------------------------------------- answers under the schemas

def settle(answer, schema):
    """What the schema-enforced call does to a parsed answer before accepting it."""
    filled = _ensure_required_defaults(_drop_nones_keep_required(answer, schema), schema)
    jsonschema.validate(instance=filled, schema=schema)
    return filled


FLAGS = {"info": False, "plot": True, "table_summary": False, "explain_data": False,
         "explain_general": False, "specific_pathway": False, "reportgen": False,
         "recurrent_query": False}
ROUTER_OK = {"kind": "plan", "flags": FLAGS, "selected_tool": "plot_umap", "confidence": 7,
             "target_analysis": "umap", "target_celltype": "none", "query_item": "none",
             "plot_type": "umap", "plot_type_to_draw": "umap", "reference_plot_type": "none",
             "questions": []}


def changed(base, **changes):
    answer = json.loads(json.dumps(base))
    for key, value in changes.items():
        if value is ...:
            answer.pop(key)
        else:
            answer[key] = value
    return answer


@pytest.mark.parametrize("answer, valid", [
    pytest.param(ROUTER_OK, True, id="complete"),
    pytest.param(changed(ROUTER_OK, flags={k: v for k, v in FLAGS.items()}), True,
                 id="optional-flags-omitted"),
    pytest.param(changed(ROUTER_OK, flags=changed(FLAGS, reportgen=...)), False,
                 id="required-flag-missing"),
    pytest.param(changed(ROUTER_OK, questions=..., confidence=..., target_celltype=...), True,
                 id="completed-keys"),
    pytest.param(changed(ROUTER_OK, selected_tool=...), False, id="missing-enum-key"),
    pytest.param(changed(ROUTER_OK, flags=...), False, id="missing-flags"),
    pytest.param(changed(ROUTER_OK, confidence=10.5), False, id="confidence-fraction"),
    pytest.param(changed(ROUTER_OK, confidence=-1), False, id="confidence-negative"),
    pytest.param(changed(ROUTER_OK, target_analysis="marker_expression"), False,
                 id="analysis-outside-enum"),
    pytest.param(changed(ROUTER_OK, plot_type_to_draw="heatmap"), False, id="plot-type-outside"),
    pytest.param(changed(ROUTER_OK, pathway_phrase=None, user_warning=None), True,
                 id="optional-nulls-dropped"),
    pytest.param(changed(ROUTER_OK, target_celltype=None), False, id="required-null"),
    pytest.param(changed(ROUTER_OK, surplus="ok"), True, id="extra-key"),
])
def test_router_answers(answer, valid):
    if valid:
        settled = settle(answer, agentcore.ROUTER_SCHEMA)
        # Nulls of optional fields are gone; schema "default"s are never filled in.
        assert "pathway_phrase" not in settled and "user_warning" not in settled
        assert "tree_target" not in settled
    else:
        with pytest.raises(jsonschema.ValidationError):
            settle(answer, agentcore.ROUTER_SCHEMA)


def test_router_completion_values():
    settled = settle(changed(ROUTER_OK, questions=..., confidence=..., target_celltype=...),
                     agentcore.ROUTER_SCHEMA)
    assert list(settled)[-3:] == ["target_celltype", "confidence", "questions"]
    assert (settled["target_celltype"], settled["confidence"], settled["questions"]) == ("", 0, [])


def test_router_plot_type_lists_differ_only_in_order():
    props = agentcore.ROUTER_SCHEMA["properties"]
    a, b = props["plot_type"]["enum"], props["plot_type_to_draw"]["enum"]
    assert sorted(a) == sorted(b) and len(a) == 16
    assert a.index("table") < a.index("sankey") and b.index("sankey") < b.index("table")


RESOLVER_OK = {"kind": "pathway_resolver", "query_raw": "ifn", "selected_pathway": "NOT LISTED",
               "confidence": 1, "needs_clarification": False, "clarifying_question": ""}


@pytest.mark.parametrize("answer, valid", [
    pytest.param(RESOLVER_OK, True, id="name-not-constrained"),
    pytest.param(changed(RESOLVER_OK, confidence=0), True, id="confidence-zero"),
    pytest.param(changed(RESOLVER_OK, confidence=1.5), False, id="confidence-high"),
    pytest.param(changed(RESOLVER_OK, confidence=-0.1), False, id="confidence-low"),
    pytest.param(changed(RESOLVER_OK, clarifying_question=..., query_raw=...), True,
                 id="completed-texts"),
    pytest.param(changed(RESOLVER_OK, kind=...), False, id="missing-kind"),
    pytest.param(changed(RESOLVER_OK, extra=1), True, id="extra-key"),
])
def test_resolver_answers(answer, valid):
    if valid:
        settle(answer, agentcore.PATHWAY_RESOLVER_SCHEMA_MIN)
    else:
        with pytest.raises(jsonschema.ValidationError):
            settle(answer, agentcore.PATHWAY_RESOLVER_SCHEMA_MIN)


REQUEST = dict.fromkeys(["rerun_with_changes", "render_plot", "render_table", "render_code",
                         "render_args", "explain", "explain_more_detail", "save"], False)
SELECTOR_OK = {"user_request": REQUEST, "selected_tx_id": "0", "confidence": 0.8,
               "need_new_compute": False, "user_warning": ""}


@pytest.mark.parametrize("answer, valid", [
    pytest.param(SELECTOR_OK, True, id="complete"),
    pytest.param(changed(SELECTOR_OK, selected_tx_id=0), False, id="integer-id"),
    pytest.param(changed(SELECTOR_OK, selected_tx_id=None), True, id="null-id-stays"),
    pytest.param(changed(SELECTOR_OK, user_warning=None), True, id="null-warning-dropped"),
    pytest.param(changed(SELECTOR_OK, confidence=..., need_new_compute=..., selected_tx_id=...),
                 True, id="completed-keys"),
    pytest.param(changed(SELECTOR_OK, user_request=...), False, id="missing-request"),
    pytest.param(changed(SELECTOR_OK, surplus=1), False, id="extra-top-key"),
    pytest.param(changed(SELECTOR_OK, user_request=dict(REQUEST, more=True)), False,
                 id="extra-request-key"),
    pytest.param(changed(SELECTOR_OK, confidence=1.2), False, id="confidence-high"),
])
def test_selector_answers(answer, valid):
    schema = agentcore.PREV_TX_SELECTION_SCHEMA_DICT
    if valid:
        settled = settle(answer, schema)
        assert "selected_tx_id" in settled
        assert ("user_warning" in settled) == (answer.get("user_warning") is not None)
    else:
        with pytest.raises(jsonschema.ValidationError):
            settle(answer, schema)


def test_selector_completion_values():
    settled = settle({"user_request": REQUEST}, agentcore.PREV_TX_SELECTION_SCHEMA_DICT)
    assert settled["confidence"] == 0.0 and type(settled["confidence"]) is float
    assert settled["need_new_compute"] is False and settled["selected_tx_id"] is None


PATCH_OK = {"needs_rerun": True,
            "gene_patch": {"add": ["CD3E"], "remove": [], "replace_all": None},
            "pathway_request": {"requested": False, "pathway_phrase": None,
                                "replace_existing_target_genes": False},
            "param_patch": {"set": {"anything": {"goes": 1}}, "unset": []},
            "notes": ""}


@pytest.mark.parametrize("answer, valid", [
    pytest.param(PATCH_OK, True, id="nulls-that-are-required-stay"),
    pytest.param(changed(PATCH_OK, notes=..., needs_rerun=...), True, id="completed-keys"),
    pytest.param(changed(PATCH_OK, gene_patch=...), False, id="missing-gene-patch"),
    pytest.param(changed(PATCH_OK, param_patch={"set": {}}), False, id="nested-not-completed"),
    pytest.param(changed(PATCH_OK, extra=1), False, id="extra-top-key"),
    pytest.param(changed(PATCH_OK, pathway_request=dict(PATCH_OK["pathway_request"], x=1)),
                 False, id="extra-nested-key"),
])
def test_patch_answers(answer, valid):
    if valid:
        settled = settle(answer, agentcore.PATCH_SCHEMA)
        assert settled["gene_patch"]["replace_all"] is None
        assert settled["pathway_request"]["pathway_phrase"] is None
    else:
        with pytest.raises(jsonschema.ValidationError):
            settle(answer, agentcore.PATCH_SCHEMA)
