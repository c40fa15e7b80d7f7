#!/usr/bin/env bash
# Sets up a CPython 3.12 virtual environment in .venv, installs tulvek into it
# (which builds every extension module), then runs the demo or the tests.
#   ./run.sh demo    build, then run examples/demo.py
#   ./run.sh test    build, then run the test suite
set -euo pipefail
cd "$(dirname "$0")"

find_python() {
  if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import venv' 2>/dev/null; then
    command -v python3.12; return
  fi
  local root="${PYENV_ROOT:-$HOME/.pyenv}"
  for candidate in "$root"/versions/3.12*/bin/python3.12; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "CPython 3.12 not found (looked for python3.12 on PATH and in $root/versions)" >&2
  return 1
}

case "${1:-}" in
  demo|test) ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac

if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
fi
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet ".[test]"

if [ "$1" = demo ]; then
  exec .venv/bin/python examples/demo.py
else
  exec .venv/bin/python -m pytest "${@:2}"
fi
