"""Run a snippet in a fresh interpreter, for import-time behaviour."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap


def run_python(code: str, *, check: bool = True) -> subprocess.CompletedProcess:
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1")
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, env=env, timeout=300)
    if check and result.returncode != 0:
        raise AssertionError(f"snippet failed ({result.returncode}):\n{result.stderr}")
    return result
