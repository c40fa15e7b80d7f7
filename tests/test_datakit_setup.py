"""Loading tulvek.datakit: required packages, optional packages and their flags."""

from __future__ import annotations

import textwrap

import pytest

from support.subprocess_python import run_python

REPORT = """
import tulvek.datakit as dk
print(repr((dk.SCANVPY, dk.STATANNOT, dk.SEABORN,
            hasattr(dk, 'sc'), hasattr(dk, 'anndata'), hasattr(dk, 'Annotator'),
            hasattr(dk, 'sns'), hasattr(dk, 'go'))))
"""

SCANPY_MSG = "WARNING: scanpy not installed."
STATANNOT_MSG = "WARNING: statannotations not installed or not available. "
SEABORN_MSG = "WARNING: seaborn not installed or not available. "
PLOTLY_MSG = "WARNING: plotly not installed."


def _load(prelude: str):
    result = run_python("import sys\n" + textwrap.dedent(prelude) + REPORT)
    *printed, flags = result.stdout.split("\n")[:-1]
    return printed, eval(flags)


@pytest.mark.slow
@pytest.mark.parametrize("prelude, printed, flags", [
    pytest.param("", [], (True, True, True, True, True, True, True, True), id="all-present"),
    # statannotations imports seaborn itself, so it is loaded first to leave only
    # the seaborn block failing.
    pytest.param("import statannotations.Annotator\nsys.modules['seaborn'] = None",
                 [SEABORN_MSG], (True, True, False, True, True, True, False, True),
                 id="no-seaborn"),
    pytest.param("sys.modules['plotly'] = None", [PLOTLY_MSG],
                 (True, True, True, True, True, True, True, False), id="no-plotly"),
    pytest.param("import scanpy\nsys.modules['anndata'] = None", [SCANPY_MSG],
                 (False, True, True, True, False, True, True, True), id="no-anndata-keeps-sc"),
    pytest.param("sys.modules['seaborn'] = None\nsys.modules['plotly'] = None",
                 [STATANNOT_MSG, SEABORN_MSG, PLOTLY_MSG],
                 (True, False, False, True, True, False, False, False), id="several-in-order"),
])
def test_optional_packages(prelude, printed, flags):
    assert _load(prelude) == (printed, flags)


@pytest.mark.slow
def test_missing_scanpy_clears_its_flag():
    printed, flags = _load("sys.modules['scanpy'] = None")
    assert printed == [SCANPY_MSG]
    assert flags[0] is False and flags[3] is False


@pytest.mark.slow
def test_broken_optional_package_fails_the_load():
    result = run_python("""
        import sys
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == 'seaborn':
                    raise RuntimeError('broken seaborn')
        import statannotations.Annotator
        sys.modules.pop('seaborn', None)
        sys.meta_path.insert(0, Broken())
        import tulvek.datakit
    """, check=False)
    assert result.returncode != 0 and "broken seaborn" in result.stderr


@pytest.mark.slow
def test_required_package_missing_fails_the_load():
    result = run_python("import sys\nsys.modules['sklearn'] = None\nimport tulvek.datakit",
                        check=False)
    assert result.returncode != 0 and "sklearn" in result.stderr


def test_bound_packages():
    import importlib_resources
    import matplotlib.patches
    import scipy.stats
    import sklearn.metrics

    import tulvek.datakit as dk

    assert dk.stats is scipy.stats
    assert dk.Rectangle is matplotlib.patches.Rectangle
    assert dk.met is sklearn.metrics
    assert dk.files is importlib_resources.files
