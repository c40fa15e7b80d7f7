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
from support.result_records import TOOL, deg_table, table_contents, tool_record
from tulvek.agentcore import get_saved_transactions
from tulvek.datakit import show_tree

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


@pytest.mark.slow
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
    assert gpt_agent.adata.uns[FORMAT_KEY] == 4
    gpt_agent.write_h5ad(str(tmp_path / "f.h5ad"))
    saved, uns = read_in_fresh_process(tmp_path / "f.h5ad")
    assert uns[FORMAT_KEY] == 4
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
    assert uns[FORMAT_KEY] == 4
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


# ----------------------------------------------------------------- table texts

def one_column(values, **frame):
    return pd.DataFrame({"c": values}, **frame)


# Each table holds NUL (kept), a lone surrogate (U+FFFD) and text that reads as escaped.
TABLE_TEXTS = [
    pytest.param(one_column(["CD8\x00A", "x\udc80", "100%25", "%00", "50%"]),
                 one_column(["CD8\x00A", "x\ufffd", "100%25", "%00", "50%"]), id="text-cells"),
    pytest.param(one_column(pd.Series(["a\x00", None, "b\udc80"], dtype=object)),
                 one_column(["a\x00", None, "b\ufffd"]), id="text-cells-with-missing"),
    pytest.param(one_column(pd.Series([1, "a\x00\udc80"], dtype=object)),
                 one_column(["1", "a\x00\ufffd"]), id="mixed-cells"),
    pytest.param(one_column([1, 2, 3], index=["r\x00", "s\udc80", "%25"]),
                 one_column([1, 2, 3], index=["r\x00", "s\ufffd", "%25"]), id="index-values"),
    pytest.param(one_column([1], index=pd.Index(["r"], name="gene\x00 \udc80 %00")),
                 one_column([1], index=pd.Index(["r"], name="gene\x00 \ufffd %00")), id="index-name"),
    pytest.param(pd.DataFrame({"a\x00": [1], "b\udc80": [2], "c/d%25": [3]}),
                 pd.DataFrame({"a\x00": [1], "b\ufffd": [2], "c/d%25": [3]}), id="column-labels"),
    pytest.param(one_column(pd.Categorical(["u\x00", "v\udc80", "u\x00", None, "%00"])),
                 one_column(pd.Categorical(["u\x00", "v\ufffd", "u\x00", None, "%00"])), id="categories"),
    pytest.param(one_column(pd.Categorical(["k\udc80", "k\ufffd", "k"], ordered=True)),
                 one_column(pd.Categorical(["k\ufffd", "k\ufffd", "k"], ordered=True)),
                 id="categories-that-meet"),
    pytest.param(one_column([1, 2], index=pd.CategoricalIndex(["p\x00", "q\udc80"])),
                 one_column([1, 2], index=["p\x00", "q\ufffd"]), id="categorical-index"),
    pytest.param(one_column([1, 2], index=pd.MultiIndex.from_tuples([("a\x00", "b\udc80"), ("c", "%00")])),
                 one_column([1, 2], index=["a\x00 | b\ufffd", "c | %00"]), id="nested-index"),
    pytest.param(pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("x\x00", "y\udc80"), ("z", "w")])),
                 pd.DataFrame([[1, 2]], columns=["x\x00 | y\ufffd", "z | w"]), id="nested-column-labels"),
]


@pytest.mark.slow
@pytest.mark.parametrize("table, expected", TABLE_TEXTS)
def test_table_texts_are_kept_through_every_write(gpt_agent, tmp_path, table, expected):
    # NUL and lone surrogates in a saved table used to fail write_h5ad ("VLEN strings do
    # not support embedded NULLs", UnicodeEncodeError), and every later write with it.
    save_all(gpt_agent, tool_record("q", tables={"t": table}))
    path = tmp_path / "t.h5ad"
    gpt_agent.write_h5ad(str(path))
    gpt_agent.write_h5ad(str(path))

    for adata in (gpt_agent.adata, anndata.read_h5ad(path)):
        back = get_saved_transactions(adata)["q"]["plot_result"]["table_summaries"]["t"]
        assert table_contents(back) == table_contents(expected)


# ----------------------------------------------------------------- keys that meet

