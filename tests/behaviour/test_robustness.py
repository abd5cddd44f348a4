"""Whatever the environment does, importing tarnivole.ray ends in a clean
exception or a correct module, a retry works, and references are neither
leaked nor stolen: allocation failure at every point, reference counts and
retained memory, threads, and second interpreters."""

import concurrent.futures
import os
import platform
import sys
import textwrap
import unittest

import pytest

import ownership
import scenario
from scenario import failures

# Values of their own, so that their reference counts are the module's alone.
PACKAGE = '__all__ = ["a", "b", "Model"]\na = object()\nb = object()\nclass Model:\n    pass\n'

# One child per allocation point: fail the n-th allocation counted from the
# moment the import system asks the module's loader to create it (every
# allocator domain), then retry without failures. Counting starts there so
# that only the module's own import is swept, not the finding of the spec
# before it. With "manual", the module is created and executed without an
# entry in the module table, so its exec registers itself (and that can fail).
# With "fresh", the process holds nothing the module makes or imports before
# the import ("cython_runtime", zlib), so the exec makes them and their
# allocations fail too. Afterwards the references the two attempts kept are
# checked against what a failed and a successful exec may keep
# (tests/support/ownership.py). The child is children/sweep_point.py.
def run_point(n, mode):
    return scenario.run_child("sweep_point.py", [n, mode], PACKAGE, check=False)


# How a failed allocation may end the import: MemoryError, or the documented
# exception of a step that reports the failure as its own (importing zlib for
# the strings). Each row: the exception, its message (None: any), the lines
# of its traceback entries, and whether the step runs after the globals are
# bound, so that the failed attempt has kept exactly what a failed exec keeps
# (ownership.FAILED) rather than part of it. An exec that returns success with
# an exception pending ends in the import system's SystemError, which no row
# allows, or in a later step's exception with less kept than that row says.
FAILURES = [
    ("MemoryError", None, [], False),  # create, the set-up before the strings exist, or the import system
    ("MemoryError", None, [1], True),  # registration, or __test__
    ("MemoryError", None, [7], True),  # the star import
    ("ImportError", failures.row("zlib blocked", "import").text, [], True),  # importing zlib or reading its decompress, for the strings
]


# The interpreters whose own zlib module crashes when an allocation in its
# exec fails (pyenv's CPython 3.13.0, with either build of the module).
ZLIB_EXEC_CRASHES = sys.implementation.name == "cpython" and sys.version_info[:3] == (3, 13, 0)


@unittest.skipIf(scenario.PYPY, "the sweep fails allocations through CPython's allocator hooks (_testcapi), "
                                "which PyPy has not")
