"""The store of saved transactions keeps every question, key, text and list as given
through write_h5ad and read_h5ad (read back in a fresh interpreter), says which
form of keys it holds, and still reads files written in the earlier forms."""

from __future__ import annotations

import pickle

import anndata
import numpy as np
import pandas as pd
import pytest

from support.forked_python import run_forked
from support.result_records import TOOL, deg_table, tool_record
from tulvek.agentcore import get_saved_transactions

FORMAT_KEY = "tulvek_tx_format"


def with_history(agent, *records):
    """Puts the records into the agent's history; the first one given is the newest."""
    for record in reversed(records):
        agent.t_hist.add(record)
    return agent


def save_all(agent, *records):
    with_history(agent, *records)
    for position in range(len(records)):
        agent.save_transaction({}, {}, selected_tx_id=position)


def read_in_fresh_process(path):
    """get_saved_transactions of the file, read by a new interpreter, and its raw store."""
    out = run_forked(f"""
        import pickle, sys, anndata
        from tulvek.agentcore import get_saved_transactions
        adata = anndata.read_h5ad({str(path)!r})
        sys.stdout.write(pickle.dumps((get_saved_transactions(adata), dict(adata.uns))).hex())
    """)
    return pickle.loads(bytes.fromhex(out.stdout))


def test_nul_in_a_question_is_kept_and_shares_no_key(gpt_agent, tmp_path):
    # "\x00" used to be written as the text "\\x00", so the two questions shared one
    # key (the later save replaced the other) and the NUL came back as four characters.
    nul, literal = "ratio a\x00b", "ratio a\\x00b"
    texts = {"nul": "x\x00y", "literal": "x\\x00y", "code-like": "100%25 and %00", "plain": "50% up"}
    save_all(gpt_agent, tool_record(nul, plot_params={"texts": texts, "list": ["a\x00", "%00"]}),
             tool_record(literal, plot_func="plot_cci_dots"))
    assert len(gpt_agent.adata.uns["tulvek_tx"]) == 2
    gpt_agent.write_h5ad(str(tmp_path / "nul.h5ad"))

    saved, _ = read_in_fresh_process(tmp_path / "nul.h5ad")
    assert list(saved) == [nul, literal]
    assert saved[nul]["query"] == nul and saved[literal]["query"] == literal
    assert saved[nul]["plot_func"] == TOOL and saved[literal]["plot_func"] == "plot_cci_dots"
    assert saved[nul]["plot_params"]["texts"] == texts
    assert list(saved[nul]["plot_params"]["list"]) == ["a\x00", "%00"]
    assert get_saved_transactions(gpt_agent.adata)[nul]["plot_params"]["texts"] == texts


def test_the_store_carries_its_format(gpt_agent, tmp_path):
    save_all(gpt_agent, tool_record("NK/T?", plot_params={"labels": {"NK/T": 1, "pct%25": 2}}))
    assert gpt_agent.adata.uns[FORMAT_KEY] == 2
    gpt_agent.write_h5ad(str(tmp_path / "f.h5ad"))
    saved, uns = read_in_fresh_process(tmp_path / "f.h5ad")
    assert uns[FORMAT_KEY] == 2
    assert saved["NK/T?"]["plot_params"]["labels"] == {"NK/T": 1, "pct%25": 2}


# Written before "%" was escaped: keys verbatim unless the writer refused them.
OLD_LABELS = {"NK%2FT": "a", "%": "b", "pct%25": "c", "50% up": "d"}


def old_file(path):
    old = anndata.AnnData(np.zeros((2, 2)))
    old.uns["tulvek_tx"] = {
        "pct%25 of NK%2FT?": {"query": "pct%25 of NK%2FT?", "plot_func": TOOL,
                              "plot_params": {"labels": dict(OLD_LABELS)},
                              "plot_result": {"t": pd.DataFrame({"pct%25": [1.0]})}},
    }
    old.write_h5ad(path)
    return path


def test_a_store_written_before_percent_was_escaped_reads_as_written(gpt_agent, tmp_path):
    saved = get_saved_transactions(anndata.read_h5ad(old_file(tmp_path / "old.h5ad")))
    entry = saved["pct%25 of NK%2FT?"]
    assert entry["plot_params"]["labels"] == OLD_LABELS
    assert list(entry["plot_result"]["t"].columns) == ["pct%25"]

    # Saving into it keeps the earlier entries as they were written.
    gpt_agent.adata = anndata.read_h5ad(tmp_path / "old.h5ad")
    save_all(gpt_agent, tool_record("NK/T?", plot_params={"labels": {"NK/T": 1, "%": 2}}))
    gpt_agent.write_h5ad(str(tmp_path / "continued.h5ad"))
    saved, uns = read_in_fresh_process(tmp_path / "continued.h5ad")
    assert uns[FORMAT_KEY] == 2
    assert list(saved) == ["pct%25 of NK%2FT?", "NK/T?"]
    assert saved["pct%25 of NK%2FT?"]["plot_params"]["labels"] == OLD_LABELS
    assert list(saved["pct%25 of NK%2FT?"]["plot_result"]["t"].columns) == ["pct%25"]
    assert saved["NK/T?"]["plot_params"]["labels"] == {"NK/T": 1, "%": 2}


