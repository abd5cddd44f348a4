"""Helpers for the scenarios the end-to-end tests run in fresh interpreters
(scenario.py). A scenario given as code runs after this file's text; a child
program in this folder imports what it uses from it. A scenario reports what
it saw with report(...), one line marked for the test to find."""

import json as _json
import sys as _sys
import traceback as _traceback

MARK = "@@RESULT@@"


def entries(exc):
    return [[f.filename, f.name, f.lineno] for f in _traceback.extract_tb(exc.__traceback__)]


def module_entries(exc):
    return [e for e in entries(exc) if e[0] == "tarnivole/ray.cpp"]


def describe(exc):
    return {"type": type(exc).__name__, "message": str(exc), "entries": module_entries(exc)}


def attempt(fn):
    try:
        return {"value": fn()}
    except BaseException as exc:
        return {"error": describe(exc)}


def import_ray():
    import importlib
    return importlib.import_module("tarnivole.ray")


def report(**values):
    _sys.stdout.write("\n" + MARK + _json.dumps(values, default=repr) + "\n")
    _sys.stdout.flush()


def interpreter_star():
    # The interpreter's own `from tarnivole_train import *`, in a fresh
    # namespace, on the package loaded afresh: None, or its exception.
    _sys.modules.pop("tarnivole_train", None)
    try:
        exec("from tarnivole_train import *", {})
    except BaseException as exc:
        return {"type": type(exc).__name__, "message": str(exc)}
    return None


def in_subinterpreter(kind, code):
    # Runs `code` in a new subinterpreter of this process and returns the
    # str it leaves in `result`. "legacy": one that shares the main
    # interpreter's GIL; "own_gil" (3.12 and later): one with its own GIL
    # that accepts only extension modules declaring support for it.
    import os
    import tempfile
    fd, path = tempfile.mkstemp()
    os.close(fd)
    wrapped = "import sys\nsys.path.insert(0, %r)\nresult = None\n%s\nopen(%r, 'w').write(str(result))\n" % (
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
    "try:\n    import tarnivole.ray\n    result = 'imported'\n"
    "except ImportError as exc:\n    result = 'ImportError: %s' % exc\n")
