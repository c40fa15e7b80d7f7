"""The test harness itself: the local model service with the real clients, and the
synthetic data-matrix generator."""

from __future__ import annotations

import base64
import os
import signal
import subprocess

import numpy as np
import pytest
import scipy.sparse as sp

from support.cpus import threads_per_worker, usable_cpus
from support.datasets import make_processed_adata
from support.forked_python import run_forked


# ----------------------------------------------------------------- model service

def test_openai_client_round_trip(model_service):
    from openai import OpenAI

    model_service.queue("hello from the stand-in", usage=(40, 2))
    client = OpenAI(api_key="sk-test-key")
    image = "data:image/png;base64," + base64.b64encode(b"\x89PNG fake").decode()
    response = client.responses.create(model="gpt-5", input=[{
        "role": "user",
        "content": [{"type": "input_text", "text": "question"},
                    {"type": "input_image", "image_url": image}],
    }])
    assert response.output_text == "hello from the stand-in"
    assert (response.usage.input_tokens, response.usage.output_tokens,
            response.usage.total_tokens) == (40, 2, 42)
    (request,) = model_service.requests
    assert request.provider == "openai" and request.model == "gpt-5"
    assert request.texts() == ["question"] and request.images() == [image]
    assert request.headers["authorization"] == "Bearer sk-test-key"


def test_gemini_client_round_trip(model_service):
    from google import genai
    from google.genai import types

    model_service.queue('{"answer": 1}', usage=(5, 3))
    client = genai.Client(api_key="gm-test-key")
    response = client.models.generate_content(
        model="gemini-2.5-flash",
        contents=["question", types.Part.from_bytes(data=b"\x89PNG", mime_type="image/png")],
        config=types.GenerateContentConfig(response_mime_type="application/json"))
    assert response.text == '{"answer": 1}'
    assert response.usage_metadata.total_token_count == 8
    (request,) = model_service.requests
    assert request.provider == "gemini" and request.model == "gemini-2.5-flash"
    assert request.texts() == ["question"]
    assert base64.b64decode(request.images()[0]) == b"\x89PNG"
    assert request.headers["x-goog-api-key"] == "gm-test-key"


def test_http_errors_reach_the_clients(model_service):
    import openai
    from google import genai
    from google.genai import errors

    model_service.queue_error(403, "denied")
    with pytest.raises(openai.PermissionDeniedError):
        openai.OpenAI(api_key="k").responses.create(model="gpt-5", input="q")
    model_service.queue_error(403, "denied")
    client = genai.Client(api_key="k")
    with pytest.raises(errors.ClientError):
        client.models.generate_content(model="gemini-x", contents="q")


def test_unscripted_request_fails_fast(model_service):
    import openai

    with pytest.raises(openai.BadRequestError, match="no scripted answer"):
        openai.OpenAI(api_key="k").responses.create(model="gpt-5", input="q")


# A body the real service refuses is refused here too, before any scripted answer is
# used: an unknown field, a value of the wrong type, a malformed image part.
OPENAI_REFUSED = [
    pytest.param({"extra_body": {"temprature": 0.2}}, "temprature", id="unknown-field"),
    pytest.param({"temperature": "warm"}, "temperature", id="wrong-type"),
    pytest.param({"input": [{"role": "user", "content": [
        {"type": "input_image", "image": "data:image/png;base64,iVBORw=="}]}]},
        "image", id="image-part-without-image-url"),
    pytest.param({"input": [{"role": "user", "content": [
        {"type": "input_text", "text": ["not", "a", "text"]}]}]},
        "text", id="text-part-not-a-string"),
]


@pytest.mark.parametrize("change, named", OPENAI_REFUSED)
def test_openai_body_the_real_service_refuses_is_refused(model_service, change, named):
    import openai

    model_service.queue("never sent")
    kwargs = {"model": "gpt-5", "input": "question", **change}
    with pytest.raises(openai.BadRequestError, match=named):
        openai.OpenAI(api_key="k").responses.create(**kwargs)
    (request,) = model_service.rejected()
    assert any(named in problem for problem in request.problems)
    assert model_service.pending() == 1  # the scripted answer is still there
    model_service.reset()


