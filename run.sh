#!/usr/bin/env bash
# Sets up a CPython 3.12 virtual environment in .venv, installs tulvek into it
# (which builds every extension module), then runs the demo or the tests.
#   ./run.sh demo    build if needed, then run the demo notebook (examples/demo.py)
#   ./run.sh test    build if needed, then run the test suite (extra arguments go to pytest)
#
# The build requirements live in .venv and the build runs without isolation in the
# persistent folder build/, so the compiler always sees the same paths: a run after a
# change recompiles only what the change touches, and a run with no change skips the
# install altogether (a fingerprint of the sources is kept in .venv).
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

# Everything the installed package is built from.
source_fingerprint() {
  find CMakeLists.txt pyproject.toml cmake src -type f ! -name '*.pyc' -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

case "${1:-}" in
  demo|test) ;;
  *) echo "usage: $0 demo|test [pytest arguments]" >&2; exit 2 ;;
esac

if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
fi
stamp=.venv/tulvek-source-fingerprint
fingerprint=$(source_fingerprint)
if [ "$(cat "$stamp" 2>/dev/null)" != "$fingerprint" ]; then
  echo "Building tulvek (the first build compiles every C++ module and takes several minutes) ..."
  # One build at a time in build/ (the suite's rebuild test takes the same lock).
  mkdir -p build
  exec 9>build/.lock
  if command -v flock >/dev/null 2>&1; then flock 9; fi
  rm -f "$stamp"
  .venv/bin/python -m pip install --quiet --upgrade pip
  # The build requirements of pyproject.toml, plus CMake and Ninja, installed once into .venv.
  mapfile -t requires < <(.venv/bin/python -c \
    "import tomllib; print(*tomllib.load(open('pyproject.toml', 'rb'))['build-system']['requires'], sep='\n')")
  .venv/bin/python -m pip install --quiet "${requires[@]}" cmake ninja
  .venv/bin/python -m pip install --quiet --no-build-isolation ".[test]"
  echo "$fingerprint" > "$stamp"
  exec 9>&-
fi

if [ "$1" = demo ]; then
  exec .venv/bin/python examples/demo.py
else
  exec .venv/bin/python -m pytest "${@:2}"
fi