@pytest.mark.sweep
class AllocationFailure(unittest.TestCase):
    def check_kept(self, r, past_setup):
        # The successful retry keeps what a success keeps; the failed attempt
        # kept what a failed exec keeps, or part of it if it failed before the
        # globals were bound, and the values it set before failing. Nothing
        # else, and never less.
        kept, failed = ownership.SUCCESS, ownership.FAILED
        for name, delta in r["deltas"].items():
            self.assertIsNotNone(delta, f"{name}: not made")
            if r["outcome"] is None:
                self.assertEqual(delta, kept[name], name)
            elif past_setup:
                self.assertEqual(delta, kept[name] + failed[name], f"{name}, failed after the set-up")
            else:
                self.assertTrue(kept[name] <= delta <= kept[name] + failed[name], f"{name}: {delta}")
        for delta in r["values"]:
            self.assertIn(delta, (1, 2) if r["outcome"] else (1,))

    def check_outcome(self, r):
        """Checks the attempt's outcome; returns whether it failed after the
        globals were bound."""
        if r["outcome"] is None:
            self.assertEqual(r["lines"], [], r)
            return False
        rows = [row for row in FAILURES if row[0] == r["outcome"] and row[2] == r["lines"]]
        self.assertTrue(rows, f"not a documented failure: {r}")
        _, message, _, past_setup = rows[0]
        if message is not None:
            self.assertEqual(r["message"], message, r)
        return past_setup

    def sweep(self, mode):
        tried, failures = 0, {}
        n, batch, done = 0, 8, False
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            while not done:
                for out in pool.map(lambda k: run_point(k, mode), range(n, n + batch)):
                    r = out.result
                    if not r:  # the child broke: say how, and stop
                        self.fail(f"point {n}+: exit {out.returncode}\n{out.stderr[-3000:]}")
                    with self.subTest(mode=mode, point=r.get("n")):
                        self.assertEqual(out.returncode, 0, out.stderr[-3000:])
                        past_setup = self.check_outcome(r)
                        self.assertTrue(all(same for _, same in r["correct"]), r)
                        self.assertEqual((r["test"], r["builtins"], r["registered"]), ({}, True, True), r)
                        self.check_kept(r, past_setup)
                    if r.get("beyond"):
                        done = True
                        break
                    tried += 1
                    if r.get("outcome"):
                        failures[r["outcome"]] = failures.get(r["outcome"], 0) + 1
                n += batch
        print(f"\n  {mode} import: allocation points tried: {tried}; import failed with {failures}",
              file=sys.stderr)
        self.assertGreater(tried, 30)

    def test_failing_each_allocation_point_of_an_import(self):
        self.sweep("import")

    def test_failing_each_allocation_point_of_an_exec_that_registers_the_module(self):
        self.sweep("manual")

    def test_failing_each_allocation_point_of_a_first_import_in_a_fresh_process(self):
        if ZLIB_EXEC_CRASHES:
            self.skipTest(f"CPython {platform.python_version()}'s own zlib module crashes in its exec (zlib_exec) "
                          "when an allocation fails there, which only zlib's first import in a fresh process "
                          "reaches: with either build of the module")
        self.sweep("fresh")


