"""Whatever the environment does, importing tarnivole.ray ends in a clean
exception or a correct module, a retry works, and references are neither
leaked nor stolen: allocation failure at every point, reference counts and
retained memory, threads, and second interpreters."""

import concurrent.futures
import os
import sys
import unittest

import scenario

PACKAGE = '__all__ = ["a", "b", "Model"]\na = 1\nb = "two"\nclass Model:\n    pass\n'

# One child per allocation point: fail the n-th allocation made during the
# import (every allocator domain), then retry without failures.
SWEEP_CHILD = """
import sys, _testcapi
n = int(sys.argv[1])
import tarnivole_train, tarnivole, zlib

def attempt():
    _testcapi.set_nomemory(n, n + 1)
    try:
        import tarnivole.ray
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

outcome, beyond = attempt()
lines = [] if outcome is None else sorted({e[2] for e in module_entries(outcome)})
sys.modules.pop("tarnivole.ray", None)
import tarnivole.ray as m
correct = [(k, getattr(m, k) is getattr(tarnivole_train, k)) for k in tarnivole_train.__all__]
report(n=n, outcome=None if outcome is None else type(outcome).__name__, lines=lines, beyond=beyond,
       correct=correct, test=m.__test__, registered=sys.modules["tarnivole.ray"] is m)
"""


def run_point(n):
    return scenario.run("import sys\nsys.argv[1:] = [%r]\n" % str(n) + SWEEP_CHILD, PACKAGE, check=False)


@unittest.skipIf(os.environ.get("TARNIVOLE_SWEEP") == "0", "the sweep runs on the oldest and newest versions")
class AllocationFailure(unittest.TestCase):
    def test_failing_each_allocation_point_in_turn(self):
        tried, failures = 0, {}
        n, batch, done = 0, 8, False
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            while not done:
                for out in pool.map(run_point, range(n, n + batch)):
                    r = out.result
                    with self.subTest(point=r.get("n")):
                        self.assertEqual(out.returncode, 0, out.stderr[-3000:])
                        self.assertTrue(set(r["lines"]) <= {1, 7}, r)
                        self.assertTrue(all(same for _, same in r["correct"]), r)
                        self.assertEqual((r["test"], r["registered"]), ({}, True))
                    if r["beyond"]:
                        done = True
                        break
                    tried += 1
                    if r["outcome"]:
                        failures[r["outcome"]] = failures.get(r["outcome"], 0) + 1
                n += batch
        print(f"\n  allocation points tried: {tried}; import failed with {failures}", file=sys.stderr)
        self.assertGreater(tried, 50)


class References(unittest.TestCase):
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

    def test_failed_star_import_releases_everything_it_fetched(self):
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

    def test_second_interpreter_attempts_are_refused_while_the_main_one_works(self):
        out = scenario.run("""
            import sys
            m = import_ray()
            kinds = ["legacy"] + (["own_gil"] if sys.version_info >= (3, 12) else [])
            messages = {kind: sorted({in_subinterpreter(kind, IMPORT_IN_SUBINTERPRETER) for _ in range(10)})
                        for kind in kinds}
            report(messages=messages, a=import_ray().a, same=import_ray() is m)
        """, PACKAGE)
        expected = {"legacy": ["ImportError: Interpreter change detected - this module can only be loaded "
                               "into one interpreter per process."]}
        if sys.version_info >= (3, 12):
            expected["own_gil"] = ["ImportError: module tarnivole.ray does not support loading in subinterpreters"]
        self.assertEqual(out.result["messages"], expected)
        self.assertEqual((out.result["a"], out.result["same"]), (1, True))


if __name__ == "__main__":
    unittest.main()
