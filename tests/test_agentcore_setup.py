"""Agent construction and set-up: key, model, dataset, client, tool maps and defaults."""

from __future__ import annotations

import collections
import pathlib

import pandas as pd
import pytest

import tulvek.agentcore as agentcore
import tulvek.plotkit as plotkit
from tulvek.agentcore import tulvek
from tulvek.txlog import transaction_history

KEY = "sk-setup-secret-0123456789"
NO_DATASET = "❌ ERROR: adata must be a valid path to a H5AD file or AnnData object.\n"


def explicit_maps():
    return {"tool_funcs": {}, "tool_defaults": {}, "tool_config_map": {}}


@pytest.fixture
def agent(adata):
    return tulvek(KEY, "gpt-5", adata, **explicit_maps())


def test_constructed_agent_holds_everything_set_up_needs(adata, capsys):
    funcs, defaults, configs = {"f": print}, {"f": {"x": 1}}, {"f": {}}
    agent = tulvek(KEY, "gpt-5", adata, funcs, defaults, configs, 3, "quiet")
    assert agent.api_key == KEY and agent.model_name == "gpt-5"
    assert agent.adata is adata and agent.file_h5ad == "tulvek_processed_anndata.h5ad"
    assert isinstance(agent.client, agentcore.OpenAI)
    assert agent.data_context == agentcore.get_data_context(adata)
    assert agent.Tool_funcs is funcs and agent.Tool_defaults is defaults
    assert agent.Tool_config_map is configs
    assert agent.max_retries == 3 and agent.rem_router == "quiet"
    assert isinstance(agent.t_hist, transaction_history)
    assert agent.t_hist.max_buf_len == 40 and len(agent.t_hist) == 0
    assert agent.last_tx is None
    assert capsys.readouterr().out == ""  # set-up prints nothing when it succeeds


def test_agent_without_dataset(capsys):
    agent = tulvek(KEY)
    assert capsys.readouterr().out == NO_DATASET
    assert agent.api_key == KEY and agent.model_name == "gpt-5"
    assert len(agent.t_hist) == 0 and agent.last_tx is None
    for missing in ("client", "adata", "data_context", "Tool_funcs", "max_retries", "rem_router"):
        assert not hasattr(agent, missing)
    with pytest.raises(AttributeError):
        agent.ask_inner("anything")


def test_names_become_unique_text_on_the_callers_matrix(adata):
    with pytest.warns(UserWarning):  # anndata itself prefers text names
        adata.obs_names = pd.Index([7] * 2 + list(range(adata.n_obs - 2)), dtype=object)
    adata.var_names = pd.Index(["G"] * 2 + list(adata.var_names[2:]))
    agent = tulvek(KEY, "gpt-5", adata, **explicit_maps())
    assert agent.adata is adata
    assert list(adata.obs_names[:3]) == ["7", "7-1", "0"]
    assert all(isinstance(name, str) for name in adata.obs_names)
    assert adata.obs_names.is_unique and adata.var_names.is_unique
    assert list(adata.var_names[:2]) == ["G", "G-1"]


def test_path_is_read_and_path_objects_are_refused(adata, tmp_path, capsys):
    adata.obs_names = ["dup"] * adata.n_obs
    path = tmp_path / "data.h5ad"
    adata.write_h5ad(path)
    with pytest.warns(UserWarning, match="not unique"):  # anndata's, when reading
        agent = tulvek(KEY, "gpt-5", str(path), **explicit_maps())
    assert agent.file_h5ad == str(path)
    assert agent.adata is not adata and agent.adata.n_obs == adata.n_obs
    assert agent.adata.obs_names.is_unique and agent.adata.obs_names[1] == "dup-1"
    # Categorical cell types after the round trip still describe the same dataset.
    assert "\n - Tumor origin celltype: Epithelial cell\n" in agent.data_context

    refused = tulvek(KEY, "gpt-5", pathlib.Path(path), **explicit_maps())
    assert capsys.readouterr().out == NO_DATASET
    assert not hasattr(refused, "adata")