@unittest.skipIf(scenario.PYPY, scenario.PYPY_NO_REFCOUNTS)
class References(unittest.TestCase):
    def test_each_outcome_keeps_exactly_what_the_table_says(self):
        for title, row in ownership.ROWS.items():
            if row.get("fake_version") and not scenario.version_query_replaceable():
                continue  # see VersionMismatch: no stand-in version query on this interpreter
            with self.subTest(title):
                env = scenario.fake_version_env(row["fake_version"]) if row.get("fake_version") else None
                out = scenario.run_child("ownership_row.py", ownership.child_args(row), row["package"], env=env,
                                         python_args=row.get("python_args", ()))
                singles, values = ownership.expected(row)
                r = out.result
                self.assertEqual(r["outcome"], row["outcome"])
                if row.get("retry"):
                    self.assertEqual(r["retried"], "ok")
                self.assertEqual(r["deltas"], {k: v for k, v in singles.items() if k in r["deltas"]})
                self.assertEqual(r["values"], values)
                # The row tracked what it says it tracks.
                self.assertLessEqual({"builtins", "cython_runtime", "module_dict", "spec", "loader"}, set(r["deltas"]))

    def test_success_takes_one_reference_per_exported_value_and_keeps_nothing_else(self):
        out = scenario.run("""
            import gc, sys
            import tarnivole_train as t, tarnivole
            values = [getattr(t, k) for k in t.__all__]
            before = [sys.getrefcount(v) for v in values]
            package_before = sys.getrefcount(t)
            m = import_ray()
            gc.collect()
            after = [sys.getrefcount(v) for v in values]
            report(deltas=[a - b for a, b in zip(after, before)],
                   package=sys.getrefcount(t) - package_before,
                   module=sys.getrefcount(m))
        """, '__all__ = ["a", "b", "Model"]\na = object()\nb = "".join(["tw", "o"])\nclass Model:\n    pass\n')
        r = out.result
        self.assertEqual(r["deltas"], [1, 1, 1])  # the alias's dict, nothing more
        self.assertEqual(r["package"], 0)
        # sys.modules, the parent's attribute, the state's reference, m, and
        # getrefcount's argument.
        self.assertEqual(r["module"], 5)

    @unittest.skipIf(scenario.PYPY, "PyPy counts no references")
    @unittest.skipIf(sys.version_info[:2] == (3, 12),
                     "3.12 makes every interned str immortal: a reference to one is not counted")
    def test_computed_names_keep_as_many_references_as_the_interpreters_own_star_import(self):
        # Names a package makes at run time are not interned: the alias
        # interns each one as it stores it, which must leave it with the
        # references the interpreter's own star import leaves (the pure
        # alias, a module of `from tarnivole_train import *`), one per name.
        # The names the sources spell out are interned already and take
        # another path, which the other audits cover.
        # The interpreter's cache of type look-ups holds the names it was
        # asked for, until it is cleared: it is cleared before each count.
        code = """
            import sys
            import tarnivole_train as t
            clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
            names = list(t.__all__) if hasattr(t, "__all__") else [k for k in vars(t) if k.startswith("n")]
            clear()
            before = [sys.getrefcount(n) for n in names]
            if ALIAS == "pure":
                with open("pure_alias.py", "w") as f:
                    f.write("from tarnivole_train import *\\n")
                import pure_alias as m
            else:
                m = import_ray()
            clear()
            deltas = [sys.getrefcount(n) - b for n, b in zip(names, before)]
            report(names=[n for n in names if n in vars(m)], deltas=deltas)
        """
        define = "for _i in range(3):\n    globals()['n%d' % _i] = object()\n"
        shapes = [
            # Read in place and stored at once (the direct path).
            ("__all__", define + "__all__ = [''.join(['n', str(i)]) for i in range(3)]\n"),
            ("__dict__", define),
            # The first name takes the protocol: the others are staged, then
            # stored one by one.
            ("__all__ after a hook", define + "__all__ = ['hooked'] + [''.join(['n', str(i)]) for i in range(3)]\n"
             "def __getattr__(name):\n    if name == 'hooked':\n        return 0\n    raise AttributeError(name)\n"),
        ]
        for title, package in shapes:
            with self.subTest(title):
                pure, alias = (scenario.run(f"ALIAS = {kind!r}\n" + textwrap.dedent(code), package).result
                               for kind in ("pure", "ray"))
                self.assertGreaterEqual(len(pure["names"]), 3)
                self.assertEqual(alias, pure)


        out = scenario.run("""
            import gc, sys
            import tarnivole_train as t, tarnivole
            values = [t.a, t.b]
            before = [sys.getrefcount(v) for v in values]
            package_before = sys.getrefcount(t)
            r = attempt(import_ray)
            gc.collect()
            after = [sys.getrefcount(v) for v in values]
            report(error=r["error"]["type"], deltas=[a - b for a, b in zip(after, before)],
                   package=sys.getrefcount(t) - package_before)
        """, '__all__ = ["a", "b", "missing"]\na = object()\nb = object()\n')
        self.assertEqual(out.result, {"error": "AttributeError", "deltas": [0, 0], "package": 0})

    def test_memory_kept_per_failed_attempt(self):
        out = scenario.run("""
            import gc, sys, tracemalloc
            import tarnivole
            def fail():
                sys.modules.pop("tarnivole_train", None)
                attempt(import_ray)
            for _ in range(3):
                fail()  # warm caches: code object, interned strings, importer state
            gc.collect()
            tracemalloc.start()
            start = tracemalloc.take_snapshot()
            attempts = 50
            for _ in range(attempts):
                fail()
            gc.collect()
            end = tracemalloc.take_snapshot()
            stats = end.compare_to(start, "filename")
            growth = sum(s.size_diff for s in stats)
            # Where the growth is, outside this scenario's own frames.
            top = [(s.traceback[0].filename.rsplit("/", 1)[-1], s.size_diff) for s in stats[:4]]
            with open("tarnivole_train.py", "w") as f:
                f.write("__all__ = ['a']\\na = 1\\n")
            sys.modules.pop("tarnivole_train", None)
            m = import_ray()
            report(per_attempt=growth / attempts, top=top, a=m.a)
        """, "import sys\nif 'tarnivole.ray' in sys.modules:\n    raise RuntimeError('not yet')\n")
        r = out.result
        self.assertEqual(r["a"], 1)
        print(f"\n  memory kept per failed attempt: {r['per_attempt']:.0f} bytes; largest: {r['top']}",
              file=sys.stderr)
        # Each failed run keeps its module object and globals through the
        # state (by design); that is a few kilobytes, not a growing leak.
        self.assertLess(r["per_attempt"], 8192)


