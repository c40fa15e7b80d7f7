"""Schema rendering for prompts, answer-language detection and lenient int coercion."""

from __future__ import annotations

import decimal
import json

import pytest

from tulvek.agentcore import _detect_output_language, _safe_int, schema_dict_to_prompt_text


# ----------------------------------------------------------------- schema rendering

SMALL = {"type": "object", "required": ["a"],
         "properties": {"a": {"type": "string"}, "b": {"type": ["string", "null"]},
                        "c": True, "d": {"description": "없음"}}}
SMALL_OUTLINE = "\n".join([
    "{",
    '  "type": "object",',
    "  \"required\": ['a'],",
    '  "properties": {',
    '    "a": {"type": string},',
    "    \"b\": {\"type\": ['string', 'null']},",
    '    "c": {"type": any},',
    '    "d": {"type": any},',
    "  }",
    "}",
])


def test_short_schema_is_indented_json():
    text = schema_dict_to_prompt_text(SMALL)
    assert text == json.dumps(SMALL, indent=2, ensure_ascii=False) and "없음" in text


def test_length_limit_is_inclusive():
    size = len(json.dumps(SMALL, indent=2, ensure_ascii=False))
    assert schema_dict_to_prompt_text(SMALL, max_len=size) == json.dumps(SMALL, indent=2,
                                                                         ensure_ascii=False)
    assert schema_dict_to_prompt_text(SMALL, max_len=size - 1) == SMALL_OUTLINE
    # Korean letters count one character each (33 characters, 53 bytes).
    korean = {"description": "가" * 10}
    assert schema_dict_to_prompt_text(korean, max_len=33) == '{\n  "description": "' + "가" * 10 + '"\n}'
    assert schema_dict_to_prompt_text(korean, max_len=32).startswith('{\n  "type": "object"')


@pytest.mark.parametrize("max_len", [0, -5, 3.9])
def test_tiny_limits_give_the_outline(max_len):
    assert schema_dict_to_prompt_text(SMALL, max_len=max_len) == SMALL_OUTLINE


@pytest.mark.parametrize("schema, expected", [
    pytest.param({"required": [], "properties": {"x": {"type": "integer"}}, "f": {1, 2}},
                 '{\n  "type": "object",\n  "properties": {\n    "x": {"type": integer},\n  }\n}',
                 id="unserialisable-no-required-line"),
    pytest.param({"properties": ["not", "a", "dict"], "f": object()},
                 '{\n  "type": "object",\n  "properties": {\n  }\n}', id="properties-not-dict"),
])
def test_outline_when_json_fails(schema, expected):
    assert schema_dict_to_prompt_text(schema) == expected


@pytest.mark.parametrize("count, more", [(30, None), (31, "(+1 more)"), (45, "(+15 more)")])
def test_outline_lists_thirty_properties(count, more):
    schema = {"properties": {f"p{i:02d}": {"type": "number"} for i in range(count)}}
    lines = schema_dict_to_prompt_text(schema, max_len=10).split("\n")
    property_lines = [line for line in lines if line.startswith('    "p')]
    assert len(property_lines) == 30 and property_lines[-1] == '    "p29": {"type": number},'
    if more is None:
        assert lines[-2:] == ["  }", "}"] and len(lines) == 35
    else:
        assert lines[-3] == f'    "...": "{more}"'


def test_rendering_errors_outside_serialisation_reach_the_caller():
    with pytest.raises(AttributeError):
        schema_dict_to_prompt_text(["x"] * 50, max_len=5)
    with pytest.raises(TypeError, match=r"Argument 'max_len' has incorrect type \(expected int"):
        schema_dict_to_prompt_text(SMALL, max_len="10")
    with pytest.raises(TypeError, match="positional"):
        schema_dict_to_prompt_text(SMALL, 10)


# ----------------------------------------------------------------- answer language

@pytest.mark.parametrize("question, language", [
    pytest.param("Please answer in ENGLISH", "en", id="english-any-case"),
    pytest.param("이 결과를 영어로 설명해줘", "en", id="korean-asking-english"),
    pytest.param("Explain in English or Korean", "en", id="both-named"),
    pytest.param("Is kimchi a Korean food?", "ko", id="korean-word"),
    pytest.param("한글로 써줘 please", "ko", id="hangul-word"),
    pytest.param("T 세포 비율을 보여줘", "ko", id="hangul-syllables"),
    pytest.param("Show the UMAP", "en", id="plain-english"),
    pytest.param("", "en", id="empty"),
    pytest.param("ㅋㅋ ㅎㅎ", "en", id="jamo-only"),
])
def test_detect_output_language(question, language):
    assert _detect_output_language(question) == language


@pytest.mark.parametrize("value", [None, b"english", 3])
def test_detect_output_language_needs_text(value):
    with pytest.raises(TypeError, match=r"Argument 'user_query' has incorrect type \(expected str"):
        _detect_output_language(value)


def test_detect_output_language_refuses_text_subclasses():
    class Query(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Query"):
        _detect_output_language(Query("hello"))


# ----------------------------------------------------------------- lenient int

class Indexable:
    def __index__(self):
        return 11


@pytest.mark.parametrize("value, expected", [
    pytest.param("3", 3, id="text"),
    pytest.param(" 7 \n", 7, id="text-blanks"),
    pytest.param("-4", -4, id="signed"),
    pytest.param("2.5", None, id="decimal-text"),
    pytest.param(2.9, 2, id="float-truncated"),
    pytest.param(-2.9, -2, id="toward-zero"),
    pytest.param("abc", None, id="letters"),
    pytest.param(None, None, id="none"),
    pytest.param(float("nan"), None, id="nan"),
    pytest.param(float("inf"), None, id="infinity"),
    pytest.param(True, 1, id="bool"),
    pytest.param(decimal.Decimal("8.7"), 8, id="decimal"),
    pytest.param(Indexable(), 11, id="index-protocol"),
    pytest.param([1], None, id="list"),
])
def test_safe_int(value, expected):
    result = _safe_int(value)
    assert result == expected and (expected is None or type(result) is int)


def test_safe_int_returns_ints_themselves():
    big = 10**30
    assert _safe_int(big) is big and _safe_int(x=5) == 5


def test_safe_int_lets_interrupts_through():
    class Stubborn:
        def __int__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _safe_int(Stubborn())
