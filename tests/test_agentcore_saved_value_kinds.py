"""Every kind of value that a tool result or a user's table can hold is saved in a form
that the .h5ad writer takes: each is saved, written with write_h5ad and read back in a
fresh process, where it reads as its stored form (its text where the writer has no
form for it) and nothing is lost."""

from __future__ import annotations

import datetime
import pickle

import anndata
import numpy as np
import pandas as pd
import pytest

from support.forked_python import run_forked
from support.result_records import table_contents, tool_record


def saved_and_read_back(agent, path, record):
    """`record` saved into a small data matrix of the agent's, written to `path` and read
    back by a new process: the entry as get_saved_transactions gives it there."""
    agent.adata = anndata.AnnData(np.zeros((2, 2)))
    agent.t_hist.add(record)
    agent.save_transaction({}, {}, selected_tx_id=0)
    agent.write_h5ad(str(path))
    out = run_forked(f"""
        import pickle, sys, anndata
        from tulvek.agentcore import get_saved_transactions
        entry = get_saved_transactions(anndata.read_h5ad({str(path)!r}))[{record["query"]!r}]
        sys.stdout.write(pickle.dumps(entry).hex())
    """)
    return pickle.loads(bytes.fromhex(out.stdout))


def column(values, **frame):
    return pd.DataFrame({"c": values}, **frame)


class Cell:
    """An object of the user's own, which only has its text form."""

    def __str__(self):
        return "cell of mine"


class Vector(np.ndarray):
    """An array type of the user's own."""


class Frame(pd.DataFrame):
    """A table type of the user's own."""

    @property
    def _constructor(self):
        return Frame


