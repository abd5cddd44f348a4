"""One row of the reference table (ownership.py) in a fresh interpreter: the
references one exec of tarnivole.ray keeps of everything it touches, and of
each exported value, after the row's package, set-up and action on the
created module, and for a row with a retry, after a second exec that
succeeds.

Usage (scenario.run_child): ownership_row.py ROW, ROW a JSON object with
"setup" and "after_create" (code run at module level), "exports" (the names
whose values are counted) and "retry". zlib is counted unless the set-up
blocked it."""

import gc
import importlib
import importlib.util
import json
import sys
import types

from prelude import report

row = json.loads(sys.argv[1])
sys.modules.setdefault("cython_runtime", types.ModuleType("cython_runtime"))
rejected = None
exec(row["setup"])
tracked = {"builtins": sys.modules["builtins"], "cython_runtime": sys.modules["cython_runtime"]}
if sys.modules.get("zlib", True) is not None:
    zlib = importlib.import_module("zlib")
    tracked["zlib"], tracked["decompress"] = zlib, zlib.decompress
if rejected is not None:
    tracked["rejected"] = rejected
try:
    package = importlib.import_module("tarnivole_train")
except BaseException:
    package = None
values = []
if package is not None:
    tracked["package"] = package
    if hasattr(package, "__dict__"):
        tracked["package_dict"] = package.__dict__
        names = package.__dict__.get("__all__")
        if isinstance(names, (list, tuple)) or type(names).__module__ == package.__name__:
            tracked["package_all"] = names
    values = [getattr(package, name) for name in row["exports"]]


def exec_once():
    spec = importlib.util.find_spec("tarnivole.ray")
    module = importlib.util.module_from_spec(spec)
    return spec, module


def finish(spec, module):
    sys.modules["tarnivole.ray"] = module
    try:
        spec.loader.exec_module(module)
        return "ok"
    except BaseException as exc:
        sys.modules.pop("tarnivole.ray", None)
        return type(exc).__name__


spec, module = exec_once()
exec(row["after_create"])
tracked.update(module_dict=module.__dict__, spec=spec, loader=spec.loader)


def counts():
    return {k: sys.getrefcount(v) for k, v in tracked.items()}


def value_counts():
    return [sys.getrefcount(v) for v in values]


before, values_before = counts(), value_counts()
outcome = finish(spec, module)
del module
retried = None
if row["retry"]:
    # After a failed exec: the package gains the missing name, and a new
    # module object is created and executed, which succeeds.
    package.gone = object()
    second_spec, second = exec_once()
    retried = finish(second_spec, second)
    del second, second_spec
gc.collect()
after, values_after = counts(), value_counts()
report(outcome=outcome, retried=retried, deltas={k: after[k] - before[k] for k in before},
       values=[a - b for a, b in zip(values_after, values_before)])
