"""Reference and memory audit of repeated imports, in the manner of the
interpreter's own leak hunting: after warm-up runs, every run of a sequence
of imports is followed by a clearing of the interpreter's caches and a full
collection, and the change of sys.gettotalrefcount() and
sys.getallocatedblocks() is taken per run. The alias, tarnivole.ray, runs
next to a pure-Python alias (a module holding `from tarnivole_train import
*`), each sequence in a fresh interpreter of its own.

Only a debug build has sys.gettotalrefcount(). The module it loads is the
release build, whose own Py_INCREF and Py_DECREF are inline and do not touch
the interpreter's total; only what the interpreter's functions do is
counted. So a reference the module receives from the interpreter and
releases itself moves the total by +1 without being kept, and one it takes
itself and the interpreter releases moves it by -1. Those moves are fixed
by the code path, and they are spelled out below; the block count sees no
such thing and is exact.

What a failed exec keeps by design (tests/support/ownership.py): the state's
reference to the module's globals (and so the globals and all they hold:
the ModuleSpec, the loader, the file name, __builtins__...), to builtins, to the
shared runtime module, and, past the string set-up, to each of the ten
table strings; a later exec overwrites them without releasing them. The
audit finds those globals after each failed attempt, releases exactly those
references afterwards, one attempt at a time, and checks that this frees
every block the attempt kept and every counted reference but the fixed
moves: nothing else is kept.

python bench/refaudit.py prints the same figures for the interpreter that
runs it.
"""

import json
import os
import re
import sys
import unittest

import scenario
from distribution import ROOT
from scenario import failures

# The table strings, in table order. Releasing a reference to an immortal one
# does nothing, as taking it did.
with open(os.path.join(ROOT, "runtime", "strings.def")) as _f:
    TABLE_STRINGS = re.findall(r'^TARNIVOLE_STRING\(\w+, "(.*)"\)$', _f.read(), re.M)

# The training package fails while audit_switch.broken is true.
SWITCH = "broken = False\n"
PACKAGE = ("import audit_switch\n"
           "if audit_switch.broken:\n"
           "    raise LookupError('not yet')\n"
           "__all__ = ['a', 'b', 'Model']\n"
           "a = object()\n"
           "b = object()\n"
           "class Model:\n"
           "    pass\n")
PURE_ALIAS = "from tarnivole_train import *\n"

# Per failed attempt the state keeps one set of globals: 7 blocks, the dict
# and its key table, the ModuleSpec and its list of uninitialised
# submodules, the loader, the file name and the package name ("tarnivole",
# made afresh by the ModuleSpec's parent property); the table strings and
# the modules the state refers to exist already. Released, that frees 21
# counted references past the string set-up (18 when zlib is blocked: not
# the 3 mortal table strings). The total moves by 32 (22): those, plus the
# moves below.
#
# Moves of the total per failed attempt that keep nothing (see the module
# docstring): counted references the module releases with an inline
# Py_DECREF, less the one it takes inline and keeps, the state's reference
# to the globals (released through the interpreter by the audit).
#   create slot: the ModuleSpec's name, loader, origin and parent,
#     fetched and released (submodule_search_locations: None, immortal)   4
#   string set-up: "decompress", zlib, zlib.decompress, the memory view,
#     the inflated table                                                  5
#   package import: its locals dict and from-list                         2
#   traceback entry: the frame, which the traceback goes on holding       1
#   the state's reference to the globals                                 -1
AFTER_STRINGS_MOVES = 4 + 5 + 2 + 1 - 1
# Failing at the import of zlib: the create slot's 4 and "decompress"; no
# traceback entry is made before the strings exist.
ZLIB_MOVES = 4 + 1 - 1
# The stable-ABI build (built for the API of 3.10, run here on a later
# version) moves the total otherwise: it takes the state's references to
# builtins and to the shared runtime module inline (3.10 has no call that
# returns a new reference to a module-table entry), which the audit releases
# through the interpreter, 2 per failed attempt; and its traceback entry's
# frame comes from a generator, which it drops inline, 1 more.
if failures.STABLE_ABI:
    AFTER_STRINGS_MOVES += -2 + 1
    ZLIB_MOVES += -2
