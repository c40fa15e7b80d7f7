"""Loading tulvek.deg: required libraries and the optional label de-overlap package."""

from __future__ import annotations

import pytest

from support.subprocess_python import run_python


def test_flag_and_function_with_adjusttext_present():
    import adjustText

    import tulvek.deg as deg

    assert deg.ADJUST_TEXT is True
    assert deg.adjust_text is adjustText.adjust_text


@pytest.mark.parametrize("blocker", [
    pytest.param("sys.modules['adjustText'] = None", id="missing"),
    pytest.param("""
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == 'adjustText':
                    raise RuntimeError('broken install')
        sys.meta_path.insert(0, Broken())
    """, id="broken"),
])
def test_missing_or_broken_adjusttext_only_clears_the_flag(blocker):
    import textwrap

    result = run_python("import sys\n" + textwrap.dedent(blocker) + """
import tulvek.deg as deg
print(deg.ADJUST_TEXT, hasattr(deg, 'adjust_text'))
""")
    assert result.stdout == "False False\n"


def test_required_library_missing_fails_the_load():
    result = run_python("""
        import sys
        sys.modules['statsmodels'] = None
        import tulvek.deg
    """, check=False)
    assert result.returncode != 0
    assert "ImportError" in result.stderr or "ModuleNotFoundError" in result.stderr
