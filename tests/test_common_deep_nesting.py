"""Nesting deeper than the interpreter allows ends in RecursionError, never in a crash.

Every recursive walk over caller data carries the interpreter's recursion guard. The
probes run in a child interpreter, so a walk without one fails the test (the child
dies of a stack overflow) instead of killing pytest.
"""

from __future__ import annotations

import pytest

from support.forked_python import run_forked

DEPTH = 50_000

# name -> call on `deep`, a dict nested DEPTH levels ({"k": {"k": ...}}), or `deep_list`.
PROBES = {
    "display_analysis_parameters": "viewkit.display_analysis_parameters('t', deep, show=False)",
    "_flatten_args": "viewkit._flatten_args(deep)",
    "_py_literal_pretty": "viewkit._py_literal_pretty(deep)",
    "show_tree": "datakit.show_tree(deep, max_depth=10**9)",
    "_drop_nones": "agentcore._drop_nones(deep)",
    "_drop_nones-list": "agentcore._drop_nones(deep_list)",
    "_drop_nones_keep_required": "agentcore._drop_nones_keep_required(deep, {})",
    "_deep_merge": "agentcore._deep_merge(deep, deep)",
    "to_h5_safe": "agentcore.to_h5_safe(deep)",
}

CHILD = """
import tulvek.agentcore as agentcore, tulvek.datakit as datakit, tulvek.viewkit as viewkit

modules = dict(agentcore=agentcore, datakit=datakit, viewkit=viewkit)
deep, deep_list = {{}}, []
for _ in range({depth}):
    deep, deep_list = {{"k": deep}}, [deep_list]
deep_inputs = dict(modules, deep=deep, deep_list=deep_list)
shallow_inputs = dict(modules, deep={{"k": {{"k": 1}}}}, deep_list=[[1]])

for name, call in {probes!r}.items():
    for attempt in (1, 2):  # a second deep call fails the same way: the guard was left
        try:
            eval(call, deep_inputs)
            outcome = "returned"
        except RecursionError:
            outcome = "RecursionError"
        print(name, attempt, outcome, flush=True)
    eval(call, shallow_inputs)  # and shallow input still works
"""


def test_deep_nesting_raises_recursion_error_in_every_walk():
    result = run_forked(CHILD.format(depth=DEPTH, probes=PROBES), check=False)
    lines = result.stdout.splitlines()
    expected = [f"{name} {attempt} RecursionError" for name in PROBES for attempt in (1, 2)]
    assert result.returncode == 0, (
        f"child died ({result.returncode}) after {lines[-1:] or 'nothing'}:\n{result.stderr[-2000:]}")
    assert lines == expected
