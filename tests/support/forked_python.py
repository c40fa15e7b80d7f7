"""Run a snippet in a fresh process forked from an interpreter that has already
imported the package and the numeric stack.

Starting a new interpreter and importing tulvek.agentcore takes many seconds; a child
forked from a parent that did the imports once starts at once. The child is still a
process of its own: a crash kills only it and shows as a negative return code (the
signal), exactly as with `subprocess.run`. Its state is the parent's after the
imports and nothing else: no test code has run there. Where the test is about
importing itself, use `run_python`, which starts a new interpreter.

One parent per test process, started on first use and ended with the process.
"""

from __future__ import annotations

import atexit
import json
import os
import pathlib
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

from support.subprocess_python import checked, child_environment

# What the parent imports before forking: what the snippets import that is slow to load.
PRELOAD = ("numpy", "scipy.sparse", "pandas", "anndata", "scanpy", "matplotlib.pyplot",
           "tulvek.agentcore", "tulvek.pl", "tulvek.plotkit", "tulvek.deg", "tulvek.datakit",
           "tulvek.viewkit", "tulvek.txlog", "tulvek.intake")

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The parent imports, then answers each request (a line of JSON on stdin) with two
# lines on a descriptor of their own, so that nothing an import prints can garble
# them: the child's pid once it is forked, then its return code.
_PARENT = r'''
import atexit, importlib, json, os, sys, traceback, types, warnings
for name in {preload!r}:
    importlib.import_module(name)
warnings.simplefilter("ignore", DeprecationWarning)  # fork() while library threads exist
answers = os.fdopen({answers}, "w", buffering=1)
answers.write("ready\n")

def run_child(request):
    """Becomes what `python -c code` is, runs the code and never returns."""
    os.setpgid(0, 0)
    for fd, path, flags in ((0, os.devnull, os.O_RDONLY),
                            (1, request["stdout"], os.O_WRONLY | os.O_TRUNC),
                            (2, request["stderr"], os.O_WRONLY | os.O_TRUNC)):
        target = os.open(path, flags)
        os.dup2(target, fd)
        os.close(target)
    os.close({answers})
    sys.stdin, sys.stdout, sys.stderr = (open(fd, mode, closefd=False) for fd, mode in
                                         ((0, "r"), (1, "w"), (2, "w")))
    os.chdir(request["cwd"])
    os.environ.clear()
    os.environ.update(request["env"])
    sys.argv = ["-c"]
    main = types.ModuleType("__main__")
    sys.modules["__main__"] = main
    code = 0
    try:
        exec(compile(request["code"], "<string>", "exec"), main.__dict__)
    except SystemExit as stop:
        if stop.code is None or isinstance(stop.code, int):
            code = stop.code or 0
        else:
            print(stop.code, file=sys.stderr)
            code = 1
    except BaseException as error:
        # The traceback starts at the snippet, as the interpreter's own would.
        traceback.print_exception(type(error), error, error.__traceback__.tb_next)
        code = 1
    try:
        atexit._run_exitfuncs()
        sys.stdout.flush()
        sys.stderr.flush()
    finally:
        os._exit(code)

for line in sys.stdin:
    request = json.loads(line)
    pid = os.fork()
    if pid == 0:
        run_child(request)
    answers.write(f"{{pid}}\n")
    _, status = os.waitpid(pid, 0)
    answers.write(f"{{os.waitstatus_to_exitcode(status)}}\n")
'''


class _Parent:
    def __init__(self) -> None:
        self._log = tempfile.TemporaryFile("w+")
        read_end, write_end = os.pipe()
        self._process = subprocess.Popen(
            [sys.executable, "-c", _PARENT.format(preload=PRELOAD, answers=write_end)],
            stdin=subprocess.PIPE, stdout=self._log, stderr=self._log, text=True,
            env=child_environment(), cwd=ROOT, pass_fds=(write_end,))
        os.close(write_end)
        self._answers, self._pending = read_end, b""
        self._lock = threading.Lock()
        if self._readline(timeout=600) != "ready":
            raise RuntimeError("the preloaded interpreter did not start:\n" + self._output())

    def _output(self) -> str:
        self._log.seek(0)
        return self._log.read()[-3000:]

    def _readline(self, timeout: float) -> str:
        # Read from the descriptor itself: both answers may come in one read, and a
        # buffered file would hide the second one from select().
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            ready, _, _ = select.select([self._answers], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise TimeoutError
            chunk = os.read(self._answers, 4096)
            if not chunk:
                raise RuntimeError("the preloaded interpreter ended:\n" + self._output())
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def run(self, code: str, env: dict[str, str], timeout: float) -> subprocess.CompletedProcess:
        args = ["python", "-c", code]
        with self._lock, tempfile.TemporaryDirectory(prefix="forked-python-") as folder:
            out, err = pathlib.Path(folder, "stdout"), pathlib.Path(folder, "stderr")
            out.touch()
            err.touch()
            request = {"code": code, "env": env, "cwd": os.getcwd(), "stdout": str(out), "stderr": str(err)}
            self._process.stdin.write(json.dumps(request) + "\n")
            self._process.stdin.flush()
            pid = int(self._readline(timeout=60))
            try:
                returncode = int(self._readline(timeout=timeout))
            except TimeoutError:
                os.killpg(pid, signal.SIGKILL)
                self._readline(timeout=60)
                raise subprocess.TimeoutExpired(args, timeout, out.read_text(), err.read_text()) from None
            return subprocess.CompletedProcess(args, returncode, out.read_text(), err.read_text())

    def close(self) -> None:
        self._process.kill()
        self._process.wait()
        os.close(self._answers)
        self._log.close()


_parent: _Parent | None = None


def run_forked(code: str, *, check: bool = True, timeout: float = 300) -> subprocess.CompletedProcess:
    """`run_python`'s twin: the snippet runs in a child forked from the preloaded
    interpreter, in the caller's working folder and environment."""
    global _parent
    if _parent is None:
        _parent = _Parent()
        atexit.register(_parent.close)
    return checked(_parent.run(textwrap.dedent(code), child_environment(), timeout), check)
