"""Checks for rendered figures and for inputs that must come back unchanged."""

from __future__ import annotations

import base64
import binascii
import copy
import io
from contextlib import contextmanager

import numpy as np
import pandas as pd
import scipy.sparse as sp


def decode_png(text, *, min_side: int = 100, max_side: int = 12000):
    """Decode base64 PNG text (no data-URL prefix) and return the Pillow image."""
    from PIL import Image

    assert isinstance(text, str), f"expected base64 text, got {type(text).__name__}"
    assert not text.startswith("data:"), "base64 text must not carry a data-URL prefix"
    try:
        raw = base64.b64decode(text, validate=True)
    except binascii.Error as error:  # pragma: no cover - the assertion message is the point
        raise AssertionError(f"not valid base64: {error}") from error
    assert raw[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG image"
    image = Image.open(io.BytesIO(raw))
    image.load()
    width, height = image.size
    assert min_side <= width <= max_side and min_side <= height <= max_side, image.size
    # A figure is more than a blank canvas.
    assert len(np.unique(np.asarray(image.convert("L")))) > 2
    return image


@contextmanager
def no_plotting_leak():
    """Asserts that the block leaves no pyplot figure open and matplotlib's rc
    settings as they were, also when it raises."""
    import matplotlib
    import matplotlib.pyplot as plt

    before_figures = plt.get_fignums()
    before_rc = dict(matplotlib.rcParams)
    try:
        yield
    finally:
        assert plt.get_fignums() == before_figures
        after_rc = dict(matplotlib.rcParams)
        changed = {k for k in before_rc if before_rc[k] != after_rc.get(k)}
        assert not changed, f"rc settings changed: {sorted(changed)}"


def _copy_matrix(x):
    return x.copy() if sp.issparse(x) else np.array(x, copy=True)


def snapshot(adata):
    """Everything of a data matrix that a reader must leave as it was."""
    return {
        "X": _copy_matrix(adata.X),
        "obs": adata.obs.copy(),
        "var": adata.var.copy(),
        "obsm": {k: _copy_matrix(v) for k, v in adata.obsm.items()},
        "uns": copy.deepcopy(dict(adata.uns)),
    }


def _same(a, b) -> bool:
    if isinstance(a, pd.DataFrame) or isinstance(a, pd.Series):
        return type(a) is type(b) and a.equals(b) and list(a.index) == list(b.index)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if sp.issparse(a):
        return sp.issparse(b) and a.shape == b.shape and (a != b).nnz == 0
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    return a == b


def assert_unchanged(adata, before) -> None:
    after = snapshot(adata)
    for part in before:
        assert _same(before[part], after[part]), f"adata.{part} was changed"


def assert_same_value(before, after) -> None:
    """Deep equality of tables and nested dicts of tables (a copy taken before a call)."""
    assert _same(before, after)