# Counts, in a scenario, the free slots of every process-wide registry an
# extension module can take a slot in: the interpreter's watchers (3.12 and
# later; context watchers from 3.14; none on PyPy), filled through the C API until it
# refuses and then emptied again, and the exit callbacks. `fill_watchers`
# also leaves slots taken, for an import that finds none free: of the dict
# and type watchers, whose callbacks run only for what they are asked to
# watch (the others run at every code object, function or context made).
REGISTRIES = """
import atexit, ctypes, sys
_c = ctypes.c_int
_p = ctypes.c_void_p
_WATCHERS = {"dict": ("PyDict", ctypes.CFUNCTYPE(_c, _c, _p, _p, _p)),
             "type": ("PyType", ctypes.CFUNCTYPE(_c, _p)),
             "code": ("PyCode", ctypes.CFUNCTYPE(_c, _c, _p)),
             "function": ("PyFunction", ctypes.CFUNCTYPE(_c, _c, _p, _p)),
             "context": ("PyContext", ctypes.CFUNCTYPE(_c, _c, _p))}
_callbacks = {kind: proto(lambda *args: 0) for kind, (prefix, proto) in _WATCHERS.items()}

def _add(kind):
    add = getattr(ctypes.pythonapi, _WATCHERS[kind][0] + "_AddWatcher")
    add.argtypes = [_WATCHERS[kind][1]]
    try:
        return add(_callbacks[kind])
    except RuntimeError:  # no slot left
        return None

def _clear(kind, ids):
    clear = getattr(ctypes.pythonapi, _WATCHERS[kind][0] + "_ClearWatcher")
    for i in ids:
        clear(i)

def _kinds():
    # PyPy's C API has no watchers (and its ctypes no pythonapi).
    api = getattr(ctypes, "pythonapi", None)
    return [k for k, (prefix, _) in _WATCHERS.items() if hasattr(api, prefix + "_AddWatcher")]

def fill_watchers(kinds=None):
    taken = {}
    for kind in kinds or _kinds():
        taken[kind] = []
        while (i := _add(kind)) is not None:
            taken[kind].append(i)
    return taken

def free_registrations():
    taken = fill_watchers()
    for kind, ids in taken.items():
        _clear(kind, ids)
    return dict({kind: len(ids) for kind, ids in taken.items()}, exit_callbacks=atexit._ncallbacks())
"""


