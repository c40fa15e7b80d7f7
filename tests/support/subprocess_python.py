"""Run a snippet in a fresh interpreter, for import-time behaviour."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap


def child_environment() -> dict[str, str]:
    """The test's environment, with the plotting backend and no bytecode files."""
    return dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1")


def checked(result: subprocess.CompletedProcess, check: bool) -> subprocess.CompletedProcess:
    if check and result.returncode != 0:
        raise AssertionError(f"snippet failed ({result.returncode}):\n{result.stderr}")
    return result


def run_python(code: str, *, check: bool = True) -> subprocess.CompletedProcess:
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, env=child_environment(), timeout=300)
    return checked(result, check)