# A table, and the table it reads back as (its contents: labels, index, cells with
# missing values as None, categories).
TABLES = [
    # The writer's own name for a table's index.
    pytest.param(pd.DataFrame({"_index": [1, 2], "x": ["a", "b"]}),
                 pd.DataFrame({"_index": [1, 2], "x": ["a", "b"]}), id="column-named-_index"),
    pytest.param(column([1, 2], index=pd.Index(["r", "s"], name="_index")),
                 column([1, 2], index=pd.Index(["r", "s"], name="_index")), id="index-named-_index"),
    # Bytes keep their text form, UTF-8 or not, wherever they are.
    pytest.param(column([b"\xff", b"ab", None]), column(["b'\\xff'", "b'ab'", None]), id="bytes-cells"),
    pytest.param(column(np.array([b"\xff", b"ab"], dtype="S2")), column(["b'\\xff'", "b'ab'"]),
                 id="fixed-width-bytes-column"),
    pytest.param(column(pd.Categorical([b"\xff", b"a", b"\xff"])), column(["b'\\xff'", "b'a'", "b'\\xff'"]),
                 id="categories-of-bytes"),
    pytest.param(column([1, 2], index=[b"\xff", b"a"]), column([1, 2], index=["b'\\xff'", "b'a'"]),
                 id="index-of-bytes"),
    # Objects of mixed kinds, and missing values of every kind.
    pytest.param(column([1, "a", 2.5, None, True, b"x", (1, 2), [1], {"a": 1}, Cell(), 2**70]),
                 column(["1", "a", "2.5", None, "True", "b'x'", "(1, 2)", "[1]", "{'a': 1}", "cell of mine",
                         "1180591620717411303424"]), id="mixed-objects"),
    pytest.param(column(pd.Series(["a", None, np.nan, pd.NA, pd.NaT], dtype=object)),
                 column(["a", None, None, None, None]), id="text-and-missing-values"),
    pytest.param(column(pd.Series([None, np.nan, pd.NA], dtype=object)), column([None, None, None]),
                 id="missing-values-only"),
    pytest.param(column([[1, 2], [3]]), column(["[1, 2]", "[3]"]), id="nested-lists"),
    pytest.param(column([{"a": {"b": 1}}, {}]), column(["{'a': {'b': 1}}", "{}"]), id="nested-dicts"),
    # Categoricals of every kind of category.
    pytest.param(column(pd.Categorical(["u", "v", None])), column(pd.Categorical(["u", "v", None])),
                 id="categories-of-text"),
    pytest.param(column(pd.Categorical([1.5, np.nan])), column(pd.Categorical([1.5, None])),
                 id="categories-of-numbers"),
    pytest.param(column(pd.Categorical([True, False])), column(pd.Categorical([True, False])),
                 id="categories-of-booleans"),
    pytest.param(column(pd.Categorical([(1, 2), (3, 4)])), column(["(1, 2)", "(3, 4)"]),
                 id="categories-of-tuples"),
    pytest.param(column(pd.Categorical([1, "a"])), column(["1", "a"]), id="categories-of-mixed-kinds"),
    pytest.param(column(pd.Categorical(pd.to_datetime(["2024-01-01", None]))),
                 column(["2024-01-01 00:00:00", None]), id="categories-of-dates"),
    pytest.param(column(pd.cut([1, 5], [0, 2, 6])), column(["(0, 2]", "(2, 6]"]), id="categories-of-intervals"),
    # Dates, times and spans.
    pytest.param(column(pd.to_datetime(["2024-01-05", None])), column(["2024-01-05", None]), id="dates"),
    pytest.param(column(pd.to_datetime(["2024-01-05"]).tz_localize("UTC")),
                 column(["2024-01-05 00:00:00+00:00"]), id="dates-with-a-time-zone"),
    pytest.param(column(pd.to_timedelta([1, None], unit="D")), column(["1 days", None]), id="timedeltas"),
    pytest.param(column(pd.period_range("2024-01", periods=2, freq="M")), column(["2024-01", "2024-02"]),
                 id="periods"),
    pytest.param(column(pd.arrays.IntervalArray.from_breaks([0, 1, 2])), column(["(0, 1]", "(1, 2]"]),
                 id="intervals"),
    pytest.param(column([datetime.date(2024, 1, 5)]), column(["2024-01-05"]), id="date-objects"),
    # Numbers of every width, nullable arrays, sparse columns.
    pytest.param(column([1 + 2j, 3j]), column([1 + 2j, 3j]), id="complex"),
    pytest.param(column(np.array([2**63 + 5], dtype="uint64")), column([2**63 + 5]), id="huge-unsigned"),
    pytest.param(column(np.array([1.5], dtype="float16")), column([1.5]), id="half-precision"),
    pytest.param(column(pd.array([1, None], dtype="Int64")), column([1, None]), id="nullable-integers"),
    pytest.param(column(pd.array([1.5, None], dtype="Float64")), column([1.5, None]), id="nullable-floats"),
    pytest.param(column(pd.array([True, None], dtype="boolean")), column([True, None]), id="nullable-booleans"),
    pytest.param(column(pd.array(["a", None], dtype="string")), column(["a", None]), id="nullable-text"),
    pytest.param(column(pd.arrays.SparseArray([0, 1, 0])), column([0, 1, 0]), id="sparse-integers"),
    pytest.param(column(pd.arrays.SparseArray([0.0, np.nan, 1.0])), column([0.0, None, 1.0]),
                 id="sparse-floats"),
    # Labels: nested, not text, repeated.
    pytest.param(pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)])),
                 pd.DataFrame([[1, 2]], columns=["a | 1", "b | 2"]), id="nested-column-labels"),
    pytest.param(column([1, 2], index=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)])),
                 column([1, 2], index=["a | 1", "b | 2"]), id="nested-index"),
    pytest.param(pd.DataFrame({0: [1], 1.5: [2], None: [3], True: [4]}),
                 pd.DataFrame([[1, 2, 3, 4]], columns=["0", "1.5", "None", "True"]), id="labels-that-are-not-text"),
    pytest.param(pd.DataFrame([[1, 2]], columns=["a", "a"]), pd.DataFrame([[1, 2]], columns=["a", "a (2)"]),
                 id="repeated-labels"),
    pytest.param(column([1], index=pd.Index(["x"], name=5)), column([1], index=pd.Index(["x"], name="5")),
                 id="index-name-not-text"),
    pytest.param(pd.DataFrame([[1, 2]], columns=pd.Index([pd.NA, "x"], dtype=object)),
                 pd.DataFrame([[1, 2]], columns=["<NA>", "x"]), id="missing-value-as-a-label"),
    pytest.param(pd.DataFrame([[1, 2]], columns=pd.Index([pd.NA, "x"], dtype="string")),
                 pd.DataFrame([[1, 2]], columns=["<NA>", "x"]), id="missing-text-as-a-label"),
    pytest.param(pd.DataFrame([[1]], columns=pd.MultiIndex.from_tuples([(b"\xff", 1)])),
                 pd.DataFrame([[1]], columns=["b'\\xff' | 1"]), id="nested-labels-of-bytes"),
    pytest.param(column([1], index=pd.MultiIndex.from_tuples([(b"\xff", "a")])),
                 column([1], index=["b'\\xff' | a"]), id="nested-index-of-bytes"),
    pytest.param(column([1, 2], index=pd.MultiIndex.from_tuples([("a", np.nan), (None, 1.5)])),
                 column([1, 2], index=["a | nan", "nan | 1.5"]), id="nested-index-with-missing-values"),
    pytest.param(pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", np.nan), (None, 1.5)])),
                 pd.DataFrame([[1, 2]], columns=["a | nan", "nan | 1.5"]), id="nested-labels-with-missing-values"),
    # Indexes of every kind.
    pytest.param(column([1, 2], index=pd.date_range("2024-01-01", periods=2)),
                 column([1, 2], index=["2024-01-01", "2024-01-02"]), id="index-of-dates"),
    pytest.param(column([1, 2], index=pd.to_timedelta([1, 2], unit="D")),
                 column([1, 2], index=["1 days", "2 days"]), id="index-of-timedeltas"),
    pytest.param(column([1, 2], index=pd.period_range("2024-01", periods=2, freq="M")),
                 column([1, 2], index=["2024-01", "2024-02"]), id="index-of-periods"),
    pytest.param(column([1, 2], index=pd.Index(["a", None], dtype=object)), column([1, 2], index=["a", None]),
                 id="index-with-a-missing-value"),
    pytest.param(column([1, 2], index=pd.Index(["a", 1], dtype=object)), column([1, 2], index=["a", "1"]),
                 id="index-of-mixed-kinds"),
    pytest.param(column([1, 2], index=[0.5, 1.5]), column([1, 2], index=[0.5, 1.5]), id="index-of-numbers"),
    pytest.param(column([1, 2], index=pd.Index([1.5, None], dtype="Float64")), column([1, 2], index=[1.5, None]),
                 id="index-of-nullable-floats"),
    pytest.param(column([1, 2], index=pd.Index(pd.arrays.SparseArray([0, 1]))), column([1, 2], index=[0, 1]),
                 id="sparse-index"),
    pytest.param(column([1, 2], index=pd.Index([3, 4], dtype=object)), column([1, 2], index=[3, 4]),
                 id="index-of-numbers-as-objects"),
    pytest.param(column(pd.Series([1, 2], dtype=object)), column([1, 2]), id="numbers-as-objects"),
    pytest.param(column(pd.Series([1.5, np.nan], dtype=object)), column([1.5, None]),
                 id="numbers-and-a-missing-value-as-objects"),
    pytest.param(column(pd.Series([True, False], dtype=object)), column([True, False]),
                 id="booleans-as-objects"),
    # A table type of the user's own, and tables without rows or columns.
    pytest.param(Frame({"c": [1]}), column([1]), id="table-subclass"),
    pytest.param(pd.DataFrame(index=["a", "b"]), pd.DataFrame(index=["a", "b"]), id="no-columns"),
    pytest.param(column(pd.Series([], dtype=float)), column(pd.Series([], dtype=float)), id="no-rows"),
]