# A repeated import of the alias after a success: the create slot hands the
# import system the existing module with a reference it took inline, and
# the import system releases it; the exec does nothing.
REUSED_MODULE_MOVES = -1

# A fault, not a design: on every import of the alias after the first
# success, the create slot (tarnivole/ray.cpp, __pyx_pymod_create:
# `if (__pyx_m) return __Pyx_NewRef(__pyx_m);`) returns the module that is
# already executed. The interpreter treats what a create slot returns as
# new: PyModule_FromDefAndSpec sets its md_state to NULL without freeing
# it, and PyModule_ExecDef then allocates a new one (PyMem_Malloc(0) for
# m_size 0), so the previous one, one small block, is lost per import.
REUSED_MODULE_LOST_BLOCKS = 1

# Each sequence: what runs once first, the imports of one run (True: the
# package is broken for that import), the expected outcome of each, and
# for a failing alias what the audit releases per attempt.
ROWS = {
    "failed import, then a retry that fails": dict(
        package=PACKAGE, imports=[True, True], outcomes=["LookupError", "LookupError"],
        kept=dict(strings=True, moves=AFTER_STRINGS_MOVES)),
    "package missing, retried": dict(
        package=None, imports=[False, False], outcomes=["ModuleNotFoundError", "ModuleNotFoundError"],
        kept=dict(strings=True, moves=AFTER_STRINGS_MOVES)),
    # The pure alias needs no zlib: only the alias fails.
    "zlib blocked, retried": dict(
        package=PACKAGE, imports=[False, False], outcomes=["ImportError", "ImportError"],
        setup="sys.modules['zlib'] = None", pure=False, kept=dict(strings=False, moves=ZLIB_MOVES)),
    "import, drop from sys.modules, import again": dict(
        package=PACKAGE, imports=[False], outcomes=["ok"], moves=REUSED_MODULE_MOVES),
    # Fail, fix, succeed once; then each run breaks the package and fixes
    # it again. The alias keeps its module after the first success, so its
    # imports no longer reach the package; the pure alias fails and succeeds.
    "after fail, fix, succeed: break and fix again": dict(
        package=PACKAGE, first=[True, False], imports=[True, False], outcomes=["ok", "ok"],
        pure_outcomes=["LookupError", "ok"], moves=REUSED_MODULE_MOVES),
}

WARMUPS = 4
RUNS = 12

