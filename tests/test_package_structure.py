"""Every public function of every module looks like a Python function to `inspect`."""

from __future__ import annotations

import importlib
import inspect

import pytest

MODULES = ["agentcore", "plotkit", "viewkit", "datakit", "txlog", "deg", "intake", "pl"]


def _own_callables(module_name):
    module = importlib.import_module(f"tulvek.{module_name}")
    for name, value in vars(module).items():
        if name.startswith("__") or isinstance(value, type) or inspect.ismodule(value):
            continue
        if callable(value) and getattr(value, "__module__", None) == module.__name__:
            yield name, value


def _public_methods(module_name):
    module = importlib.import_module(f"tulvek.{module_name}")
    for class_name, cls in vars(module).items():
        if isinstance(cls, type) and cls.__module__ == module.__name__ and not hasattr(cls, "__dataclass_fields__"):
            for name, value in vars(cls).items():
                if callable(value):
                    yield f"{class_name}.{name}", value


CALLABLES = [pytest.param(fn, id=f"{m}.{name}") for m in MODULES for name, fn in _own_callables(m)]
METHODS = [pytest.param(fn, id=f"{m}.{name}") for m in MODULES for name, fn in _public_methods(m)]


@pytest.mark.parametrize("fn", CALLABLES + METHODS)
def test_signature_is_readable_and_consistent(fn):
    signature = inspect.signature(fn)
    assert fn.__name__ and fn.__qualname__.endswith(fn.__name__)
    kinds = [p.kind for p in signature.parameters.values()]
    assert kinds == sorted(kinds), "parameter kinds out of order"
    keyword_defaults = {p.name: p.default for p in signature.parameters.values()
                        if p.kind is p.KEYWORD_ONLY and p.default is not p.empty}
    assert (fn.__kwdefaults__ or {}) == keyword_defaults


@pytest.mark.parametrize("module", ["plotkit"])
def test_tools_take_the_data_matrix_first_then_keywords(module):
    plotkit = importlib.import_module(f"tulvek.{module}")
    for name, tool in plotkit.TOOL_FUNCS.items():
        first, *rest = inspect.signature(tool).parameters.values()
        assert first.name in {"adata", "adata_t"} and first.default is first.empty, name
        assert all(p.kind is p.KEYWORD_ONLY for p in rest), name
        assert "show" in {p.name for p in rest}, name
