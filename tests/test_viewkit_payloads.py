"""Reading base64 payloads: cleaning, lenient decoding, flattening and kind detection,
checked against Python's own base64 module."""

from __future__ import annotations

import base64
import binascii

import numpy as np
import pytest

from support.payloads import noise_image, png_b64, to_b64
from tulvek import viewkit as vk


@pytest.mark.parametrize(("text", "normalized"), [
    pytest.param("data:image/png;base64,QUJD\nRA", "QUJDRA==", id="data-url-and-line-break"),
    pytest.param("data:QUJD", "data:QUJD===", id="data-without-comma-stays-whole"),
    pytest.param("", "", id="empty"),
    pytest.param("data:,", "", id="empty-data-url"),
    pytest.param("  QU JD\tRA\u3000 ", "QUJDRA==", id="unicode-whitespace-removed"),
    pytest.param("QUJDR", "QUJDR===", id="remainder-one-gets-three"),
    pytest.param("QUJ", "QUJ=", id="remainder-three-gets-one"),
    pytest.param("Q!*D", "Q!*D", id="foreign-characters-count-and-stay"),
    pytest.param("DATA:QUJD", "DATA:QUJD===", id="prefix-is-case-sensitive"),
])
def test_normalize(text, normalized):
    assert vk._normalize_b64(text) == normalized


@pytest.mark.parametrize(("text", "expected"), [
    pytest.param("data:image/png;base64,QUJD\nRA", b"ABCD", id="data-url"),
    pytest.param("data:QUJD", bytes.fromhex("75AB5A414243"), id="letters-of-data-decode-too"),
    pytest.param("", b"", id="empty"),
    pytest.param("data:,", b"", id="empty-data-url"),
    pytest.param("ab-d", bytes.fromhex("69BF9D"), id="url-safe-pass"),
    pytest.param("-_-_", b"", id="standard-pass-skips-and-wins"),
    pytest.param("QUJD\n\nRA", b"ABCD", id="unpadded-with-breaks"),
])
def test_decode_any(text, expected):
    assert vk._decode_b64_any(text) == expected


def _standard_then_url_safe(text):
    try:
        return base64.b64decode(text)
    except binascii.Error:
        return base64.urlsafe_b64decode(text)


def test_decode_matches_the_standard_library_on_real_payloads():
    image = png_b64(23, 17, seed=4)
    raw = base64.b64decode(image)
    wrapped = "\n".join(image[i:i + 76] for i in range(0, len(image), 76))
    assert vk._decode_b64_any(wrapped) == raw
    assert vk._decode_b64_any("data:image/png;base64," + image.rstrip("=")) == raw
    # URL-safe texts: the standard pass skips '-' and '_' and wins whenever the rest
    # still closes every group; otherwise the URL-safe pass gives the original bytes.
    rescued = 0
    for seed in range(40):
        data = bytes(np.random.default_rng(seed).integers(0, 256, 30 + seed, dtype=np.uint8))
        url_safe = base64.urlsafe_b64encode(data).decode()
        decoded = vk._decode_b64_any(url_safe)
        assert decoded == _standard_then_url_safe(url_safe)
        try:
            base64.b64decode(url_safe)
        except binascii.Error:
            assert decoded == data
            rescued += 1
    assert rescued > 0


@pytest.mark.parametrize(("text", "error"), [
    pytest.param("QUJDR", binascii.Error, id="one-character-over"),
    pytest.param("QUJDé", ValueError, id="non-ascii"),
])
def test_decode_errors(text, error):
    with pytest.raises(error) as caught:
        vk._decode_b64_any(text)
    if error is ValueError:
        assert not isinstance(caught.value, binascii.Error)


@pytest.mark.parametrize("function", ["_normalize_b64", "_decode_b64_any", "_detect_base64_type"])
@pytest.mark.parametrize("value", [None, b"QUJD", type("S", (str,), {})("QUJD")],
                         ids=["none", "bytes", "str-subclass"])
def test_text_parameters_take_exactly_str(function, value):
    with pytest.raises(TypeError, match="incorrect type .expected str"):
        getattr(vk, function)(value)


@pytest.mark.parametrize(("value", "items"), [
    pytest.param(("a", "b"), ["a", "b"], id="tuple"),
    pytest.param({"x": "a", "y": 5}, ["a", 5], id="dict-values"),
    pytest.param("abc", ["abc"], id="str"),
    pytest.param(["a", None], ["a", None], id="list-unchecked"),
    pytest.param(None, [], id="none"),
    pytest.param(b"abc", [], id="bytes"),
    pytest.param({"a"}, [], id="set"),
    pytest.param((x for x in "ab"), [], id="generator"),
])
def test_iter_b64(value, items):
    result = vk._iter_b64(value)
    assert result == items and type(result) is list
    if isinstance(value, list):
        assert result is not value


def _html_b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize(("payload", "kind"), [
    pytest.param(png_b64(5, 5), "png", id="png"),
    pytest.param(to_b64(noise_image(6, 4), "JPEG"), "jpeg", id="jpeg"),
    pytest.param("R0lGODlh", "gif", id="gif"),
    pytest.param("UklGRiQAAABXRUJQ", "webp", id="webp"),
    pytest.param(_html_b64("<!DOCTYPE html><html>"), "html", id="html-doctype"),
    pytest.param(_html_b64("  <DIV>x</DIV>"), "html", id="html-div-upper-case"),
    pytest.param(_html_b64("<!-- " + "x" * 200 + " --><html>"), "unknown", id="html-after-200-bytes"),
    pytest.param("data:image/png;base64," + png_b64(5, 5), "unknown", id="data-url-not-stripped"),
    pytest.param("", "unknown", id="empty"),
    pytest.param("iVBORé", "unknown", id="non-ascii"),
    pytest.param("QUJDR", "unknown", id="format-error"),
])
def test_detect(payload, kind):
    assert vk._detect_base64_type(payload) == kind


def _unpadded_png(min_chars: int, max_chars: int) -> str:
    for size in range(2, 80):
        text = png_b64(size, size).rstrip("=")
        if len(text) % 4 and min_chars < len(text) < max_chars:
            return text
    raise AssertionError("no payload of that size")


def test_detect_ignores_line_breaks_and_cuts_at_2000_characters():
    short = png_b64(4, 4)
    assert vk._detect_base64_type("\n".join(short[i:i + 60] for i in range(0, len(short), 60))) == "png"
    # Unpadded: a short payload leaves a group open; a long one is cut at 2000
    # characters, which closes every group.
    assert vk._detect_base64_type(_unpadded_png(0, 2000)) == "unknown"
    assert vk._detect_base64_type(_unpadded_png(2000, 10**6)) == "png"
