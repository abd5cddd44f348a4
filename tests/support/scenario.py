"""Runs one import scenario in a fresh interpreter.

The module's state is process-wide and cannot be reset, so every scenario
gets its own process, started in a temporary folder that holds the
scenario's own small ``tarnivole_train``: a fresh interpreter, or under
emulation, where an interpreter takes a second to start, a process forked
from one fresh interpreter (children/forking.py) for every scenario that
starts the interpreter as that one was started. ``run_forked`` runs one
scenario on many packages so, in every pass. The scenario's code reports
what it saw with ``report(...)`` and describes exceptions with
``describe(exc)``::

    out = scenario.run('''
        import tarnivole.ray as m
        report(names=[n for n in vars(m) if not n.startswith('__')])
    ''', package='__all__ = ["a"]\\na = 1\\n')
    self.assertEqual(out.result['names'], ['a'])

Longer programs are files under children/, run with ``run_child(name, args)``
in the same way; they import the helpers from children/prelude.py.
"""

import atexit
import functools
import importlib.util
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATED = bool(os.environ.get("TARNIVOLE_EMULATED"))
# PyPy, and the reasons of what cannot be tested on it.
PYPY = sys.implementation.name == "pypy"
PYPY_NO_REFCOUNTS = ("PyPy has no reference counts to read: no sys.getrefcount, its objects live in its own "
                     "collected heap, and the C API's counts are those of the stand-ins it makes for them")
PYPY_NO_SUBINTERPRETERS = "PyPy runs one interpreter per process: it has no subinterpreters"
# The interpreter, as the tests' reports name it.
INTERPRETER = ("PyPy " if PYPY else "CPython ") + "%d.%d" % sys.version_info[:2]

CHILDREN = os.path.join(HERE, "children")


def _load(name, path):
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path))
    module.__spec__.loader.exec_module(module)
    return module


# The helpers every scenario can use (children/prelude.py), run before a
# scenario's code; and the mark of the line a scenario reports on.
with open(os.path.join(CHILDREN, "prelude.py")) as _f:
    PRELUDE = _f.read()
MARK = _load("prelude", os.path.join(CHILDREN, "prelude.py")).MARK

# The failure table (tests/failures.py, which reads tests/failures.json):
# the failure cases every test of them takes.
failures = _load("failures", os.path.join(os.path.dirname(HERE), "failures.py"))


@dataclass
class Outcome:
    returncode: int
    stdout: str
    stderr: str
    result: dict = field(default_factory=dict)


def write_package(folder, package):
    """`package` is the source of tarnivole_train.py, or {relative path: source}."""
    if package is None:
        return
    files = {"tarnivole_train.py": package} if isinstance(package, str) else package
    for rel, source in files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(source))


def run(code, package=None, *, python_args=(), env=None, timeout=120, check=True):
    """Runs `code` (dedented) after the prelude in a fresh interpreter."""
    return _run_code(PRELUDE + textwrap.dedent(code), (), package, python_args, env, timeout, check)


def reported(output):
    """What a scenario reported (its last marked line), or {}."""
    result = {}
    for line in output.splitlines():
        if line.startswith(MARK):
            result = json.loads(line[len(MARK):])
    return result


def run_forked(code, packages, *, timeout=120):
    """Runs `code` (dedented) after the prelude once per package, each in a
    process forked from one fresh interpreter that has imported nothing of
    the project (children/forking.py): as `run` does for each, at the cost
    of one interpreter start. A list of Outcomes, in the packages' order."""
    with tempfile.TemporaryDirectory(prefix="tarnivole-forked-") as folder:
        folders = []
        for index, package in enumerate(packages):
            case = os.path.join(folder, str(index))
            os.mkdir(case)
            write_package(case, package)
            folders.append(case)
        ran = _fork_server().run(PRELUDE + textwrap.dedent(code), (), folders, timeout,
                                 workers=len(os.sched_getaffinity(0)))
    return [Outcome(returncode, stdout, stderr, reported(stdout)) for returncode, stdout, stderr in ran]


def child_code(name):
    """The code that runs children/NAME as `python -c` would run it: with the
    scenario's folder first on sys.path, and this folder (for the prelude)
    last."""
    with open(os.path.join(CHILDREN, name)) as f:
        return f"import sys\nsys.path.append({CHILDREN!r})\n" + f.read()


def run_child(name, args=(), package=None, *, python_args=(), env=None, timeout=120, check=True):
    """Runs the child program children/NAME with `args` in a fresh
    interpreter, in a folder holding `package`."""
    return _run_code(child_code(name), [str(a) for a in args], package, python_args, env, timeout, check)


def _child_env(env=None):
    child_env = dict(os.environ)
    child_env.pop("PYTHONPATH", None)
    child_env["PYTHONDONTWRITEBYTECODE"] = "1"
    child_env.update(env or {})
    return child_env