# One sequence in a fresh interpreter: sys.argv[1] holds the parameters.
# Everything the measuring loop needs is made before it; what a run leaves
# is kept in arrays of machine integers, which hold no objects. The loops
# are uniform (same code for warm-up and measured runs), so that nothing
# made on the first pass through a line counts.
CHILD = r"""
import array, ctypes, gc, importlib, json, sys
import audit_switch
p = json.loads(sys.argv[1])
target, runs, warmups = p["target"], p["runs"], p["warmups"]
exec(p["setup"])
NAMES = ("ok", "LookupError", "ModuleNotFoundError", "ImportError", "other")
per_run = len(p["imports"])
total = (warmups + runs) * per_run
outcomes = array.array("b", [0] * total)
refs = array.array("q", [0] * (warmups + runs))
blocks = array.array("q", [0] * (warmups + runs))
kept_ids = array.array("q", [0] * (2 * total))  # room for more than one per attempt
found = array.array("q", [0, 0])  # kept globals found, attempts made
clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
decref = ctypes.pythonapi.Py_DecRef
decref.argtypes = [ctypes.py_object]

def attempt(broken):
    audit_switch.broken = broken
    sys.modules.pop(target, None)
    sys.modules.pop("tarnivole_train", None)
    try:
        importlib.import_module(target)
        code = 0
    except Exception as exc:
        name = type(exc).__name__
        code = NAMES.index(name) if name in NAMES else len(NAMES) - 1
    sys.modules.pop(target, None)
    return code

def kept_globals():
    # Globals of the alias that no module holds any more.
    live = sys.modules.get("tarnivole.ray")
    live = None if live is None else vars(live)
    return [o for o in gc.get_objects()
            if type(o) is dict and o is not live and o.get("__name__") == "tarnivole.ray" and "__builtins__" in o]

def record():
    if not p["record"]:
        return
    for d in kept_globals():
        if id(d) not in kept_ids[:found[0]] and found[0] < len(kept_ids):
            kept_ids[found[0]] = id(d)
            found[0] += 1

def measure(i):
    clear_caches()
    gc.collect()
    refs[i] = sys.gettotalrefcount()
    blocks[i] = sys.getallocatedblocks()

for broken in p["first"]:
    attempt(broken)
for i in range(warmups + runs):
    for broken in p["imports"]:
        outcomes[found[1]] = attempt(broken)
        found[1] += 1
        record()
    measure(i)

result = dict(outcomes=[NAMES[c] for c in outcomes[warmups * per_run:]],
              refs=[refs[i] - refs[i - 1] for i in range(warmups, warmups + runs)],
              blocks=[blocks[i] - blocks[i - 1] for i in range(warmups, warmups + runs)],
              kept=found[0], attempts=found[1])

if p["record"]:
    # Releases, one attempt at a time, the references the state took for it
    # and overwrote at the next attempt: the last attempt's are still the
    # state's own and stay. The first attempts' releases warm the loop up.
    undo_refs = array.array("q", [0] * total)
    undo_blocks = array.array("q", [0] * total)
    strings = [sys.intern(s) for s in p["strings"]]
    builtins_module, runtime = sys.modules["builtins"], sys.modules["cython_runtime"]

    def release(k):
        # Found afresh each time: a reference held across the loop would be
        # released inside the measurement.
        decref(next(d for d in kept_globals() if id(d) == kept_ids[k]))
        decref(builtins_module)
        decref(runtime)
        for s in strings:
            decref(s)

    def measure_undo(k):
        clear_caches()
        gc.collect()
        undo_refs[k] = sys.gettotalrefcount()
        undo_blocks[k] = sys.getallocatedblocks()

    measure_undo(0)
    for k in range(min(found[0], total) - 1):
        release(k)
        measure_undo(k + 1)
    first = warmups * per_run + 1
    result.update(undo_refs=[undo_refs[k] - undo_refs[k - 1] for k in range(first, total)],
                  undo_blocks=[undo_blocks[k] - undo_blocks[k - 1] for k in range(first, total)])
report(**result)
"""


def params(row, target, runs=RUNS, warmups=WARMUPS):
    alias = target == "tarnivole.ray"
    kept = row.get("kept") if alias else None
    return dict(target=target, runs=runs, warmups=warmups, setup=row.get("setup", ""),
                first=row.get("first", []), imports=row["imports"], record=kept is not None,
                strings=TABLE_STRINGS if kept and kept["strings"] else [])


def run_row(row, target, **counts):
    files = {"audit_switch.py": SWITCH, "pure_alias.py": PURE_ALIAS}
    if row["package"] is not None:
        files["tarnivole_train.py"] = row["package"]
    argv = json.dumps(params(row, target, **counts))
    return scenario.run(f"import sys\nsys.argv[1:] = [{argv!r}]\n" + CHILD, files).result


def per_attempt(values, imports):
    return sum(values) / (len(values) * imports)


