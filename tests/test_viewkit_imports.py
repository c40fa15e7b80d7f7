"""Module-level names that viewkit binds when it loads, for its display functions."""

from __future__ import annotations

import base64
import binascii
import dataclasses
import html
import io
import json
import uuid

import IPython.display
import pandas as pd
import PIL.Image
import pytest

from tulvek import viewkit


@pytest.mark.parametrize(
    "name, expected",
    [
        ("base64", base64), ("binascii", binascii), ("_html", html), ("uuid", uuid), ("io", io),
        ("json", json), ("pd", pd), ("PILImage", PIL.Image),
        ("is_dataclass", dataclasses.is_dataclass), ("asdict", dataclasses.asdict),
        ("fields", dataclasses.fields),
        ("display", IPython.display.display), ("HTML", IPython.display.HTML),
        ("Image", IPython.display.Image), ("Markdown", IPython.display.Markdown),
    ],
)
def test_module_names(name, expected):
    assert getattr(viewkit, name) is expected
