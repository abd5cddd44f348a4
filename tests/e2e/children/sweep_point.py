"""One point of the allocation-failure sweep (test_robustness.py) in a fresh
interpreter: allocation N, counted from the module's create slot, fails;
the import must end in a clean exception or succeed, keep only what a failed
or a successful exec may keep (ownership.py), and a second import must work.

Usage (scenario.run_child): sweep_point.py N MODE, MODE "import" (a plain
import) or "manual" (created and executed without an entry in the module
table, so that the exec registers the module itself)."""

import gc
import importlib.abc
import importlib.machinery
import importlib.util
import sys
import types
import zlib

import _testcapi
import tarnivole  # the namespace package the module is found in
import tarnivole_train  # the scenario's package, in the current folder
from prelude import module_entries, report

n, manual = int(sys.argv[1]), sys.argv[2] == "manual"
sys.modules["cython_runtime"] = types.ModuleType("cython_runtime")
tracked = {"builtins": sys.modules["builtins"], "cython_runtime": sys.modules["cython_runtime"], "zlib": zlib,
           "decompress": zlib.decompress, "package": tarnivole_train, "package_dict": tarnivole_train.__dict__}
values = [getattr(tarnivole_train, k) for k in tarnivole_train.__all__]


def counts():
    return {k: sys.getrefcount(v) for k, v in tracked.items()}


def value_counts():
    return [sys.getrefcount(v) for v in values]


class FailFromCreate(importlib.abc.Loader):
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        _testcapi.set_nomemory(n, n + 1)
        return self.loader.create_module(spec)

    def exec_module(self, module):
        self.loader.exec_module(module)


class Finder(importlib.abc.MetaPathFinder):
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
modules_before = set(sys.modules)
sys.meta_path.insert(0, Finder())
outcome, beyond = attempt()
sys.meta_path.pop(0)
lines = [] if outcome is None else sorted({e[2] for e in module_entries(outcome)})
outcome = None if outcome is None else type(outcome).__name__
sys.modules.pop("tarnivole.ray", None)
import tarnivole.ray as m
correct = [(k, getattr(m, k) is getattr(tarnivole_train, k)) for k in tarnivole_train.__all__]
gc.collect()
after, values_after = counts(), value_counts()
# A failure the interpreter handles itself may import modules of its own
# (3.14 and later load annotationlib on some of those paths); a global of
# theirs that names builtins is theirs, not the alias's.
after["builtins"] -= sum(value is tracked["builtins"] for name in set(sys.modules) - modules_before
                         if name != "tarnivole.ray" for value in vars(sys.modules[name]).values())
report(n=n, outcome=outcome, lines=lines, beyond=beyond, correct=correct, test=m.__test__,
       registered=sys.modules["tarnivole.ray"] is m, deltas={k: after[k] - before[k] for k in before},
       values=[a - b for a, b in zip(values_after, values_before)])