@pytest.mark.slow
def test_keys_that_meet_keep_every_value(gpt_agent, tmp_path, capsys):
    # Questions that differ only in a lone surrogate (or one and U+FFFD) used to share
    # one entry, the later save replacing the other; inside an entry the changed key
    # took the valid key's name and pushed the valid keys to other values.
    params = {"labels": {"k\udc80": 8, "k\ufffd": 9, "k\ufffd (2)": 10},
              "numbers": {1: "number key", "1": "text key"}}
    table = pd.DataFrame([[1, 2, 3, 4]], columns=[1, "1", "c\udc80", "c\ufffd"])
    for question, tool in [("CD8\udc80 ratio", "first"), ("CD8\ufffd ratio", "valid"),
                           ("CD8\ufffd ratio (2)", "numbered"), ("CD8\udc81 ratio", "other"),
                           ("CD8\udc80 ratio", "first again")]:
        save_all(gpt_agent, tool_record(question, plot_func=tool, plot_params=params,
                                        tables={"t": table}))
    assert len(gpt_agent.adata.uns["tulvek_tx"]) == 4
    path = tmp_path / "keys.h5ad"
    gpt_agent.write_h5ad(str(path))

    in_file, _ = read_in_fresh_process(path)
    for saved in (get_saved_transactions(gpt_agent.adata), in_file):
        # The valid questions keep their names; the changed ones take unused names.
        assert {question: entry["plot_func"] for question, entry in saved.items()} == {
            "CD8\ufffd ratio (3)": "first again", "CD8\ufffd ratio": "valid",
            "CD8\ufffd ratio (2)": "numbered", "CD8\ufffd ratio (4)": "other"}
        assert list(saved) == ["CD8\ufffd ratio (3)", "CD8\ufffd ratio", "CD8\ufffd ratio (2)",
                               "CD8\ufffd ratio (4)"]
        assert saved["CD8\ufffd ratio (4)"]["query"] == "CD8\ufffd ratio"
        entry = saved["CD8\ufffd ratio"]
        assert entry["plot_params"]["labels"] == {"k\ufffd (3)": 8, "k\ufffd": 9, "k\ufffd (2)": 10}
        assert entry["plot_params"]["numbers"] == {"1 (2)": "number key", "1": "text key"}
        back = entry["plot_result"]["table_summaries"]["t"]
        assert list(back.columns) == ["1 (2)", "1", "c\ufffd (2)", "c\ufffd"]
        assert back.iloc[0].tolist() == [1, 2, 3, 4]
    capsys.readouterr()
    gpt_agent.check_saved_queries()
    assert capsys.readouterr().out.count("\n") == 5  # the header and four entries
    # The tree shows a question's key with U+FFFD where the key keeps a lone surrogate's code.
    assert "CD8\ufffd ratio" in show_tree(gpt_agent.adata)


# ----------------------------------------------------------------- stores of formats 2 and 3

def store_file(path, store, marker):
    """A data matrix holding `store` under the format marker `marker`, written to `path`."""
    old = anndata.AnnData(np.zeros((2, 2)))
    old.uns["tulvek_tx"] = store
    old.uns[FORMAT_KEY] = marker
    old.write_h5ad(path)
    return path


def saved_into(agent, path, record, folder):
    """`record` saved into the data matrix read from `path`, written anew and read back
    in a fresh process."""
    agent.adata = anndata.read_h5ad(path)
    save_all(agent, record)
    agent.write_h5ad(str(folder / "continued.h5ad"))
    return read_in_fresh_process(folder / "continued.h5ad")


@pytest.mark.slow
def test_a_store_of_format_2_reads_as_written(gpt_agent, tmp_path):
    # Table texts as given, keys holding text that today's keys use as codes.
    path = store_file(tmp_path / "two.h5ad", {
        "%uDC80 ratio": {"query": "%uDC80 ratio", "plot_func": TOOL,
                         "plot_params": {"labels": {"%uD800": 1, "a%2Fb": 2}, "text": "100%25"},
                         "plot_result": {"t": pd.DataFrame({"%uD800": ["100%25", "%00"]},
                                                           index=pd.Index(["%25"], name="%uDFFF").repeat(2))}},
    }, marker=2)

    def check(saved):
        entry = saved["%uDC80 ratio"]
        assert entry["query"] == "%uDC80 ratio"
        assert entry["plot_params"] == {"labels": {"%uD800": 1, "a/b": 2}, "text": "100%"}
        table = entry["plot_result"]["t"]
        assert table_contents(table) == table_contents(
            pd.DataFrame({"%uD800": ["100%25", "%00"]}, index=pd.Index(["%25", "%25"], name="%uDFFF")))

    check(get_saved_transactions(anndata.read_h5ad(path)))
    # Saving into it keeps the earlier entry as it was written.
    saved, uns = saved_into(gpt_agent, path, tool_record("new"), tmp_path)
    assert uns[FORMAT_KEY] == 4 and list(saved) == ["%uDC80 ratio", "new"]
    check(saved)


@pytest.mark.slow
def test_a_store_of_format_3_reads_as_written(gpt_agent, tmp_path):
    # Keys holding "%5F", which today's keys use as a code, written as they are.
    path = store_file(tmp_path / "three.h5ad", {
        "a%5Fb?": {"query": "a%5Fb?", "plot_func": TOOL, "plot_params": {"labels": {"%5Findex": 1}},
                   "plot_result": {"t": pd.DataFrame({"%5Findex": [1.0]}, index=pd.Index(["r"], name="%5F"))}},
    }, marker=3)

    def check(saved):
        entry = saved["a%5Fb?"]
        assert entry["plot_params"] == {"labels": {"%5Findex": 1}}
        table = entry["plot_result"]["t"]
        assert list(table.columns) == ["%5Findex"] and table.index.name == "%5F"

    check(get_saved_transactions(anndata.read_h5ad(path)))
    # Saving into it keeps the earlier entry as it was written, beside a table whose
    # column is named "_index" (the writer's own name for the index), stored escaped.
    saved, uns = saved_into(gpt_agent, path, tool_record("new", tables={"t": pd.DataFrame({"_index": ["a"]})}),
                            tmp_path)
    assert uns[FORMAT_KEY] == 4 and list(saved) == ["a%5Fb?", "new"]
    check(saved)
    assert list(saved["new"]["plot_result"]["table_summaries"]["t"].columns) == ["_index"]
    assert list(uns["tulvek_tx"]["new"]["plot_result"]["table_summaries"]["t"].columns) == ["%5Findex"]
