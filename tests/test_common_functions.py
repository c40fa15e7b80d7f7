"""The function objects every module is built from: binding, argument messages,
introspection, method binding, copying and pickling."""

from __future__ import annotations

import copy
import inspect
import pickle

import pytest

import tulvek.plotkit as pk
from tulvek.txlog import transaction_history


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda h: h.pop(), r"pop\(\) takes at least 2 positional arguments \(1 given\)",
                 id="missing-positional"),
    pytest.param(lambda h: h.pop(0, True, 3), r"pop\(\) takes at most 3 positional arguments \(4 given\)",
                 id="too-many"),
    pytest.param(lambda h: h.pop(0, tx_id=0), r"pop\(\) got multiple values for keyword argument 'tx_id'",
                 id="multiple-values"),
    pytest.param(lambda h: h.pop(0, colour=1), r"pop\(\) got an unexpected keyword argument 'colour'",
                 id="unexpected"),
    pytest.param(lambda h: pk.plot_sankey(None), r"plot_sankey\(\) needs keyword-only argument obs_columns",
                 id="keyword-only"),
    pytest.param(lambda h: pk.plot_sankey(), r"plot_sankey\(\) takes exactly 1 positional argument \(0 given\)",
                 id="exactly"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(transaction_history())


@pytest.mark.parametrize("value, accepted", [
    (3, 3), (3.9, 3), (True, 1), (-2.5, -2),
])
def test_integer_parameters_truncate_numbers(value, accepted):
    assert transaction_history(value).max_buf_len == accepted


@pytest.mark.parametrize("value", ["3", None, [3], 1j])
def test_integer_parameters_refuse_non_numbers(value):
    with pytest.raises(TypeError, match=r"^Argument 'max_buf_len' has incorrect type \(expected int, got "):
        transaction_history(value)


def test_exact_types_refuse_subclasses_with_a_note():
    class Record(dict):
        pass

    with pytest.raises(TypeError) as info:
        transaction_history().add(Record(query="q", router_res=None))
    assert str(info.value) == "Argument 'res_to_user' has incorrect type (expected dict, got Record)"
    assert len(info.value.__notes__) == 1


def test_introspection_of_a_function():
    fn = pk.plot_sankey
    assert fn.__name__ == "plot_sankey" and fn.__qualname__ == "plot_sankey"
    assert fn.__module__ == "tulvek.plotkit"
    signature = inspect.signature(fn)
    first, *rest = signature.parameters.values()
    assert first.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and first.default is inspect.Parameter.empty
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in rest)
    assert fn.__kwdefaults__ == {p.name: p.default for p in rest if p.default is not p.empty}
    assert repr(fn) == "<function plot_sankey>"


def test_methods_bind_like_python_methods():
    history = transaction_history()
    assert inspect.signature(history.add) == inspect.signature(lambda res_to_user, verbose=False: None)
    assert transaction_history.add.__qualname__ == "transaction_history.add"
    assert history.add.__self__ is history


def test_functions_are_shared_by_copy_and_pickle():
    fn = pk.build_tool_defaults_v3
    assert copy.copy(fn) is fn and copy.deepcopy({"f": fn})["f"] is fn
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_defaults_are_made_once_and_shared():
    signature = inspect.signature(transaction_history.__init__)
    assert signature.parameters["max_buf_len"].default == 40
    assert transaction_history.add.__defaults__ == (False,)
