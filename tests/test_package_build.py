"""The package's build: module load order, exported symbols, the lazy top level."""

from __future__ import annotations

import pathlib
import shutil
import subprocess

import pytest

from support.subprocess_python import run_python

MODULES = ["agentcore", "plotkit", "viewkit", "datakit", "txlog", "deg", "intake", "pl"]


def test_import_tulvek_loads_no_extension_module():
    out = run_python("""
        import sys, tulvek
        print(sorted(m for m in sys.modules if m.startswith('tulvek')))
    """).stdout
    assert out.strip() == "['tulvek']"


def test_agent_module_loads_siblings_in_startup_order():
    # A meta-path finder that only records which modules start loading, in order.
    out = run_python("""
        import sys
        started = []
        class Recorder:
            def find_spec(self, name, path=None, target=None):
                if name.startswith('tulvek.') and name not in started:
                    started.append(name)
        sys.meta_path.insert(0, Recorder())
        import tulvek.agentcore
        print(' '.join(m.split('.')[1] for m in started))
    """).stdout.split()
    assert out[:3] == ["agentcore", "datakit", "plotkit"]
    assert out[3] == "pl"  # the tool module imports pl before anything else
    assert set(out[3:7]) == {"pl", "intake", "deg", "viewkit"}
    assert out.index("intake") < out.index("viewkit")
    assert out[7:] == ["txlog"]


@pytest.mark.parametrize("module", MODULES)
def test_each_module_exports_only_its_initialiser(module):
    import importlib

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("binutils' nm is not installed")
    path = pathlib.Path(importlib.import_module(f"tulvek.{module}").__file__)
    listing = subprocess.run([nm, "-D", "--defined-only", str(path)], capture_output=True,
                             text=True, check=True).stdout
    exported = sorted(line.split()[-1] for line in listing.splitlines()
                      if line.split()[1:2] and line.split()[1] in {"T", "D", "B", "R", "V", "W"})
    assert exported == [f"PyInit_{module}"]


@pytest.mark.parametrize("module", MODULES)
def test_each_module_imports_on_its_own(module):
    run_python(f"import tulvek.{module}")
