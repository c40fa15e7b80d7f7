"""The history buffer: newest first, capacity, the records themselves."""

from __future__ import annotations

import pytest

from tulvek.txlog import transaction_history


def record(i):
    return {"query": f"q{i}", "router_res": {"n": i}}


def filled(n, capacity=40):
    history = transaction_history(capacity)
    for i in range(n):
        history.add(record(i))
    return history


@pytest.mark.parametrize("capacity, expected", [(40, 40), (40.9, 40), (True, 1), (0, 0)])
def test_capacity_is_converted_to_int(capacity, expected):
    history = transaction_history(max_buf_len=capacity)
    assert history.max_buf_len == expected and type(history.max_buf_len) is int
    assert history.buf == [] and len(history) == 0 and not history


@pytest.mark.parametrize("bad", ["40", None, [40]])
def test_capacity_must_be_a_number(bad):
    with pytest.raises(TypeError, match=r"Argument 'max_buf_len' has incorrect type \(expected int"):
        transaction_history(bad)


def test_add_keeps_the_record_object_at_the_front(capsys):
    history = transaction_history()
    first, second = record(1), record(2)
    history.add(first, verbose=True)
    history.add(second)
    assert history.buf[0] is second and history.buf[1] is first
    first["explanation"] = "later"
    assert history.buf[1]["explanation"] == "later"
    assert capsys.readouterr().out == "📚 INFO: item added -> 1\n"


def test_full_buffer_drops_the_oldest(capsys):
    history = filled(40)
    oldest_kept = history.buf[38]
    history.add(record(99), verbose=True)
    assert len(history) == 40 and history.buf[0]["query"] == "q99"
    assert history.buf[-1] is oldest_kept
    assert capsys.readouterr().out == "📚 INFO: one added, one removed -> 40\n"


def test_zero_capacity_and_lowered_capacity(capsys):
    empty = transaction_history(0)
    empty.add(record(0), verbose="yes")
    assert len(empty) == 0
    assert capsys.readouterr().out == "📚 INFO: one added, one removed -> 0\n"
    history = filled(40)
    history.max_buf_len = 10
    history.add(record(50))
    assert len(history) == 40  # one in, one out


@pytest.mark.parametrize("bad, error, message", [
    pytest.param([], TypeError, r"Argument 'res_to_user' has incorrect type \(expected dict, got list\)", id="list"),
    pytest.param(None, TypeError, r"expected dict, got NoneType", id="none"),
    pytest.param({"router_res": 1}, ValueError, "must contain at least 'query' and 'router_res'", id="no-query"),
    pytest.param({"query": "q"}, ValueError, "must contain at least 'query' and 'router_res'", id="no-router"),
])
def test_add_refuses_bad_records(bad, error, message):
    history = filled(2)
    before = list(history.buf)
    with pytest.raises(error, match=message):
        history.add(bad)
    assert history.buf == before


def test_add_refuses_dict_subclasses():
    class Record(dict):
        pass

    with pytest.raises(TypeError, match="expected dict, got Record") as info:
        transaction_history().add(Record(query="q", router_res=None))
    assert info.value.__notes__


def test_router_res_none_is_accepted_and_duplicates_are_kept():
    history = transaction_history()
    same = {"query": "q", "router_res": None}
    history.add(same)
    history.add(same)
    assert history.buf[0] is same and history.buf[1] is same


@pytest.mark.parametrize("position, expected_query, left", [
    (0, "q4", ["q3", "q2", "q1", "q0"]),
    (-1, "q0", ["q4", "q3", "q2", "q1"]),
    (1.9, "q3", ["q4", "q2", "q1", "q0"]),
])
def test_pop_by_position(position, expected_query, left):
    history = filled(5)
    assert history.pop(position)["query"] == expected_query
    assert [r["query"] for r in history.buf] == left


def test_pop_prints_and_fails_like_a_list(capsys):
    history = filled(5)
    history.pop(2, verbose=True)
    assert capsys.readouterr().out == "📚 INFO: one popped -> 4\n"
    with pytest.raises(IndexError):
        transaction_history().pop(0, verbose=True)
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError, match="Argument 'tx_id' has incorrect type"):
        history.pop("0")


def test_add_inserts_into_a_buffer_that_is_not_a_list(capsys):
    # Callers may replace `buf`; the record must land in that object, not in a copy.
    from collections import deque

    class Records(list):
        pass

    for buffer in (deque([record(1)]), Records([record(1)])):
        history = transaction_history(1)
        history.buf = buffer
        new = record(2)
        history.add(new, verbose=True)
        assert history.buf is buffer and list(buffer) == [new]
        assert capsys.readouterr().out == "📚 INFO: one added, one removed -> 1\n"


def test_add_to_a_buffer_without_insert_fails_like_python():
    history = transaction_history()
    history.buf = (record(1),)
    with pytest.raises(AttributeError, match="'tuple' object has no attribute 'insert'"):
        history.add(record(2), verbose=True)
    assert history.buf == (record(1),)


@pytest.mark.parametrize("capacity, kept", [
    pytest.param(10**30, 3, id="beyond-machine-int"),
    pytest.param(1.5, 2, id="float-set-later"),
    pytest.param(-5, 2, id="negative"),
])
def test_capacity_is_compared_as_stored(capacity, kept):
    history = filled(2)
    history.max_buf_len = capacity
    history.add(record(9))
    assert len(history) == kept and history.buf[0]["query"] == "q9"
