"""Real modules as training packages (test_namespaces.py): every module
named, and every submodule found beneath a package, is put into the module
table as tarnivole_train in a process of its own, forked from this one by
the fork harness (forking.py; the alias imports once per process), which
imports tarnivole.ray and then runs the interpreter's own `from
tarnivole_train import *` on the same module object. The two must give the same names in the same order as the
same objects, or fail with the same exception type and message.

Usage (scenario.run_child): namespaces.py PLAN, PLAN a JSON object:

    roots      top-level names: each, and every submodule found beneath it
    extra      names to compare that no file stands for (modules a package
               makes at run time)
    leave_out  {pattern: reason}: modules matching a pattern (fnmatch), or
               beneath one that does, are not imported
    timeout    seconds one module may take before its process is ended
    workers    processes at once
    every      compare every module (1), or every Nth of them in order

Reports `before` (the alias's own names, before its star import), `left_out`
({module: pattern}), `found` (the count of modules not left out) and
`results`, one per module compared or tried:
{"module", "names"} when the two agree, {"module", "error"} when both fail
alike, {"module", "differences"} when they do not, {"module", "import_error"}
when the module itself cannot be imported, {"module", "crashed"} when its
process ended without a result.
"""

import builtins
import faulthandler
import fnmatch
import importlib
import importlib.util
import json
import os
import pkgutil
import signal
import sys
import tempfile
import types

from forking import fork, fork_each
from prelude import describe, import_ray, report

PLAN = json.loads(sys.argv[1])
LEAVE_OUT = PLAN["leave_out"]


def pattern_for(name):
    """The leave_out pattern that covers `name`, or None."""
    for pattern in LEAVE_OUT:
        if fnmatch.fnmatchcase(name, pattern) or fnmatch.fnmatchcase(name, pattern + ".*"):
            return pattern
    return None


def submodules(package, paths):
    """The submodules found in `paths`, a package's folders, depth first,
    without importing anything."""
    for info in sorted(pkgutil.iter_modules(paths, package + "."), key=lambda i: i.name):
        yield info.name
        if info.ispkg:
            tail = info.name.rpartition(".")[2]
            yield from submodules(info.name, [p for p in (os.path.join(path, tail) for path in paths)
                                              if os.path.isdir(p)])


def modules(left_out):
    """Every module to try, in order; those the plan leaves out go into
    `left_out` instead."""
    for top in PLAN["roots"]:
        found = [top]
        try:
            spec = importlib.util.find_spec(top)
        except Exception:  # found or not, the module's own process says why
            spec = None
        if spec is not None and spec.submodule_search_locations:
            found.extend(submodules(top, list(spec.submodule_search_locations)))
        for name in found:
            pattern = pattern_for(name)
            if pattern is None:
                yield name
            else:
                left_out[name] = pattern
    for name in PLAN["extra"]:
        pattern = pattern_for(name)
        if pattern is None:
            yield name
        else:
            left_out[name] = pattern


def interpreter_star(module):
    """The interpreter's own from-import-all of `module` under the name
    tarnivole_train: the stores it makes into an empty namespace, which
    keeps the first position and the last value of each name."""
    sys.modules["tarnivole_train"] = module
    namespace = {}
    try:
        exec("from tarnivole_train import *", {"__builtins__": builtins}, namespace)
    except BaseException as exc:
        return None, {"type": type(exc).__name__, "message": str(exc)}
    return namespace, None


def short(value):
    text = repr(value)
    return text if len(text) <= 120 else text[:117] + "..."


def differences(alias, star, before):
    """What the alias's namespace does not share with the interpreter's
    stores applied to the alias's own names: positions of names it had
    already keep, new names follow in the interpreter's order, and
    `__test__` is the alias's own new empty dict."""
    expected = dict.fromkeys(before)
    expected.update(dict.fromkeys(star))
    expected.setdefault("__test__")
    found = []
    if list(alias) != list(expected):
        got, want = list(alias), list(expected)
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        found.append(f"order: from position {at}, the alias has {got[at:at + 5]}, expected {want[at:at + 5]}"
                     f" ({len(got)} names against {len(want)})")
    for name, value in star.items():
        if name != "__test__" and name in alias and alias[name] is not value:
            found.append(f"value of {name!r}: the alias has {short(alias[name])}, the interpreter {short(value)}")
    if not (type(alias.get("__test__")) is dict and alias["__test__"] == {} and alias["__test__"] is not star.get("__test__")):
        found.append(f"__test__: {short(alias.get('__test__'))}")
    return found