@pytest.mark.parametrize("table, expected", TABLES)
def test_every_kind_of_table_is_written_and_read_back(gpt_agent, tmp_path, table, expected):
    # A column named "_index" made every later write_h5ad fail ("'_index' is a reserved
    # name for dataframe columns"), bytes that are not UTF-8 made saving fail with
    # UnicodeDecodeError, and text with missing values among it, sparse integers,
    # indexes of dates or times and table subclasses failed the writer. A missing value
    # as a column label, or bytes in nested labels, failed saving; nested labels with a
    # missing part came back missing whole; indexes of nullable floats or sparse ones
    # failed the writer; numbers held as objects came back as text.
    before = table_contents(table)
    entry = saved_and_read_back(gpt_agent, tmp_path / "t.h5ad", tool_record("q", tables={"t": table}))

    back = entry["plot_result"]["table_summaries"]["t"]
    assert table_contents(back) == table_contents(expected)
    assert table_contents(table) == before  # the user's table is not changed


@pytest.mark.parametrize("value, expected", [
    pytest.param(np.zeros(2, dtype=[("a", "i4"), ("b", "f8")]), [[0, 0.0], [0, 0.0]], id="record-array"),
    pytest.param(np.arange(3).view(Vector), [0, 1, 2], id="array-subclass"),
    pytest.param(np.ma.masked_array([1, 2, 3], mask=[0, 1, 0]), [1, None, 3], id="masked-array"),
    pytest.param(np.array([b"\xff", "a"], dtype=object), ["b'\\xff'", "a"], id="object-array-of-bytes"),
    pytest.param([b"\xff", 2**70, None], ["b'\\xff'", "1180591620717411303424", None], id="list-of-odd-values"),
    pytest.param({"_index": 1, ".": 2, "a/b": 3}, {"_index": 1, ".": 2, "a/b": 3}, id="keys-the-writer-refuses"),
])
def test_every_kind_of_value_in_an_entry_is_written_and_read_back(gpt_agent, tmp_path, value, expected):
    # A record array failed saving ("cannot cast dtype"), an array subclass the writer,
    # and a masked array lost its mask.
    entry = saved_and_read_back(gpt_agent, tmp_path / "v.h5ad", tool_record("q", plot_params={"v": value}))

    def plain(x):
        if isinstance(x, np.ndarray):
            x = x.tolist()
        if isinstance(x, dict):
            return {key: plain(item) for key, item in x.items()}
        return [plain(item) for item in x] if isinstance(x, list) else x

    assert plain(entry["plot_params"]["v"]) == expected