class ProcessWideRegistrations(unittest.TestCase):
    """An import of the alias, whatever path its star import takes and however
    it ends, leaves every process-wide registry as it found it; and it gives
    the same result when the interpreter has no watcher slot left."""

    CASES = [
        # title, package, outcome
        ("names stored straight into the alias", '__all__ = ["a", "b"]\na = 1\nb = 2\n', None),
        ("names from __dict__", "import os as _os\na = 1\nb = 2\n", None),
        ("a name only the package's __getattr__ has, after others",
         '__all__ = ["a", "lazy", "b"]\na = 1\nb = 2\ndef __getattr__(name):\n    return "hooked:" + name\n',
         None),
        ("a hook that adds globals while the names are read",
         '__all__ = ["a", "added", "b"]\na = 1\nb = 2\n'
         'def __getattr__(name):\n    globals()["new_" + name] = 1\n    return 3\n', None),
        ("non-ASCII names", '__all__ = ["a", "\\u00e9t\\u00e9"]\na = 1\nglobals()["\\u00e9t\\u00e9"] = 2\n', None),
        ("a package that is a module subclass",
         'import sys, types\nclass Sub(types.ModuleType):\n    pass\n'
         'sys.modules[__name__].__class__ = Sub\n__all__ = ["a"]\na = 1\n', None),
        ("the package is missing", None, "ModuleNotFoundError"),
        ("__all__ names a missing attribute", '__all__ = ["a", "gone"]\na = 1\n', "AttributeError"),
        ("a name that cannot be encoded", '__all__ = ["a", "\\udc80"]\na = 1\nglobals()["\\udc80"] = 2\n',
         "UnicodeEncodeError"),
    ]

    def test_every_registry_is_left_as_it_was(self):
        for title, package, outcome in self.CASES:
            with self.subTest(title):
                out = scenario.run(REGISTRIES + textwrap.dedent("""
                    import sys
                    before = free_registrations()
                    r = attempt(import_ray)
                    after_first = free_registrations()
                    retry = None
                    if "error" in r:  # the cause goes, and the import is tried again
                        with open("tarnivole_train.py", "w") as f:
                            f.write("__all__ = ['ok']\\nok = 1\\n")
                        sys.modules.pop("tarnivole_train", None)
                        retry = attempt(lambda: import_ray().ok)
                    report(before=before, after_first=after_first, after=free_registrations(),
                           outcome=r["error"]["type"] if "error" in r else None, retry=retry)
                """), package)
                r = out.result
                self.assertEqual(r["outcome"], outcome)
                self.assertEqual(r["after_first"], r["before"])
                self.assertEqual(r["after"], r["before"])
                if outcome:
                    self.assertEqual(r["retry"], {"value": 1})
                if sys.version_info >= (3, 12):
                    self.assertGreater(r["before"]["dict"], 0)

    @unittest.skipIf(sys.version_info < (3, 12), "the interpreter has watchers from 3.12")
    def test_an_import_with_no_watcher_slot_left_gives_the_same_result(self):
        for title, package, outcome in self.CASES:
            with self.subTest(title):
                out = scenario.run(REGISTRIES + textwrap.dedent("""
                    import sys
                    taken = fill_watchers(["dict", "type"])
                    r = attempt(import_ray)
                    names = [k for k in vars(sys.modules["tarnivole.ray"]) if not k.startswith("__")] \\
                        if "value" in r else None
                    oracle = interpreter_star()
                    ns = {}
                    if oracle is None:
                        exec("from tarnivole_train import *", ns)
                    report(taken={k: len(v) for k, v in taken.items()}, outcome=r.get("error"), names=names,
                           oracle=oracle, oracle_names=[k for k in ns if not k.startswith("__")])
                """), package)
                r = out.result
                self.assertGreater(r["taken"]["dict"], 0)
                self.assertEqual(r["outcome"]["type"] if r["outcome"] else None, outcome)
                if outcome is None:
                    self.assertEqual(r["names"], r["oracle_names"])


class Concurrency(unittest.TestCase):
    def test_many_threads_import_one_module(self):
        out = scenario.run("""
            import threading, importlib, sys
            results, errors = [], []
            barrier = threading.Barrier(16)
            def worker():
                barrier.wait()
                try:
                    results.append(importlib.import_module("tarnivole.ray"))
                except BaseException as exc:
                    errors.append(repr(exc))
            threads = [threading.Thread(target=worker) for _ in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            report(alive=sum(t.is_alive() for t in threads), errors=errors,
                   one=len({id(m) for m in results}), count=len(results), a=results[0].a)
        """, """
            import time
            time.sleep(0.2)  # releases the interpreter lock while others wait
            __all__ = ["a"]
            a = 1
        """)
        self.assertEqual(out.result, {"alive": 0, "errors": [], "one": 1, "count": 16, "a": 1})

    @unittest.skipIf(scenario.PYPY, scenario.PYPY_NO_SUBINTERPRETERS)
    def test_second_interpreter_attempts_are_refused_while_the_main_one_works(self):
        out = scenario.run("""
            import sys
            m = import_ray()
            kinds = ["legacy"] + (["own_gil"] if sys.version_info >= (3, 12) else [])
            messages = {kind: sorted({in_subinterpreter(kind, IMPORT_IN_SUBINTERPRETER) for _ in range(10)})
                        for kind in kinds}
            import tarnivole_train
            report(messages=messages, a=import_ray().a is tarnivole_train.a, same=import_ray() is m)
        """, PACKAGE)
        expected = {"legacy": [f"ImportError: {scenario.SECOND_INTERPRETER}"]}
        if scenario.HAS_OWN_GIL:
            expected["own_gil"] = [scenario.OWN_GIL_REFUSAL]
        self.assertEqual(out.result["messages"], expected)
        self.assertEqual((out.result["a"], out.result["same"]), (True, True))


if __name__ == "__main__":
    unittest.main()