def missing_module(exc):
    """The module whose absence `exc` reports, itself or as its cause: a
    module that re-raises its own ImportError keeps the first as its
    context."""
    while exc is not None:
        if isinstance(exc, ModuleNotFoundError):
            return exc.name
        exc = exc.__cause__ or exc.__context__
    return None


def compare(name, before):
    """One module's result, in the process made for it."""
    try:
        module = importlib.import_module(name)
    except BaseException as exc:
        return {"import_error": {"type": type(exc).__name__, "message": str(exc), "missing": missing_module(exc)}}
    sys.modules["tarnivole_train"] = module
    try:
        alias = vars(import_ray())
        alias_error = None
    except BaseException as exc:
        alias, alias_error = None, describe(exc)
    star, star_error = interpreter_star(module)
    if alias_error is None and star_error is None:
        found = differences(alias, star, before)
        return {"differences": found} if found else {"names": len(star)}
    if alias_error is not None and star_error is not None:
        expected = dict(star_error, entries=[["tarnivole/ray.cpp", "init tarnivole.ray", 7]])
        if alias_error == expected:
            return {"error": star_error}
    return {"differences": [f"the alias: {alias_error or 'succeeded'}; the interpreter: {star_error or 'succeeded'}"]}


def own_home(home):
    """Gives this process a home of its own: a module that makes its folder
    there when imported (idlelib's ~/.idlerc: it checks, then makes it)
    would race the processes importing it beside this one."""
    os.mkdir(home)
    os.environ["HOME"] = home
    for name, tail in (("XDG_CACHE_HOME", ".cache"), ("XDG_CONFIG_HOME", ".config"),
                       ("XDG_DATA_HOME", ".local/share"), ("XDG_STATE_HOME", ".local/state")):
        os.environ[name] = os.path.join(home, tail)


def in_own_process(folder, index, task):
    """Forks a process that runs `task()` with its output in a file of
    `folder` and leaves its JSON result in another; SIGALRM ends it after
    PLAN["timeout"] seconds. Returns its pid."""
    output = os.path.join(folder, f"{index}.out")
    pid = fork(output, output, PLAN["timeout"])
    if pid:
        return pid
    status = 1
    try:
        own_home(os.path.join(folder, f"{index}.home"))
        result = task()
        path = os.path.join(folder, f"{index}.json")
        with open(path + ".part", "w") as f:
            json.dump(result, f)
        os.rename(path + ".part", path)
        status = 0
    finally:
        os._exit(status)


def ended(status):
    """How a process that left no result ended."""
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM:
        return f"out of time after {PLAN['timeout']} s"
    if os.WIFSIGNALED(status):
        return f"signal {os.WTERMSIG(status)}"
    return f"exit status {os.WEXITSTATUS(status)}"


def run_all(tasks):
    """Runs `tasks` [(key, task)] in forked processes, PLAN["workers"] at a
    time; {key: result}, where a process that left no result gives
    {"crashed": how it ended and the end of its output}."""
    results = {}
    with tempfile.TemporaryDirectory(prefix="tarnivole-namespaces-") as folder:
        def start(item):
            index, (_, task) = item
            return in_own_process(folder, index, task)

        for (index, (key, _)), status in fork_each(enumerate(tasks), start, PLAN["workers"]):
            try:
                with open(os.path.join(folder, f"{index}.json")) as f:
                    results[key] = json.load(f)
            except FileNotFoundError:
                with open(os.path.join(folder, f"{index}.out"), errors="replace") as f:
                    results[key] = {"crashed": f"{ended(status)}: {f.read()[-2000:]}"}
    return results


def probe():
    """The alias's own names before its star import: those of an import
    whose star import adds nothing (its `__test__` comes after)."""
    empty = types.ModuleType("tarnivole_train")
    empty.__all__ = []
    sys.modules["tarnivole_train"] = empty
    return [k for k in vars(import_ray()) if k != "__test__"]


# A process that runs out of time shows where it was, then ends as the
# signal's default action ends it. An alarm needs no watchdog thread: under
# qemu-user a process forked from one that has ended a thread cannot start
# another.
faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
before = run_all([("probe", probe)])["probe"]
left_out = {}
found = list(modules(left_out))
names = found[::PLAN["every"]]
results = []
if isinstance(before, list):
    results = run_all([(name, lambda name=name: compare(name, before)) for name in names])
    results = [dict(results[name], module=name) for name in names]
report(before=before, left_out=left_out, found=len(found), results=results)
