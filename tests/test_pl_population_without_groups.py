"""Population bars for samples without a group: a dataset whose conditions were never
annotated is drawn, as a table without a "Group" column is, and a sample without a
condition is drawn beside the groups rather than left out.

A layout of zero groups once divided by zero in C++, which kills the interpreter
(SIGFPE), so the cases without any group value run in a child interpreter.
"""

from __future__ import annotations

import signal

import numpy as np
import pandas as pd
import pytest

import tulvek.pl as pl
from support.subprocess_python import run_python

CHILD = """
import numpy as np, pandas as pd, anndata as ad
import tulvek.pl as pl, tulvek.plotkit as pk

def table(group):
    df = pd.DataFrame({"T cell": [60.0, 25.0, 40.0], "B cell": [40.0, 75.0, 60.0]}, index=["S1", "S2", "S3"])
    if group is not None:
        df.insert(0, "Group", group)
    return df

GROUPS = {
    "nan": [np.nan] * 3,
    "none": pd.Series([None] * 3, dtype="object").to_numpy(),
    "unused-categories": pd.Categorical([None] * 3, categories=["Normal", "Tumor"]),
}
reference = pl.plot_population_grouped(table(None))
for kind, group in GROUPS.items():
    same = pl.plot_population_grouped(table(group)) == reference
    print(f"renderer {kind} -> {'ungrouped' if same else 'differs'}", flush=True)

def cells(condition):
    obs = pd.DataFrame({"sample": ["S1", "S1", "S2", "S2", "S3", "S3"],
                        "celltype_minor": ["T", "B", "T", "T", "B", "T"]},
                       index=[f"c{i}" for i in range(6)])
    if condition is not None:
        obs["condition"] = condition
    return ad.AnnData(X=np.ones((6, 2), dtype="float32"), obs=obs,
                      var=pd.DataFrame(index=["G1", "G2"]))

CONDITIONS = {
    "nan": [np.nan] * 6,
    "none": pd.Series([None] * 6, dtype="object").to_numpy(),
    "unused-categories": pd.Categorical([None] * 6, categories=["Normal", "Tumor"]),
}
reference = pk.plot_celltype_population(cells(None), show=False)["img_base64"]
for kind, condition in CONDITIONS.items():
    result = pk.plot_celltype_population(cells(condition), show=False)
    same = result.get("img_base64") == reference
    print(f"tool {kind} -> {'ungrouped' if same else result}", flush=True)
"""


@pytest.mark.slow
def test_no_group_value_draws_the_ungrouped_figure():
    result = run_python(CHILD, check=False)
    lines = result.stdout.splitlines()
    assert result.returncode >= 0, (
        f"child died by {signal.Signals(-result.returncode).name} after {lines[-1:]}\n{result.stderr[-2000:]}")
    assert result.returncode == 0, result.stderr[-3000:]
    assert lines == [f"{where} {kind} -> ungrouped" for where in ("renderer", "tool")
                     for kind in ("nan", "none", "unused-categories")]


@pytest.mark.parametrize("missing", [
    pytest.param(np.nan, id="nan"),
    pytest.param(None, id="none"),
])
def test_a_sample_without_a_group_gets_a_panel_of_its_own(missing):
    values = {"T cell": [60.0, 25.0, 40.0, 10.0], "B cell": [40.0, 75.0, 60.0, 90.0]}
    index = ["S1", "S2", "S3", "S4"]
    partial = pd.DataFrame({"Group": ["A", missing, "B", "A"], **values}, index=index)
    labelled = pd.DataFrame({"Group": ["A", "no group", "B", "A"], **values}, index=index)
    without_s2 = pd.DataFrame({"Group": ["A", "B", "A"], **{k: v[:1] + v[2:] for k, v in values.items()}},
                              index=["S1", "S3", "S4"])
    drawn = pl.plot_population_grouped(partial)
    # The sample is drawn, after the groups, in a panel named for what it lacks.
    assert drawn == pl.plot_population_grouped(labelled)
    assert drawn != pl.plot_population_grouped(without_s2)


def test_a_numeric_group_column_is_no_category():
    values = {"T cell": [60.0, 25.0], "B cell": [40.0, 75.0]}
    coded = pd.DataFrame({"Group": [1, 2], **values}, index=["S1", "S2"])
    named = pd.DataFrame({"Group": ["1", "2"], **values}, index=["S1", "S2"])
    assert pl.plot_population_grouped(coded) == pl.plot_population_grouped(named)