def test_a_series_of_bytes_is_kept_as_a_table_of_their_text(gpt_agent, tmp_path):
    entry = saved_and_read_back(gpt_agent, tmp_path / "s.h5ad",
                                tool_record("q", plot_params={"s": pd.Series([b"\xff"], name="raw")}))
    assert table_contents(entry["plot_params"]["s"]) == table_contents(pd.DataFrame({"raw": ["b'\\xff'"]}))


def nested(kind: str, depth: int):
    value = "leaf"
    for level in range(depth):
        value = [value, level] if kind == "lists" else {"level": value}
    return value


@pytest.mark.parametrize("kind", ["lists", "dicts"])
def test_a_value_nested_too_deep_for_the_file_is_kept_as_its_text_below_that_depth(gpt_agent, tmp_path, kind):
    # Saving took a value nested a few hundred levels deep, and then every later
    # write_h5ad failed with RecursionError inside the writer.
    value = nested(kind, 300)
    entry = saved_and_read_back(gpt_agent, tmp_path / "n.h5ad", tool_record("q", plot_params={"v": value}))

    # The nesting is kept level by level down to the depth the file takes, and the rest,
    # nothing lost, as its text.
    back, original, levels = entry["plot_params"]["v"], value, 0
    while not isinstance(back, str):
        back, original, levels = back[0] if kind == "lists" else back["level"], original[0] if kind == "lists" \
            else original["level"], levels + 1
    assert 50 <= levels < 300
    assert back == str(original)
