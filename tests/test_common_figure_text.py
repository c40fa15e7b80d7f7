"""Figure text holding a lone surrogate, drawn by every backend and file format.

Labels come from data and model answers (`json.loads('"\\ud800"')` gives such text).
The package's figures keep them as shown text, with U+FFFD in place of the surrogate,
in the artists themselves (titles, labels, tick labels and their formatters, legends,
annotations), so a figure is drawn in any format, after `plt.close`, `pickle`,
`copy.deepcopy` or a new canvas, and through the notebook's inline backend in SVG or
PDF; matplotlib's font binding used to fail with "set_text(): incompatible function
arguments" everywhere but in the PNG of an Agg canvas.
"""

from __future__ import annotations

import copy
import io
import json
import pickle
import shutil

import pandas as pd
import pytest

import tulvek.deg as deg
import tulvek.pl as pl
from support.forked_python import run_forked

LONE = json.loads('"G\\ud800"')
SHOWN = "G\ufffd"


def volcano():
    """The volcano plot of a table whose second gene is named with a lone surrogate."""
    import matplotlib.pyplot as plt

    deg.plot_volcano(pd.DataFrame({"logFC": [2.0, -3.0], "pval_adj": [1e-5, 1e-6]}, index=["G1", LONE]),
                     title="Volcano of " + LONE)
    return plt.gcf()


def deg_panels():
    """The multi-panel DEG plot of a group whose name holds a lone surrogate."""
    import matplotlib.pyplot as plt

    table = pd.DataFrame({"logFC": [2.0, 1.5], "pval_adj": [1e-4, 1e-3]}, index=[LONE, "CD8A"])
    deg.plot_deg({"T " + LONE: table}, deg_stat_dct={"T " + LONE: {"UP " + LONE: 2}})
    return plt.gcf()