def summary(title, row, alias, pure):
    """One line per sequence: the figures per attempt."""
    n = len(row["imports"])
    line = (f"{title}: alias {per_attempt(alias['refs'], n):+g} refs {per_attempt(alias['blocks'], n):+g} blocks"
            " per attempt")
    if "undo_refs" in alias:
        line += (f" (released, the designed keep frees {-per_attempt(alias['undo_refs'], 1):g} refs"
                 f" {-per_attempt(alias['undo_blocks'], 1):g} blocks)")
    if pure is not None:
        line += f"; pure alias {per_attempt(pure['refs'], n):+g} refs {per_attempt(pure['blocks'], n):+g} blocks"
    return line


def show(lines):
    print("".join(f"\n  {line}" for line in lines), file=sys.stderr, flush=True)


@unittest.skipUnless(hasattr(sys, "gettotalrefcount"),
                     "needs a debug build of CPython: sys.gettotalrefcount() counts references only there")
class RepeatedImports(unittest.TestCase):
    results = {}

    @classmethod
    def result(cls, title, target):
        key = (title, target)
        if key not in cls.results:
            cls.results[key] = run_row(ROWS[title], target)
        return cls.results[key]

    def check_outcomes(self, r, expected):
        self.assertEqual(r["outcomes"], expected * RUNS)

    def check_pure(self, title, row):
        pure = self.result(title, "pure_alias")
        self.check_outcomes(pure, row.get("pure_outcomes", row["outcomes"]))
        self.assertEqual((pure["refs"], pure["blocks"]), ([0] * RUNS, [0] * RUNS), "pure alias: refs, blocks per run")
        return pure

    def test_failed_imports_keep_only_the_designed_references(self):
        lines = []
        for title, row in ROWS.items():
            if "kept" not in row:
                continue
            with self.subTest(title):
                r = self.result(title, "tarnivole.ray")
                self.check_outcomes(r, row["outcomes"])
                n = len(row["imports"])
                # One set of globals kept per failed attempt, no more.
                self.assertEqual(r["kept"], r["attempts"])
                # The same figure every run: nothing grows.
                self.assertEqual(len(set(r["refs"])), 1, r["refs"])
                self.assertEqual(len(set(r["blocks"])), 1, r["blocks"])
                attempt_refs, attempt_blocks = r["refs"][0] / n, r["blocks"][0] / n
                # Releasing one attempt's designed references frees every
                # block it kept, and every counted reference but the moves.
                undo = list(zip(r["undo_refs"], r["undo_blocks"]))
                self.assertEqual(undo, [(row["kept"]["moves"] - attempt_refs, -attempt_blocks)] * len(undo),
                                 "(refs, blocks) freed per release, against the figures of an attempt:"
                                 f" {attempt_refs:+g} refs, {attempt_blocks:+g} blocks")
                self.assertGreater(attempt_blocks, 0)
                pure = self.check_pure(title, row) if row.get("pure", True) else None
                lines.append(summary(title, row, r, pure))
        show(lines)

    def test_repeated_successful_imports_keep_nothing_but_the_known_fault(self):
        lines = []
        for title, row in ROWS.items():
            if "kept" in row:
                continue
            with self.subTest(title):
                r = self.result(title, "tarnivole.ray")
                self.check_outcomes(r, row["outcomes"])
                n = len(row["imports"])
                self.assertEqual(r["refs"], [row["moves"] * n] * RUNS, "alias: refs per run")
                self.assertEqual(r["blocks"], [REUSED_MODULE_LOST_BLOCKS * n] * RUNS, "alias: blocks per run")
                pure = self.check_pure(title, row)
                lines.append(summary(title, row, r, pure))
        show(lines)

    # Fails while the module state block is lost on each import of an
    # executed module (REUSED_MODULE_LOST_BLOCKS); the day it passes, the
    # constant becomes 0 and this marker goes.
    @unittest.expectedFailure
    def test_repeated_successful_imports_keep_no_memory(self):
        for title, row in ROWS.items():
            if "kept" not in row:
                self.assertEqual(self.result(title, "tarnivole.ray")["blocks"], [0] * RUNS, title)


if __name__ == "__main__":
    unittest.main()