def _post_gemini(service, body: dict):
    import json
    import urllib.error
    import urllib.request

    request = urllib.request.Request(
        f"{service.gemini_base_url}v1beta/models/gemini-2.5-flash:generateContent",
        data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


GEMINI_TEXT = {"role": "user", "parts": [{"text": "question"}]}


@pytest.mark.parametrize("body, named", [
    pytest.param({"contents": [GEMINI_TEXT], "temperature": 0.2}, "temperature", id="unknown-field"),
    pytest.param({"contents": [GEMINI_TEXT], "generationConfig": {"responseMimeType": 7}},
                 "responseMimeType", id="wrong-type"),
    pytest.param({"contents": [GEMINI_TEXT], "generationConfig": {"response_format": "json"}},
                 "response_format", id="unknown-config-field"),
    pytest.param({"contents": [{"role": "user", "parts": [
        {"inlineData": {"mimeType": "image/png", "data": "<not base64>"}}]}]},
        "inlineData.data", id="image-data-not-base64"),
    pytest.param({"contents": [{"role": "user", "parts": [
        {"image": {"mimeType": "image/png", "data": "iVBORw=="}}]}]},
        "image", id="image-part-of-unknown-kind"),
    pytest.param({"contents": "question"}, "contents", id="contents-not-a-list"),
])
def test_gemini_body_the_real_service_refuses_is_refused(model_service, body, named):
    model_service.queue("never sent")
    status, payload = _post_gemini(model_service, body)
    assert status == 400 and named in payload["error"]["message"]
    (request,) = model_service.rejected()
    assert any(named in problem for problem in request.problems)
    assert model_service.pending() == 1
    model_service.reset()


def test_gemini_body_the_sdk_writes_is_accepted(model_service):
    # The same checks pass what google-genai itself writes, image and schema included.
    model_service.queue("fine")
    body = {"contents": [{"role": "user", "parts": [
                {"text": "question"}, {"inlineData": {"mime_type": "image/png", "data": "iVBORw=="}}]}],
            "systemInstruction": {"role": "user", "parts": [{"text": "be brief"}]},
            "generationConfig": {"responseMimeType": "application/json",
                                 "responseSchema": {"type": "OBJECT",
                                                    "properties": {"a": {"type": "STRING"}}}}}
    status, payload = _post_gemini(model_service, body)
    assert status == 200 and payload["candidates"][0]["content"]["parts"] == [{"text": "fine"}]
    assert model_service.rejected() == []


# ----------------------------------------------------------------- data matrices

def test_generator_layout_and_determinism():
    a = make_processed_adata(seed=3)
    b = make_processed_adata(seed=3)
    assert sp.isspmatrix_csr(a.X) or isinstance(a.X, sp.csr_array)
    assert (a.X != b.X).nnz == 0
    for column in ("sample", "condition", "celltype_major", "celltype_minor", "celltype_subset",
                   "ploidy_dec", "tumor_origin_ind", "celltype_for_deg", "sample_for_deg",
                   "condition_for_deg"):
        assert column in a.obs
    for key in ("usr_param", "analysis_parameters", "DEG", "DEG_vs_ref", "DEG_stat", "GSEA",
                "GSA_up", "CCI", "CCI_sample", "cnv", "Pathways_DB"):
        assert key in a.uns
    for key in ("X_umap", "X_pca", "X_cnv"):
        assert a.obsm[key].shape[0] == a.n_obs
    first_deg = next(iter(next(iter(a.uns["DEG"].values())).values()))
    assert {"gene", "pval", "score", "nz_pct_pval", "nz_pct_score", "nz_pct_test",
            "nz_pct_ref"} <= set(first_deg.columns)
    cci = next(iter(a.uns["CCI"].values()))
    assert {"gene_A", "gene_B", "cell_A", "cell_B", "gene_pair", "cell_pair", "pval",
            "mean"} <= set(cci.columns)
    row = cci.iloc[0]
    assert cci.index[0] == f"{row.gene_A}_{row.gene_B}--{row.cell_A}|{row.cell_B}"


def test_generator_dense_variant_matches_sparse():
    sparse = make_processed_adata(seed=1)
    dense = make_processed_adata(seed=1, dense=True)
    assert isinstance(dense.X, np.ndarray)
    np.testing.assert_array_equal(dense.X, sparse.X.toarray())


def test_generator_plants_a_condition_effect():
    a = make_processed_adata(seed=0)
    t_cells = (a.obs["celltype_major"] == "T cell").to_numpy()
    ifng = a[:, "IFNG"].X.toarray().ravel()
    tumour = (a.obs["condition"] == "Tumor").to_numpy()
    assert ifng[t_cells & tumour].mean() > 3 * ifng[t_cells & ~tumour].mean()


def test_generator_without_tumour_results():
    a = make_processed_adata(tumor=False, results=False)
    assert a.uns["usr_param"]["tumor_id"] is False
    assert "X_cnv" not in a.obsm and "ploidy_dec" not in a.obs and "DEG" not in a.uns


# ----------------------------------------------------------------- parallel runs

def test_auto_worker_count_follows_the_cpus_the_run_may_use(pytestconfig, monkeypatch):
    # As under `taskset -c 0`: psutil still counts every core of the machine.
    monkeypatch.delenv("PYTEST_XDIST_AUTO_NUM_WORKERS", raising=False)
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        workers = pytestconfig.hook.pytest_xdist_auto_num_workers(config=pytestconfig)
    finally:
        os.sched_setaffinity(0, allowed)
    assert workers == 1


@pytest.mark.parametrize("cpu_max, expected", [
    pytest.param(None, lambda cpus: cpus, id="no-cgroup-file"),
    pytest.param("max 100000\n", lambda cpus: cpus, id="no-quota"),
    pytest.param("150000 100000\n", lambda cpus: min(cpus, 2), id="one-and-a-half-cpus"),
    pytest.param("50000 100000\n", lambda cpus: 1, id="half-a-cpu"),
])
def test_a_container_quota_caps_the_cpus(tmp_path, cpu_max, expected):
    path = tmp_path / "cpu.max"
    if cpu_max is not None:
        path.write_text(cpu_max)
    assert usable_cpus(path) == expected(len(os.sched_getaffinity(0)))


def test_each_worker_uses_its_share_of_the_cores_for_numeric_threads(pytestconfig):
    from threadpoolctl import threadpool_info

    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "0"))
    if not workers:
        pytest.skip("runs in an xdist worker (the suite runs with -n 0)")
    share = threads_per_worker(workers)
    pools = threadpool_info()
    assert pools and all(pool["num_threads"] <= share for pool in pools), pools
    assert os.environ["NUMBA_NUM_THREADS"] == str(share)