def test_todays_files_without_the_marker_read_as_before(gpt_agent, tmp_path):
    # Escaped keys ("/" as "%2F", a literal "%2F" as "%252F"), no marker.
    today = anndata.AnnData(np.zeros((2, 2)))
    today.uns["tulvek_tx"] = {
        "NK%2FT?": {"query": "NK/T?", "plot_func": TOOL,
                    "plot_params": {"labels": {"T%2FNK": 1, "NK%252FT": 2, "%": 3, "50% up": 4},
                                    "genes": {"0": "CD8A", "1": None}, "text": "100%25"}},
    }
    today.write_h5ad(tmp_path / "today.h5ad")
    gpt_agent.adata = anndata.read_h5ad(tmp_path / "today.h5ad")
    expected = {"labels": {"T/NK": 1, "NK%2FT": 2, "": 3, "50% up": 4},
                "genes": {"0": "CD8A", "1": None}, "text": "100%25"}
    assert get_saved_transactions(gpt_agent.adata)["NK/T?"]["plot_params"] == expected

    save_all(gpt_agent, tool_record("new"))
    gpt_agent.write_h5ad(str(tmp_path / "continued.h5ad"))
    saved, _ = read_in_fresh_process(tmp_path / "continued.h5ad")
    assert list(saved) == ["NK/T?", "new"]
    assert saved["NK/T?"]["plot_params"] == expected


def test_lone_surrogates_do_not_block_writing(gpt_agent, tmp_path):
    # Model JSON can carry "\ud800"; such an entry used to fail every later write_h5ad.
    question = "CD4 \ud800 ratio?"
    params = {"labels": {"a\ud800": 1, "a\udbff": 2, "b": "x\udfff"}, "list": ["\ud800", None]}
    save_all(gpt_agent, tool_record(question, plot_params=params,
                                    tables={"t\ud800": pd.DataFrame({"c\ud800": [1]})}))
    gpt_agent.write_h5ad(str(tmp_path / "s.h5ad"))
    saved, _ = read_in_fresh_process(tmp_path / "s.h5ad")
    entry = saved["CD4 \ufffd ratio?"]
    assert entry["query"] == "CD4 \ufffd ratio?"
    # Two keys that differ only in their surrogates both stay.
    assert entry["plot_params"]["labels"] == {"a\ufffd": 1, "a\ufffd (2)": 2, "b": "x\ufffd"}
    assert entry["plot_params"]["list"] == ["\ufffd", None]
    assert list(entry["plot_result"]["table_summaries"]["t\ufffd"].columns) == ["c\ufffd"]


LISTS = {
    "ylim": [0, None],
    "genes": ["CD8A", None],
    "mixed": [1, "a", True, 2.5],
    "groups": [{"name": "Tumor"}, {"name": "Normal"}],
    "nested": [[1, None], [], ["x"]],
    "one_none": [None],
}


def test_lists_come_back_as_lists(gpt_agent, tmp_path):
    save_all(gpt_agent, tool_record(plot_params={"lists": LISTS, "ragged": ((1,), (2, 3))}))
    gpt_agent.write_h5ad(str(tmp_path / "l.h5ad"))
    saved, _ = read_in_fresh_process(tmp_path / "l.h5ad")
    for source in (saved, get_saved_transactions(gpt_agent.adata)):
        params = next(iter(source.values()))["plot_params"]
        lists = params["lists"]
        assert {name: type(value) for name, value in lists.items()} == dict.fromkeys(LISTS, list)
        assert lists["nested"][0] == [1, None] and list(lists["nested"][2]) == ["x"]
        assert lists["ylim"] == [0, None] and lists["genes"] == ["CD8A", None]
        assert lists["mixed"] == [1, "a", True, 2.5] and lists["one_none"] == [None]
        assert lists["groups"] == [{"name": "Tumor"}, {"name": "Normal"}]
        assert list(params["ragged"][1]) == [2, 3]


def test_a_dict_that_looks_like_a_saved_list_stays_a_dict(gpt_agent, tmp_path):
    looks_like = {"%list": 2, "%25list": 1, "0": "a", "1": None}
    save_all(gpt_agent, tool_record(plot_params={"d": dict(looks_like)}))
    gpt_agent.write_h5ad(str(tmp_path / "d.h5ad"))
    saved, _ = read_in_fresh_process(tmp_path / "d.h5ad")
    assert next(iter(saved.values()))["plot_params"]["d"] == looks_like
