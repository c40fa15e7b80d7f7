"""Label wrapping and subplot panel lookup."""

from __future__ import annotations

import numpy as np
import pytest

import tulvek.datakit as dk


@pytest.mark.parametrize("text, n_max, expected", [
    pytest.param("Aneuploid Intestinal Epithelial cell", 20, "Aneuploid Intestinal \nEpithelial cell",
                 id="break-after-intestinal"),
    pytest.param("Enterochromaffin cell", 20, "Enterochromaffin cell", id="one-over-stays"),
    pytest.param("x" * 20, 20, "x" * 20, id="exactly-n-max"),
    pytest.param("y" * 30, 20, "y" * 30, id="no-blank"),
    pytest.param("aaaa bbbb cccc", 8, "aaaa \nbbbb cccc", id="last-line-one-longer"),
    pytest.param("aa bbbbbbbbbbbb cc", 5, "aa \nbbbbbbbbbbbb \ncc", id="long-word-stays-whole"),
    pytest.param("one two three four five six seven", 9,
                 "one two \nthree \nfour five \nsix seven", id="several-breaks"),
    # the tab and the line break are ordinary characters: "ef\ngh " counts as one line
    pytest.param("ab\tcd ef\ngh ij", 6, "ab\tcd \nef\ngh \nij", id="only-u0020-breaks"),
    pytest.param("αβγ δεζ ηθι", 4, "αβγ \nδεζ \nηθι", id="code-points"),
    pytest.param("", 0, "", id="empty"),
    pytest.param("abc def", 3.5, "abc \ndef", id="float-limit"),
])
def test_split_text(text, n_max, expected):
    assert dk.split_text(text, n_max) == expected


def test_split_text_default_and_errors():
    assert dk.split_text("Aneuploid Intestinal Epithelial cell") == "Aneuploid Intestinal \nEpithelial cell"
    with pytest.raises(TypeError):
        dk.split_text(5)


@pytest.mark.parametrize("nr, nc, j, expected", [
    pytest.param(1, 3, 2, "p2", id="one-row"),
    pytest.param(2, 3, 4, "r1c1", id="grid"),
    pytest.param(3, 1, 2, "r2c0", id="one-column-as-rows"),
    pytest.param(2, 3, 0, "r0c0", id="first"),
    pytest.param(2.5, 3, 5, "r1c2", id="float-row-count"),
])
def test_get_axes(nr, nc, j, expected):
    flat = np.array(["p0", "p1", "p2"], dtype=object)
    grid = np.array([[f"r{r}c{c}" for c in range(3)] for r in range(3)], dtype=object)
    assert dk.get_axes(flat if nr <= 1 else grid, nr, nc, j) == expected


@pytest.mark.parametrize("axes, nr, nc, j, error", [
    pytest.param([[1]], 2, 0, 0, ZeroDivisionError, id="no-columns"),
    pytest.param([1, 2], 1, 2, 2, IndexError, id="panel-outside"),
    pytest.param([1, 2], 2, 1, 1, TypeError, id="not-two-dimensional"),
])
def test_get_axes_errors(axes, nr, nc, j, error):
    with pytest.raises(error):
        dk.get_axes(axes, nr, nc, j)