# ----------------------------------------------------------------- forked children

@pytest.mark.parametrize("code, returncode, stdout, stderr", [
    pytest.param("import os, signal\nprint('before', flush=True)\nos.kill(os.getpid(), signal.SIGSEGV)",
                 -signal.SIGSEGV, "before\n", "", id="death-by-signal"),
    pytest.param("raise ValueError('bad value')", 1, "", "ValueError: bad value", id="exception"),
    pytest.param("import sys\nsys.exit(3)", 3, "", "", id="exit-code"),
    pytest.param("import os\nprint(os.getcwd() == os.environ['EXPECTED_FOLDER'])", 0, "True\n", "",
                 id="caller-folder-and-environment"),
    # Run twice: the second child must not see what the first one left.
    pytest.param("print(globals().get('LEFT_BEHIND'))\nLEFT_BEHIND = 1", 0, "None\n", "",
                 id="nothing-left-by-an-earlier-child"),
])
def test_forked_child_ends_as_a_fresh_interpreter_would(tmp_path, monkeypatch, code, returncode, stdout, stderr):
    monkeypatch.setenv("EXPECTED_FOLDER", str(tmp_path))
    for _ in range(2):
        result = run_forked(code, check=False)
        assert (result.returncode, result.stdout) == (returncode, stdout)
        assert stderr in result.stderr


def test_forked_child_past_its_time_is_killed():
    with pytest.raises(subprocess.TimeoutExpired):
        run_forked("import time\ntime.sleep(600)", timeout=1)
    assert run_forked("print('next')").stdout == "next\n"