class _ForkServer:
    """children/forking.py, started once: it runs a scenario in processes
    forked from itself, as `python -c` would run it, once per folder."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tarnivole-fork-server-")
        with open(os.path.join(CHILDREN, "forking.py")) as f:
            code = f.read()
        self.errors = open(os.path.join(self.folder, "server-errors"), "w+")
        self.proc = subprocess.Popen([sys.executable, "-c", code], cwd=self.folder, env=_child_env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True)
        atexit.register(self.close)
        self.lock = threading.Lock()

    def close(self):
        """Ends the server, then releases its pipes, its error file and its
        folder, in that order."""
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.errors.close()
        shutil.rmtree(self.folder, True)

    def run(self, code, args, folders, timeout, workers=1):
        """[(returncode, stdout, stderr)] of the scenario in each folder, as
        subprocess.run gives them (a run out of time: minus SIGALRM). One
        request at a time: threads that run scenarios share the server."""
        with self.lock:
            return self._run(code, args, folders, timeout, workers)

    def _run(self, code, args, folders, timeout, workers):
        runs = [{"cwd": folder, "stdout": os.path.join(self.folder, f"{i}.out"),
                 "stderr": os.path.join(self.folder, f"{i}.err")} for i, folder in enumerate(folders)]
        request = {"code": code, "args": list(args), "timeout": int(timeout) + 1, "workers": workers, "runs": runs}
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            self.errors.seek(0)
            raise AssertionError(f"the fork server ended {self.proc.wait()}:\n{self.errors.read()[-3000:]}")
        ran = []
        for run, status in zip(runs, json.loads(answer)["statuses"]):
            with open(run["stdout"], errors="replace") as out, open(run["stderr"], errors="replace") as err:
                returncode = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
                ran.append((returncode, out.read(), err.read()))
        return ran


@functools.lru_cache(maxsize=None)
def _fork_server():
    return _ForkServer()


def _run_code(code, args, package, python_args, env, timeout, check):
    with tempfile.TemporaryDirectory(prefix="tarnivole-scenario-") as folder:
        write_package(folder, package)
        if EMULATED and not python_args and not env:
            (returncode, stdout, stderr), = _fork_server().run(code, args, [folder], timeout)
            if returncode == -signal.SIGALRM:
                raise subprocess.TimeoutExpired([sys.executable, "-c", code, *args], timeout)
        else:
            proc = subprocess.run(
                [sys.executable, *python_args, "-c", code, *args],
                cwd=folder, env=_child_env(env), capture_output=True, text=True, timeout=timeout)
            returncode, stdout, stderr = proc.returncode, proc.stdout, proc.stderr
    outcome = Outcome(returncode, stdout, stderr, reported(stdout))
    if check and (returncode != 0 or not outcome.result):
        raise AssertionError(
            f"scenario exited {returncode} without a report\n"
            f"--- stdout\n{stdout}\n--- stderr\n{stderr}")
    return outcome


@functools.lru_cache(maxsize=None)
def fake_version_library():
    """fake_version.c built for the machine the interpreter runs on."""
    folder = tempfile.mkdtemp(prefix="tarnivole-fake-version-")
    atexit.register(shutil.rmtree, folder, True)
    library = os.path.join(folder, "fake_version.so")
    compiler = f"{platform.machine()}-linux-gnu-gcc" if EMULATED else "cc"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, os.path.join(HERE, "fake_version.c")], check=True)
    return library


@functools.lru_cache(maxsize=None)
def version_query_replaceable():
    """Whether a preloaded library can stand in for the interpreter's
    Py_GetVersion: only where the C API comes from a shared library
    (libpython, or PyPy's libpypy, which exports it as PyPy_GetVersion).
    An interpreter whose executable links libpython in (Debian's CPython)
    defines the function itself, and the executable comes first in symbol
    look-up."""
    import ctypes

    class DlInfo(ctypes.Structure):
        _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                    ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

    info = DlInfo()
    process = ctypes.CDLL(None)
    name = "PyPy_GetVersion" if sys.implementation.name == "pypy" else "Py_GetVersion"
    address = ctypes.cast(getattr(process, name), ctypes.c_void_p)
    if not process.dladdr(address, ctypes.byref(info)) or not info.fname:
        return False
    return os.path.basename(info.fname.decode()).startswith(("libpython", "libpypy"))


def fake_version_env(version):
    """Environment for a child whose Py_GetVersion returns `version`: the
    stand-in preloaded as an embedding host could (under emulation, into the
    emulated process only)."""
    library = fake_version_library()
    if EMULATED:
        preload = {"QEMU_SET_ENV": f"LD_PRELOAD={library}"}
    else:
        preload = {"LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))}
    return dict(preload, TARNIVOLE_FAKE_VERSION=version)


# The module's own refusal of a second interpreter (its message), and, from
# 3.12, the interpreter's refusal of a module without own-GIL support in a
# subinterpreter with its own GIL ("Type: message", as the subinterpreter
# reports it): the failure table's rows.
SECOND_INTERPRETER = failures.row("second interpreter", "subinterpreters").message
_own_gil = failures.row("subinterpreter with its own GIL", "subinterpreters")
HAS_OWN_GIL = _own_gil.applies()
OWN_GIL_REFUSAL = f"{_own_gil.exception}: {_own_gil.message}"

# A small ordinary training package.
SIMPLE_PACKAGE = """\
    __all__ = ["Model", "train", "rate"]

    class Model:
        pass

    def train(model):
        return "trained"

    rate = 0.5
    hidden = "not exported"
"""
