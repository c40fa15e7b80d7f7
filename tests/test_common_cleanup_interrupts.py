"""A Ctrl-C that lands while a tool restores state (figure, rc settings, warning
filters, numpy error state, open archives) reaches the caller; it is never dropped
so that the tool returns as if nothing happened."""

from __future__ import annotations

import contextlib
import sys
import warnings

import matplotlib
import numpy as np
import pandas as pd
import pytest

import tulvek.datakit as datakit
import tulvek.deg as deg
import tulvek.intake as intake
import tulvek.pl as pl
import tulvek.plotkit as plotkit


class _LeaveWithInterrupt:
    """A context manager that restores its state like the real one, then raises."""

    def __init__(self, inner, state):
        self.inner, self.state = inner, state

    def __enter__(self):
        return self.inner.__enter__()

    def __exit__(self, *exc):
        self.inner.__exit__(*exc)
        self.state["raised"] += 1
        raise KeyboardInterrupt


def interrupt_first_compiled_scope(monkeypatch, owner, name):
    """Replaces the context-manager factory `owner.name`: the first context that the
    compiled code opens itself (its nearest Python frame is this test, not a library)
    raises KeyboardInterrupt when it is left. Returns the count of raises."""
    real = getattr(owner, name)
    state = {"armed": True, "raised": 0}

    def factory(*args, **kwargs):
        inner = real(*args, **kwargs)
        if state["armed"] and sys._getframe(1).f_code.co_filename == __file__:
            state["armed"] = False
            return _LeaveWithInterrupt(inner, state)
        return inner

    monkeypatch.setattr(owner, name, factory)
    return state


def box_table():
    table = pd.DataFrame({"T cell": [0.9, 1.0, 1.1, 0.2, 0.3, 0.25], "B cell": [0.1, 0.5, 0.2, 0.3, 0.1, 0.4]},
                         index=list("abcdef"))
    return table, pd.Series(["Normal"] * 3 + ["Tumor"] * 3, index=table.index)


def per_sample_items():
    table = pd.DataFrame({"x": [1.0, 1.1, 0.9, 3.0, 3.1, 2.9], "y": [1.0, 1.0, 1.0, 1.0, 1.0, 1.0]},
                         index=list("abcdef"))
    return table, dict(zip(table.index, "AAABBB"))


@pytest.mark.parametrize("owner, factory, call", [
    pytest.param(matplotlib, "rc_context", lambda adata: pl.plot_pct_box(*box_table()), id="pl-figure"),
    pytest.param(warnings, "catch_warnings", lambda adata: pl.plot_pct_box(*box_table()), id="pl-quiet-warnings"),
    pytest.param(np, "errstate", lambda adata: deg.get_gene_expression_mean(adata, ["CD3D"], nz_pct=False),
                 id="deg-quiet-numpy"),
    pytest.param(np, "errstate", lambda adata: datakit.cci_get_diff_interactions(*per_sample_items()),
                 id="datakit-quiet-numerics"),
    pytest.param(warnings, "catch_warnings",
                 lambda adata: plotkit.plot_box_for_gene_expression_with_signif_difference(
                     adata, target_genes=["CD3D"], show=False),
                 id="plotkit-quiet-warnings"),
])
def test_interrupt_while_leaving_a_scope_reaches_the_caller(monkeypatch, adata, owner, factory, call):
    raised = interrupt_first_compiled_scope(monkeypatch, owner, factory)
    filters_before, rc_before, errors_before = list(warnings.filters), dict(matplotlib.rcParams), np.geterr()
    with pytest.raises(KeyboardInterrupt):
        call(adata)
    assert raised["raised"] == 1
    # The state itself was restored before the interrupt.
    assert list(warnings.filters) == filters_before and dict(matplotlib.rcParams) == rc_before
    assert np.geterr() == errors_before


def test_interrupt_while_closing_a_failed_archive_reaches_the_caller(workdir, monkeypatch):
    # The archive is damaged, so extraction fails; closing it is then interrupted.
    class InterruptedStack(contextlib.ExitStack):
        def close(self):
            super().close()
            raise KeyboardInterrupt

    (workdir / "in.gz").write_bytes(b"not gzip")
    monkeypatch.setattr(contextlib, "ExitStack", InterruptedStack)
    with pytest.raises(KeyboardInterrupt):
        intake.decompress_gz("in.gz", "out.bin")
