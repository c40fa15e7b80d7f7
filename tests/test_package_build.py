"""The package's build: module load order, exported symbols, the lazy top level."""

from __future__ import annotations

import fcntl
import pathlib
import shutil
import subprocess
import sys

import pytest

from support.subprocess_python import run_python

MODULES = ["agentcore", "plotkit", "viewkit", "datakit", "txlog", "deg", "intake", "pl"]


def test_import_tulvek_loads_no_extension_module():
    out = run_python("""
        import sys, tulvek
        print(sorted(m for m in sys.modules if m.startswith('tulvek')))
    """).stdout
    assert out.strip() == "['tulvek']"


@pytest.mark.slow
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


# A new interpreter each: the modules that load scanpy take seconds.
@pytest.mark.parametrize("module", [pytest.param(module, marks=pytest.mark.slow)
                                    if module in {"agentcore", "plotkit", "pl", "datakit", "deg"} else module
                                    for module in MODULES])
def test_each_module_imports_on_its_own(module):
    run_python(f"import tulvek.{module}")


# ----------------------------------------------------------------- rebuilds

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture
def run_sh_copy(tmp_path):
    """A copy of the project's build inputs and run.sh, with a stand-in .venv/bin/python
    that logs every call (and answers run.sh's one question about pyproject.toml)."""
    for name in ("run.sh", "CMakeLists.txt", "pyproject.toml"):
        shutil.copy2(ROOT / name, tmp_path / name)
    for name in ("cmake", "src"):
        shutil.copytree(ROOT / name, tmp_path / name,
                        ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    log = tmp_path / "calls.log"
    python = tmp_path / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\necho "$*" >> {log}\n'
                      f'if [ "$1" = "-c" ]; then exec {sys.executable} "$@"; fi\nexit 0\n')
    python.chmod(0o755)

    def run():
        log.write_text("")
        subprocess.run(["bash", str(tmp_path / "run.sh"), "test", "--version"], check=True,
                       capture_output=True, text=True, timeout=120)
        return log.read_text().splitlines()

    return tmp_path, run


def test_run_sh_installs_only_when_the_sources_change(run_sh_copy):
    root, run = run_sh_copy
    installs = lambda calls: [c for c in calls if "pip install" in c and "--no-build-isolation" in c]

    first = run()
    assert installs(first) and first[-1] == "-m pytest --version"
    # Nothing changed: straight to pytest, no pip at all.
    assert run() == ["-m pytest --version"]
    # A changed C++ file installs again (the build itself then recompiles only that file).
    source = root / "src" / "tulvek" / "deg" / "pair_test.cpp"
    source.write_text(source.read_text() + "\n// changed\n")
    assert installs(run())
    assert run() == ["-m pytest --version"]


@pytest.mark.slow
def test_run_sh_waits_while_another_build_holds_the_build_folder(run_sh_copy):
    root, _ = run_sh_copy
    log = root / "calls.log"
    (root / "build").mkdir()
    with open(root / "build" / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        waiting = subprocess.Popen(["bash", str(root / "run.sh"), "test", "--version"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Not waiting, it would call pip (the stand-in) well within this time.
        with pytest.raises(subprocess.TimeoutExpired):
            waiting.wait(timeout=3)
        assert "pip install" not in (log.read_text() if log.exists() else "")
    assert waiting.wait(timeout=120) == 0
    assert "pip install" in log.read_text()


def _object_files():
    return {path: path.stat().st_mtime_ns for path in ROOT.glob("build/*/**/*.o")}


@pytest.fixture
def build_folder_to_ourselves():
    """Holds the lock that run.sh builds under: no other build changes build/ (or the
    installed package) while the test compares them."""
    if not (ROOT / "build").is_dir():
        pytest.skip("the package was not built in this checkout's build/ folder")
    with open(ROOT / "build" / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.mark.slow
def test_reinstall_without_change_compiles_nothing(tmp_path, build_folder_to_ourselves):
    pytest.importorskip("scikit_build_core")
    if not _object_files():
        pytest.skip("the package was not built in this checkout's build/ folder")
    # Installed into a folder of its own: the interpreter running the suite keeps the
    # package it was started with.
    target = tmp_path / "site"
    install = [sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation",
               "--no-deps", "--target", str(target), str(ROOT)]
    installed_before = _installed_package_files()
    # The first install brings the build up to date with the sources, the second must
    # find nothing to compile.
    subprocess.run(install, check=True, capture_output=True, timeout=1800)
    before = _object_files()
    subprocess.run(install + ["--upgrade"], check=True, capture_output=True, timeout=600)
    assert _object_files() == before
    assert _installed_package_files() == installed_before
    # What was built is there, and loads from that folder.
    out = run_python(f"""
        import sys
        sys.path.insert(0, {str(target)!r})
        import tulvek.txlog, tulvek.pl
        print(tulvek.txlog.__file__)
        print(tulvek.pl.__file__)
    """).stdout.split()
    assert len(out) == 2 and all(pathlib.Path(path).is_relative_to(target) for path in out)


def _installed_package_files():
    """The files of the package the running interpreter imports, each with its inode
    and modification time: a reinstall writes new files."""
    import importlib.util

    origin = pathlib.Path(importlib.util.find_spec("tulvek").origin).parent
    files = {path: (path.stat().st_ino, path.stat().st_mtime_ns) for path in origin.iterdir()
             if path.is_file()}
    assert any(path.suffix == ".so" for path in files), f"no extension module in {origin}"
    return files