@pytest.mark.parametrize("model, client", [
    pytest.param("gemini-2.5-flash", "genai", id="gemini-model"),
    pytest.param("gemini", "genai", id="bare-gemini"),
    pytest.param("Gemini-2.5-flash", "openai", id="capital-G"),
    pytest.param("models/gemini-2.5", "openai", id="gemini-later"),
    pytest.param("gpt-5", "openai", id="gpt"),
])
def test_model_identifier_chooses_the_client(adata, model, client):
    agent = tulvek(KEY, model, adata, **explicit_maps())
    expected = agentcore.genai.Client if client == "genai" else agentcore.OpenAI
    assert type(agent.client) is expected


@pytest.mark.parametrize("value, stored", [(2.9, 2), (True, 1), (0, 0), (4, 4)])
def test_max_retries_is_an_int(adata, value, stored):
    agent = tulvek(KEY, "gpt-5", adata, max_retries=value, **explicit_maps())
    assert agent.max_retries == stored and type(agent.max_retries) is int


@pytest.mark.parametrize("kwargs, error, match", [
    pytest.param({"max_retries": "3"}, TypeError,
                 r"Argument 'max_retries' has incorrect type \(expected int, got str\)",
                 id="retries-text"),
    pytest.param({"max_retries": float("nan")}, ValueError, "NaN", id="retries-nan"),
    pytest.param({"max_retries": float("inf")}, OverflowError, "infinity", id="retries-inf"),
    pytest.param({"tool_funcs": collections.OrderedDict()}, TypeError,
                 r"Argument 'tool_funcs' has incorrect type \(expected dict, got collections.OrderedDict\)",
                 id="dict-subclass"),
    pytest.param({"tool_defaults": []}, TypeError, "'tool_defaults'", id="defaults-list"),
    pytest.param({"tool_config_map": "x"}, TypeError, "'tool_config_map'", id="config-text"),
    pytest.param({"api_keys": "x"}, TypeError, "unexpected keyword argument 'api_keys'",
                 id="unknown-keyword"),
])
def test_bad_arguments_change_nothing(agent, adata, kwargs, error, match):
    before = dict(vars(agent))
    with pytest.raises(error, match=match):
        agent.set_api_key("sk-other", "gemini-2.5-flash", adata, **kwargs)
    assert vars(agent) == before
    with pytest.raises(error, match=match):
        tulvek(KEY, "gpt-5", adata, **kwargs)


def test_too_many_positional_arguments(agent):
    with pytest.raises(TypeError, match=r"set_api_key\(\) takes at most 9 positional arguments \(10 given\)"):
        agent.set_api_key(*range(9))


def test_set_up_again_without_dataset_keeps_the_old_set_up(agent, capsys):
    client, context = agent.client, agent.data_context
    assert agent.set_api_key("sk-new-key") is None
    assert capsys.readouterr().out == NO_DATASET
    assert agent.api_key == "sk-new-key" and agent.model_name == "gemini-2.5-flash"
    assert agent.client is client and agent.data_context == context


def test_set_up_again_resets_maps_and_settings_and_keeps_history(agent, adata, monkeypatch):
    history = agent.t_hist
    history.add({"query": "q", "router_res": {}})
    agent.last_tx = {"kept": True}
    derived = []
    monkeypatch.setattr(agentcore, "build_tool_defaults_v3",
                        lambda funcs, configs: derived.append((funcs, configs)) or {"new": {}})
    agent.set_api_key(KEY, "gpt-5", adata, rem_router=False, max_retries=5)
    agent.set_api_key(KEY, "gpt-5", adata)
    assert agent.max_retries == 1 and agent.rem_router is True
    assert agent.Tool_funcs is agentcore.TOOL_FUNCS is plotkit.TOOL_FUNCS
    assert agent.Tool_config_map is agentcore.TOOL_CONFIG_MAP is plotkit.TOOL_CONFIG_MAP
    assert agent.Tool_defaults == {"new": {}}
    # The derivation gets the two maps just stored, by position.
    assert all(funcs is plotkit.TOOL_FUNCS and configs is plotkit.TOOL_CONFIG_MAP
               for funcs, configs in derived)
    assert agent.t_hist is history and len(history) == 1 and agent.last_tx == {"kept": True}


