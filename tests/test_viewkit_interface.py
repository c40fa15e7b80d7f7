"""The display half of viewkit as callers see it: signatures, and the library names
bound at module level that the display functions look up when they run."""

from __future__ import annotations

import base64
import binascii
import dataclasses
import html
import inspect
import io
import json
import uuid

import IPython.display
import pandas as pd
import pytest
from PIL import Image

from tulvek import viewkit as vk

P, K = inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY


@pytest.mark.parametrize(("name", "params"), [
    ("_normalize_b64", [("s", P, None)]),
    ("_decode_b64_any", [("s", P, None)]),
    ("_iter_b64", [("imgs_b64", P, None)]),
    ("_detect_base64_type", [("b64", P, None)]),
    ("display_base64_auto", [("imgs", P, None), ("use_html_img", P, True), ("iframe_size", P, (900, 500))]),
    ("display_img_base64", [("imgs", P, None), ("use_html", P, True)]),
    ("display_img_base64_with_copy_button", [("img_b64", P, None), ("width", P, None)]),
    ("show_user_warning_big", [("msg", P, None), ("use_html", K, True)]),
    ("auto_ncols_from_imgs", [("imgs_b64", P, None), ("width_thresh", P, 1200), ("mid_thresh", P, 800),
                              ("small_thresh", P, 500), ("max_ncols", P, 4), ("verbose", P, False)]),
    ("merge_base64_pngs_grid_nostretch", [("imgs_b64", P, None), ("ncols", P, 2), ("pad", P, 12),
                                          ("bg", P, (255, 255, 255)), ("verbose", P, False)]),
    ("merge_base64_pngs_flow_nostretch_no_clip", [("imgs_b64", P, None), ("max_width", P, 1400), ("pad", P, 10),
                                                  ("bg", P, (255, 255, 255)), ("verbose", P, False)]),
    ("display_analysis_parameters", [("tool_name", P, None), ("full_args", P, None), ("title", K, None),
                                     ("max_value_len", K, 160), ("show", K, True)]),
    ("_flatten_args", [("args", P, None), ("category_root", K, "General"), ("sep", K, ".")]),
    ("_val_to_str", [("v", P, None), ("maxlen", P, 140)]),
    ("render_brenx_info", [("input_data", P, None), ("lang", P, "ko")]),
    ("render_brenx_info_260128", [("json_input", P, None), ("lang", P, "ko")]),
    ("render_brenx_explanation", [("ai_text", P, None)]),
    ("render_gemini_questions", [("text_data", P, None)]),
])
def test_signatures(name, params):
    signature = inspect.signature(getattr(vk, name))
    got = [(p.name, p.kind, None if p.default is inspect.Parameter.empty else p.default)
           for p in signature.parameters.values()]
    assert got == params


def test_library_names_bound_at_module_level():
    assert vk.base64 is base64 and vk.binascii is binascii and vk._html is html
    assert vk.uuid is uuid and vk.io is io and vk.json is json and vk.pd is pd
    assert vk.PILImage is Image
    assert vk.is_dataclass is dataclasses.is_dataclass and vk.asdict is dataclasses.asdict
    assert vk.fields is dataclasses.fields
    for name in ("display", "HTML", "Image", "Markdown"):
        assert getattr(vk, name) is getattr(IPython.display, name)


def test_composition_reads_pillow_through_the_module(monkeypatch):
    opened = []
    real_open = Image.open

    class Recorder:
        def __getattr__(self, attr):
            return getattr(Image, attr)

        @staticmethod
        def open(stream):
            opened.append(stream)
            return real_open(stream)

    monkeypatch.setattr(vk, "PILImage", Recorder())
    buffer = io.BytesIO()
    Image.new("RGB", (3, 2)).save(buffer, format="PNG")
    payload = base64.b64encode(buffer.getvalue()).decode()
    vk.merge_base64_pngs_grid_nostretch([payload, payload])
    assert len(opened) == 2
