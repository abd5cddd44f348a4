"""One point of the allocation-failure sweep (test_robustness.py) in a fresh
interpreter: allocation N, counted from the module's create slot, fails;
the import must end in a clean exception or succeed, keep only what a failed
or a successful exec may keep (ownership.py), and a second import must work.

Usage (scenario.run_child): sweep_point.py N MODE, MODE "import" (a plain
import), "manual" (created and executed without an entry in the module
table, so that the exec registers the module itself) or "fresh" (a plain
import in a process where nothing the module makes or imports exists yet:
no "cython_runtime" and no zlib, so that the exec makes both)."""

import gc
import importlib.machinery
import importlib.util
import sys
import types

import _testcapi
import tarnivole  # the namespace package the module is found in
import tarnivole_train  # the scenario's package, in the current folder
from prelude import module_entries, report

n, mode = int(sys.argv[1]), sys.argv[2]
manual, fresh = mode == "manual", mode == "fresh"
tracked = {"builtins": sys.modules["builtins"], "package": tarnivole_train, "package_dict": tarnivole_train.__dict__}
if fresh:
    premade = {"cython_runtime", "zlib"} & set(sys.modules)
    if premade:
        sys.exit(f"not a fresh process: {sorted(premade)} already imported")
    # "cython_runtime" does not exist yet: its count before is that of a
    # stand-in held as it will be, by the module table and `tracked`.
    sys.modules["cython_runtime (stand-in)"] = tracked["cython_runtime"] = types.ModuleType("cython_runtime")
else:
    import zlib
    sys.modules["cython_runtime"] = types.ModuleType("cython_runtime")
    tracked.update(cython_runtime=sys.modules["cython_runtime"], zlib=zlib, decompress=zlib.decompress)
values = [getattr(tarnivole_train, k) for k in tarnivole_train.__all__]


def counts():
    return {k: sys.getrefcount(v) for k, v in tracked.items()}


def value_counts():
    return [sys.getrefcount(v) for v in values]


# Plain classes: the import system only calls these methods, and the abstract
# base classes would import typing into every child (milliseconds per point).
class FailFromCreate:
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        _testcapi.set_nomemory(n, n + 1)
        return self.loader.create_module(spec)

    def exec_module(self, module):
        self.loader.exec_module(module)


class Finder:
    def find_spec(self, name, path, target=None):
        if name != "tarnivole.ray":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        spec.loader = FailFromCreate(spec.loader)
        return spec


def attempt():
    try:
        if manual:
            spec = Finder().find_spec("tarnivole.ray", tarnivole.__path__)
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        else:
            importlib.import_module("tarnivole.ray")
        outcome = None
    except BaseException as exc:
        outcome = exc
    try:
        # Reached only if the import made fewer than n + 1 allocations.
        [bytearray(64) for _ in range(64)]
        beyond = False
    except MemoryError:
        beyond = True
    _testcapi.remove_mem_hooks()
    return outcome, beyond


before, values_before = counts(), value_counts()
if fresh:
    del sys.modules["cython_runtime (stand-in)"], tracked["cython_runtime"]
modules_before = set(sys.modules)
sys.meta_path.insert(0, Finder())
outcome, beyond = attempt()
sys.meta_path.pop(0)
lines = [] if outcome is None else sorted({e[2] for e in module_entries(outcome)})
message = None if outcome is None else str(outcome)
outcome = None if outcome is None else type(outcome).__name__
sys.modules.pop("tarnivole.ray", None)
import tarnivole.ray as m
correct = [(k, getattr(m, k) is getattr(tarnivole_train, k)) for k in tarnivole_train.__all__]
if fresh and "cython_runtime" in sys.modules:
    tracked["cython_runtime"] = sys.modules["cython_runtime"]
gc.collect()
after, values_after = counts(), value_counts()
# A failure the interpreter handles itself may import modules of its own
# (3.14 and later load annotationlib on some of those paths); a global of
# theirs that names builtins is theirs, not the alias's.
after["builtins"] -= sum(value is tracked["builtins"] for name in set(sys.modules) - modules_before
                         if name != "tarnivole.ray" for value in vars(sys.modules[name]).values())
report(n=n, outcome=outcome, message=message, lines=lines, beyond=beyond, correct=correct, test=m.__test__,
       builtins=vars(m).get("__builtins__") is tracked["builtins"], registered=sys.modules["tarnivole.ray"] is m,
       deltas={k: after[k] - before[k] if k in after else None for k in before},
       values=[a - b for a, b in zip(values_after, values_before)])
