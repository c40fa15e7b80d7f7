"""The package's top level re-exports the tools and configuration classes lazily."""

from __future__ import annotations

import pytest

import tulvek
from support.catalogue_tables import CLASS_FIELDS, TOOLS
from support.subprocess_python import run_python


def test_all_lists_the_tools_and_configuration_classes():
    assert tulvek.__all__[:12] == TOOLS
    assert sorted(tulvek.__all__[12:]) == sorted(CLASS_FIELDS)
    assert len(set(tulvek.__all__)) == len(tulvek.__all__) == 35
    assert set(tulvek.__all__) <= set(dir(tulvek))


@pytest.mark.parametrize("name", TOOLS + list(CLASS_FIELDS))
def test_each_name_is_the_tool_modules_object(name):
    import tulvek.plotkit

    assert getattr(tulvek, name) is getattr(tulvek.plotkit, name)


def test_unknown_name_raises_attribute_error():
    with pytest.raises(AttributeError, match="module 'tulvek' has no attribute 'TOOL_FUNCS'"):
        tulvek.TOOL_FUNCS  # registries stay in the tool module


@pytest.mark.slow
def test_import_is_lazy_until_a_name_is_used():
    out = run_python("""
        import sys, tulvek
        loaded = lambda: sorted(m for m in sys.modules if m.startswith('tulvek.'))
        print(loaded())
        style = tulvek.BoxPlotStyle()
        print(type(style).__module__, style.figsize, 'tulvek.plotkit' in loaded())
        from tulvek import plot_umap, ObsFilter
        print(plot_umap.__name__, ObsFilter.__module__)
    """).stdout.splitlines()
    assert out == ["[]", "tulvek.plotkit (3.5, 3.5) True", "plot_umap tulvek.plotkit"]