def test_defaults_are_derived_from_the_callers_maps(adata, monkeypatch):
    funcs, configs = {}, {"f": {}}
    calls = []
    monkeypatch.setattr(agentcore, "build_tool_defaults_v3",
                        lambda *args: calls.append(args) or {"derived": True})
    agent = tulvek(KEY, "gpt-5", adata, tool_funcs=funcs, tool_config_map=configs)
    assert agent.Tool_funcs is funcs and agent.Tool_config_map is configs  # {} is not absent
    assert agent.Tool_defaults == {"derived": True}
    assert len(calls) == 1 and calls[0][0] is funcs and calls[0][1] is configs


def test_given_defaults_need_no_derivation(adata, monkeypatch):
    def refuse(*args):
        raise AssertionError("defaults were derived although given")
    monkeypatch.setattr(agentcore, "build_tool_defaults_v3", refuse)
    defaults = {"plot_umap": {"show": False}}
    agent = tulvek(KEY, "gpt-5", adata, tool_defaults=defaults)
    assert agent.Tool_funcs is plotkit.TOOL_FUNCS and agent.Tool_defaults is defaults


def test_failing_derivation_leaves_maps_set_and_no_defaults(agent, adata, monkeypatch):
    def broken(funcs, configs):
        raise RuntimeError("config class cannot be built")
    monkeypatch.setattr(agentcore, "build_tool_defaults_v3", broken)
    agent.set_api_key(KEY, "gpt-5", adata, tool_defaults={}, max_retries=4, rem_router=0)
    with pytest.raises(RuntimeError, match="cannot be built"):
        agent.set_api_key(KEY, "gpt-5", adata)
    assert agent.Tool_funcs is plotkit.TOOL_FUNCS and agent.Tool_defaults is None
    assert agent.max_retries == 4 and agent.rem_router == 0  # still the earlier set-up's


def test_default_tool_maps_and_derived_defaults(adata):
    expected = plotkit.build_tool_defaults_v3(plotkit.TOOL_FUNCS, plotkit.TOOL_CONFIG_MAP)
    agent = tulvek(KEY, "gpt-5", adata)
    assert agent.Tool_funcs is plotkit.TOOL_FUNCS
    assert agent.Tool_config_map is plotkit.TOOL_CONFIG_MAP
    assert agent.Tool_defaults == expected
    assert agent.Tool_defaults is not tulvek(KEY, "gpt-5", adata).Tool_defaults


@pytest.mark.parametrize("breakage, error, state", [
    pytest.param("bad-path", OSError, "old-matrix", id="unreadable-file"),
    pytest.param("model-not-text", AttributeError, "new-matrix-old-client", id="model-not-text"),
    pytest.param("no-usr_param", KeyError, "new-client-old-context", id="description-fails"),
])
def test_failures_leave_earlier_steps_done(agent, adata, tmp_path, breakage, error, state):
    old_matrix, old_client, old_context = agent.adata, agent.client, agent.data_context
    other = adata.copy()
    if breakage == "bad-path":
        target, model = str(tmp_path / "missing.h5ad"), "gpt-5"
    elif breakage == "model-not-text":
        target, model = other, 5
    else:
        del other.uns["usr_param"]
        target, model = other, "gemini-2.5-flash"
    with pytest.raises(error):
        agent.set_api_key(KEY, model, target)
    if state == "old-matrix":
        assert agent.file_h5ad == target and agent.adata is old_matrix
    elif state == "new-matrix-old-client":
        assert agent.adata is other and agent.client is old_client
        assert other.obs_names.is_unique
    else:
        assert agent.adata is other and agent.client is not old_client
        assert agent.data_context == old_context


def test_key_is_never_shown(adata, capsys):
    agent = tulvek(KEY, "gemini-2.5-flash", adata, **explicit_maps())
    tulvek(KEY)
    agent.set_api_key(KEY)
    shown = capsys.readouterr()
    assert KEY not in shown.out and KEY not in shown.err
    assert KEY not in repr(agent) and KEY not in str(agent) and KEY not in agent.data_context
