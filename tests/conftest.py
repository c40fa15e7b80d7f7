"""Shared fixtures: synthetic data matrices, the local model service, notebook capture."""

from __future__ import annotations

import os
import pathlib

os.environ.setdefault("MPLBACKEND", "Agg")
# Child interpreters that tests start import the same helpers as the tests do
# (tests/support and the demo's examples/demokit).
_HELPER_PATHS = [str(pathlib.Path(__file__).resolve().parents[1] / name) for name in ("tests", "examples")]
os.environ["PYTHONPATH"] = os.pathsep.join(
    _HELPER_PATHS + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

import matplotlib

matplotlib.use("Agg")

import pytest

from support.cpus import threads_per_worker, usable_cpus
from support.datasets import make_large_processed_adata, make_processed_adata
from demokit.model_service import RunningModelService


def pytest_addoption(parser):
    parser.addoption("--internet-tests", action="store_true", default=False,
                     help="also run tests that talk to the real model services")


def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per CPU this process may run on. xdist's own count asks
    psutil for the machine's cores, which ignores `taskset` and a container's quota."""
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return None  # xdist reads it
    return usable_cpus()


def pytest_configure(config):
    """Gives each xdist worker its share of the cores for the numeric libraries' thread
    pools. With a pool per core in every worker, their spinning threads oversubscribe
    the machine (a 30-second embedding test took minutes). Set here, before the
    workers start: the worker's plugins load numpy before any conftest."""
    workers = getattr(config.option, "numprocesses", None)
    if isinstance(workers, int) and workers > 0 and not os.environ.get("PYTEST_XDIST_WORKER"):
        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
            os.environ.setdefault(name, str(threads_per_worker(workers)))


def pytest_collection_modifyitems(config, items):
    # The slow tests first: spread over the workers from the start, the long ones do
    # not end the run alone on one worker while the others idle.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)
    if config.getoption("--internet-tests"):
        return
    skip = pytest.mark.skip(reason="needs --internet-tests")
    for item in items:
        if "internet" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(autouse=True)
def _own_working_folder(tmp_path, monkeypatch):
    """Every test runs in a folder of its own: nothing it writes by a relative path
    lands beside the checkout or in another test's way."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture(autouse=True)
def _clean_plotting_state():
    """Every test starts and ends with matplotlib's defaults and no open figure."""
    import matplotlib.pyplot as plt

    with matplotlib.rc_context():
        yield
    plt.close("all")


# ----------------------------------------------------------------- data matrices

@pytest.fixture(scope="session")
def _processed_sparse():
    return make_processed_adata(seed=0)


@pytest.fixture(scope="session")
def _processed_dense():
    return make_processed_adata(seed=0, dense=True)


@pytest.fixture
def adata(_processed_sparse):
    """A fresh copy of the sparse processed data matrix (tests may change it)."""
    return _processed_sparse.copy()


@pytest.fixture
def adata_dense(_processed_dense):
    return _processed_dense.copy()


@pytest.fixture(params=["sparse", "dense"])
def adata_any(request, _processed_sparse, _processed_dense):
    """The processed data matrix with sparse and with dense X."""
    source = _processed_sparse if request.param == "sparse" else _processed_dense
    return source.copy()


@pytest.fixture(scope="module")
def one_numeric_thread():
    """Numeric libraries on one thread for the module's tests. scanpy's t-SNE and
    neighbour search oversubscribe a shared machine badly; one thread keeps the
    small test matrices fast and the results reproducible."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield


@pytest.fixture(scope="session")
def _processed_large():
    return make_large_processed_adata()


@pytest.fixture
def adata_large(_processed_large):
    """A fresh copy of a processed data matrix of the size users have: 20,000 cells
    and 2,000 genes, sparse. Size-dependent paths (approximate neighbour search from
    about 4,096 cells on) show only at this size."""
    return _processed_large.copy()


# ----------------------------------------------------------------- model services

@pytest.fixture(scope="session")
def _model_server():
    with RunningModelService() as service:
        yield service


@pytest.fixture
def model_service(_model_server, monkeypatch):
    """The local model stand-in, empty, with both clients pointed at it."""
    _model_server.reset()
    monkeypatch.setenv("OPENAI_BASE_URL", _model_server.openai_base_url)
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", _model_server.gemini_base_url)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    for name in ("OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    yield _model_server
    rejected = _model_server.rejected()
    _model_server.reset()
    # A body the real service would refuse fails the test that sent it, even where the
    # package turns the 400 into a message.
    assert not rejected, "requests the real service would refuse:\n" + "\n".join(
        f"{request.provider}: {'; '.join(request.problems)}" for request in rejected)


# ----------------------------------------------------------------- agents

TEST_API_KEY = "sk-test-secret-0123456789abcdef"


@pytest.fixture
def api_key():
    """The key the agent fixtures are built with (tests check it is never shown)."""
    return TEST_API_KEY


@pytest.fixture
def make_agent(adata):
    """Builds an agent on a fresh test matrix. The tool maps default to empty dicts,
    so no tool catalogue is needed; pass them to override."""
    from tulvek.agentcore import tulvek

    def make(model="gpt-5", *, key=TEST_API_KEY, **maps):
        settings = {"tool_funcs": {}, "tool_defaults": {}, "tool_config_map": {}, **maps}
        return tulvek(key, model, adata, **settings)

    return make


@pytest.fixture
def gpt_agent(model_service, make_agent):
    """An agent on the OpenAI path, its client pointed at the local model service."""
    return make_agent("gpt-5")


@pytest.fixture
def gemini_agent(model_service, make_agent):
    """An agent on the Gemini path, its client pointed at the local model service."""
    return make_agent("gemini-2.5-flash")


# ----------------------------------------------------------------- notebook output

@pytest.fixture
def notebook():
    """Captures what the code under test displays, as IPython's display machinery
    publishes it: `outputs` holds the rich outputs (their `data` MIME bundles).
    Printed text is pytest's to capture: read it with `capsys`."""
    from IPython.core.interactiveshell import InteractiveShell
    from IPython.utils.capture import capture_output

    InteractiveShell.instance()
    with capture_output(stdout=False, stderr=False, display=True) as captured:
        yield captured


@pytest.fixture
def shell(notebook, monkeypatch):
    """The running IPython shell; `shell.placed` records the (text, replace) pairs
    placed into the next notebook cell."""
    import IPython

    running = IPython.get_ipython()
    placed = []
    real = running.set_next_input

    def record(text, replace=False):
        placed.append((text, replace))
        real(text, replace=replace)

    monkeypatch.setattr(running, "set_next_input", record)
    running.placed = placed
    yield running
    del running.placed


# ----------------------------------------------------------------- file sharing

@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh current working folder (the dataset loaders work in it)."""
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture(scope="session")
def _file_share_server():
    from support.file_share import RunningFileShare

    with RunningFileShare() as share:
        yield share


@pytest.fixture
def file_share(_file_share_server, workdir, monkeypatch):
    """The local file-sharing stand-in, empty, with tulvek.intake's download
    endpoint pointed at it and a fresh working folder."""
    import tulvek.intake as intake

    _file_share_server.reset()
    monkeypatch.setattr(intake, "DOWNLOAD_ENDPOINT", _file_share_server.endpoint)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    yield _file_share_server
    _file_share_server.reset()