def formats():
    """Every format matplotlib offers (PGF only with a TeX installation)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    offered = sorted(FigureCanvasAgg(Figure()).get_supported_filetypes())
    return [f for f in offered if f != "pgf" or shutil.which("lualatex") or shutil.which("pdflatex")]


def reloaded(fig):
    return pickle.loads(pickle.dumps(fig))


def new_canvas(fig):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    fig.set_canvas(FigureCanvasAgg(fig))
    return reloaded(fig)  # a figure given a new canvas still pickles


def closed(fig):
    import matplotlib.pyplot as plt

    plt.close(fig)
    return fig


def all_text(fig):
    return [t.get_text() for t in fig.findobj(lambda artist: hasattr(artist, "get_text")
                                              and hasattr(artist, "get_fontsize"))]


def escaped(texts):
    # A failure report holding a lone surrogate cannot reach pytest's main process.
    return [ascii(t) for t in texts]


@pytest.mark.parametrize("make", [volcano, deg_panels], ids=["volcano", "deg-panels"])
@pytest.mark.parametrize("after", [
    pytest.param(lambda fig: fig, id="as-drawn"),
    pytest.param(closed, id="closed"),
    pytest.param(reloaded, id="pickled"),
    pytest.param(copy.deepcopy, id="deep-copied"),
    pytest.param(new_canvas, id="new-canvas"),
])
def test_a_package_figure_saves_in_every_format(make, after):
    fig = after(make())
    text = all_text(fig)
    assert any(SHOWN in t for t in text) and escaped(t for t in text if LONE in t) == []
    for fmt in formats():
        buffer = io.BytesIO()
        fig.savefig(buffer, format=fmt)
        assert buffer.getbuffer().nbytes > 100, fmt


def test_a_figure_left_open_by_a_failed_call_is_drawn():
    # A notebook draws the figures left in pyplot at the end of the cell.
    import matplotlib.pyplot as plt

    table = pd.DataFrame({"logFC": [2.0, 1.5], "pval_adj": [1e-4, 1e-3]}, index=[LONE, "CD8A"])
    with pytest.raises(ValueError, match="Size is invalid"):
        deg.plot_deg({"T " + LONE: table}, title_fs="huge")
    for fmt in ("svg", "pdf", "png"):
        plt.gcf().savefig(io.BytesIO(), format=fmt)


def test_tick_labels_of_the_figure_are_shown_text():
    fig = deg_panels()
    fig.canvas.draw()
    ax = fig.axes[0]
    assert escaped([ax.get_title()]) == escaped([f"T {SHOWN} (UP {SHOWN}: 2)"])
    assert escaped(t.get_text() for t in ax.texts[:1]) == escaped([f"  {SHOWN}"])


# matplotlib's category mapping counts with an itertools counter, which it pickles.
@pytest.mark.filterwarnings("ignore:Pickle, copy, and deepcopy support will be removed from itertools")
def test_a_callers_figure_with_fixed_and_categorical_ticks_is_drawn():
    # The bar renderer draws on a caller's axes and saves the caller's whole figure,
    # whose other panels hold category and fixed tick labels of their own.
    from matplotlib.figure import Figure
    from matplotlib.ticker import FixedFormatter, FixedLocator

    from support.images import decode_png

    fig = Figure(figsize=(9, 3))
    categorical, fixed, given = fig.subplots(1, 3)
    categorical.bar([LONE, "B"], [1, 2])
    fixed.plot([0, 1], [0, 1])
    fixed.xaxis.set_major_locator(FixedLocator([0.0, 0.5, 1.0]))
    fixed.xaxis.set_major_formatter(FixedFormatter([LONE, "x", "y"]))
    gsa = pd.DataFrame({"-log(p-val)": [4.0, 3.0], "NES": [1.5, -1.2]}, index=["set " + LONE, "other"])

    images = pl.plot_gsa_bar(gsa, Ax=given)

    decode_png(next(iter(images.values())))
    fig.canvas.draw()
    assert escaped(t.get_text() for t in categorical.get_xticklabels()) == escaped([SHOWN, "B"])
    assert escaped(t.get_text() for t in fixed.get_xticklabels()) == escaped([SHOWN, "x", "y"])

    # The figure stays the caller's: a category drawn later is named, the one drawn
    # before still takes its bars, also in a copy of the figure.
    categorical.bar(["C", LONE], [3, 4])
    for drawn in (fig, reloaded(fig)):
        drawn.canvas.draw()
        ax = drawn.axes[0]
        assert escaped(t.get_text() for t in ax.get_xticklabels()) == escaped([SHOWN, "B", "C"])
        assert [round(bar.get_x() + bar.get_width() / 2) for bar in ax.patches] == [0, 1, 2, 0]
        drawn.savefig(io.BytesIO(), format="svg")


INLINE = r"""
import json
from IPython.core.interactiveshell import InteractiveShell
from IPython.utils.capture import capture_output

import matplotlib.pyplot as plt
from matplotlib_inline.backend_inline import configure_inline_support

shell = InteractiveShell.instance()  # the notebook's shell, with its inline backend
plt.switch_backend("module://matplotlib_inline.backend_inline")
configure_inline_support(shell, "inline")
shell.run_line_magic("config", "InlineBackend.figure_formats = [{fmt!r}]")
with capture_output() as captured:
    shell.run_cell('''
import json, pandas as pd, tulvek.deg as deg
lone = json.loads('"G\\\\ud800"')
deg.plot_volcano(pd.DataFrame({{"logFC": [2.0, -3.0], "pval_adj": [1e-5, 1e-6]}}, index=["G1", lone]))
''')
print("SHOWN", json.dumps({{"mimes": [sorted(output.data) for output in captured.outputs],
                           "text": captured.stdout + captured.stderr}}))
"""


@pytest.mark.parametrize("fmt, mime", [("svg", "image/svg+xml"), ("pdf", "application/pdf")])
def test_the_inline_backend_shows_the_figure_in_vector_formats(fmt, mime):
    done = run_forked(INLINE.format(fmt=fmt))
    shown = json.loads(done.stdout.rsplit("SHOWN ", 1)[1])
    assert "Traceback" not in shown["text"] and "incompatible function arguments" not in shown["text"]
    assert any(mime in mimes for mimes in shown["mimes"]), shown
