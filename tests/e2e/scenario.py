"""Runs one import scenario in a fresh interpreter.

The module's state is process-wide and cannot be reset, so every scenario
gets its own subprocess, started in a temporary folder that holds the
scenario's own small ``tarnivole_train``. The scenario's code reports what it
saw with ``report(...)`` and describes exceptions with ``describe(exc)``::

    out = scenario.run('''
        import tarnivole.ray as m
        report(names=[n for n in vars(m) if not n.startswith('__')])
    ''', package='__all__ = ["a"]\\na = 1\\n')
    self.assertEqual(out.result['names'], ['a'])
"""

import atexit
import functools
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATED = bool(os.environ.get("TARNIVOLE_EMULATED"))

MARK = "@@RESULT@@"

# Helpers every scenario can use.
PRELUDE = textwrap.dedent(f"""\
    import json as _json, sys as _sys, traceback as _traceback

    def entries(exc):
        return [[f.filename, f.name, f.lineno] for f in _traceback.extract_tb(exc.__traceback__)]

    def module_entries(exc):
        return [e for e in entries(exc) if e[0] == "tarnivole/ray.cpp"]

    def describe(exc):
        return {{"type": type(exc).__name__, "message": str(exc), "entries": module_entries(exc)}}

    def attempt(fn):
        try:
            return {{"value": fn()}}
        except BaseException as exc:
            return {{"error": describe(exc)}}

    def import_ray():
        import importlib
        return importlib.import_module("tarnivole.ray")

    def report(**values):
        _sys.stdout.write("\\n{MARK}" + _json.dumps(values, default=repr) + "\\n")
        _sys.stdout.flush()

    def interpreter_star():
        # The interpreter's own `from tarnivole_train import *`, in a fresh
        # namespace, on the package loaded afresh: None, or its exception.
        _sys.modules.pop("tarnivole_train", None)
        try:
            exec("from tarnivole_train import *", {{}})
        except BaseException as exc:
            return {{"type": type(exc).__name__, "message": str(exc)}}
        return None

    def in_subinterpreter(kind, code):
        # Runs `code` in a new subinterpreter of this process and returns the
        # str it leaves in `result`. "legacy": one that shares the main
        # interpreter's GIL; "own_gil" (3.12 and later): one with its own GIL
        # that accepts only extension modules declaring support for it.
        import os, tempfile
        fd, path = tempfile.mkstemp()
        os.close(fd)
        wrapped = "import sys\\nsys.path.insert(0, %r)\\nresult = None\\n%s\\nopen(%r, 'w').write(str(result))\\n" % (
            os.getcwd(), code, path)
        try:
            if kind == "legacy":
                import _testcapi
                _testcapi.run_in_subinterp(wrapped)
            elif _sys.version_info >= (3, 13):
                import _interpreters
                interp = _interpreters.create("isolated")
                try:
                    _interpreters.exec(interp, wrapped)
                finally:
                    _interpreters.destroy(interp)
            else:
                import _testcapi
                _testcapi.run_in_subinterp_with_config(
                    wrapped, use_main_obmalloc=False, allow_fork=False, allow_exec=False, allow_threads=True,
                    allow_daemon_threads=False, check_multi_interp_extensions=True, gil=2)  # 2: its own
            with open(path) as f:
                return f.read()
        finally:
            os.unlink(path)

    IMPORT_IN_SUBINTERPRETER = (
        "try:\\n    import tarnivole.ray\\n    result = 'imported'\\n"
        "except ImportError as exc:\\n    result = 'ImportError: %s' % exc\\n")
""")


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
    with tempfile.TemporaryDirectory(prefix="tarnivole-scenario-") as folder:
        write_package(folder, package)
        child_env = dict(os.environ)
        child_env.pop("PYTHONPATH", None)
        child_env["PYTHONDONTWRITEBYTECODE"] = "1"
        child_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, *python_args, "-c", PRELUDE + textwrap.dedent(code)],
            cwd=folder, env=child_env, capture_output=True, text=True, timeout=timeout)
    result = {}
    for line in proc.stdout.splitlines():
        if line.startswith(MARK):
            result = json.loads(line[len(MARK):])
    outcome = Outcome(proc.returncode, proc.stdout, proc.stderr, result)
    if check and (proc.returncode != 0 or not result):
        raise AssertionError(
            f"scenario exited {proc.returncode} without a report\n"
            f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")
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
    Py_GetVersion: only where the C API comes from a shared libpython. An
    interpreter whose executable links libpython in (Debian's) defines the
    function itself, and the executable comes first in symbol look-up."""
    import ctypes

    class DlInfo(ctypes.Structure):
        _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                    ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

    info = DlInfo()
    address = ctypes.cast(ctypes.pythonapi.Py_GetVersion, ctypes.c_void_p)
    if not ctypes.CDLL(None).dladdr(address, ctypes.byref(info)) or not info.fname:
        return False
    return os.path.basename(info.fname.decode()).startswith("libpython")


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


# The module's own refusal of a second interpreter, and, from 3.12, the
# interpreter's refusal of a module without own-GIL support in a
# subinterpreter with its own GIL.
SECOND_INTERPRETER = ("Interpreter change detected - this module can only be loaded "
                      "into one interpreter per process.")
HAS_OWN_GIL = sys.version_info >= (3, 12)
OWN_GIL_REFUSAL = "ImportError: module tarnivole.ray does not support loading in subinterpreters"

# Set-up code: a key of the module table with the hash of "tarnivole_train"
# whose comparison raises, so that looking the package up fails.
COLLIDING_KEY = """
import sys
class Colliding:
    def __hash__(self):
        return hash("tarnivole_train")
    def __eq__(self, other):
        raise ArithmeticError("compared")
sys.modules[Colliding()] = None
"""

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
