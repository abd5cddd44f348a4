"""The mutation run's driver (scripts/mutate.py) around universalmutator: its
seeded sample, where it says a mutant changed the source, its verdicts, and
its run of the tool's analysis. The run itself is outside the test command;
these checks of the driver, on a small C source of their own, are in it."""

import functools
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import pytest

from distribution import ROOT

sys.path.insert(0, os.path.join(ROOT, "scripts"))

import mutate  # noqa: E402

VERSION = "%d.%d" % sys.version_info[:2]
# The run is made on the build machine's own interpreters; the checks of
# the driver need no module build, so the passes of the release builds run
# them.
def driver_checks(cls):
    return pytest.mark.release_build(pytest.mark.build_machine(cls))


compiler = unittest.skipUnless(shutil.which("cc"), "no C compiler")


@driver_checks
class Order(unittest.TestCase):
    CANDIDATES = [(f"runtime/f{i % 3}.cpp", f"f{i % 3}.mutant.{i}.cpp") for i in range(300)]

    def test_a_seed_gives_the_same_order_and_another_seed_another(self):
        ordered = mutate.order(self.CANDIDATES, 910715088)
        self.assertEqual(mutate.order(list(self.CANDIDATES), 910715088), ordered)
        self.assertNotEqual(mutate.order(self.CANDIDATES, 910715089)[:40], ordered[:40])
        self.assertCountEqual(ordered, self.CANDIDATES)


@driver_checks
class Change(unittest.TestCase):
    ORIGINAL = "int f(PyObject *o)\n{\n    Py_DECREF(o);\n    if (x < 0)\n        return -1;\n    Py_DECREF(o);\n}\n"
    # (name, the mutant's source, (line, removed, added) as the report gives them)
    CASES = [
        ("operator", ORIGINAL.replace("x < 0", "x <= 0"), (4, ["if (x < 0)"], ["if (x <= 0)"])),
        ("line commented out", ORIGINAL.replace("        return -1;", "        /*return -1;*/"),
         (5, ["return -1;"], ["/*return -1;*/"])),
        ("statement inserted after a line", ORIGINAL.replace("return -1;\n", "return -1;\n        break;\n"),
         (6, [], ["break;"])),
        ("the second of two equal lines", ORIGINAL.replace("    Py_DECREF(o);\n}", "    /*Py_DECREF(o);*/\n}"),
         (6, ["Py_DECREF(o);"], ["/*Py_DECREF(o);*/"])),
    ]

    def test_the_line_and_the_change_are_those_of_the_source(self):
        for name, mutated, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(mutate.change(self.ORIGINAL, mutated), expected)


@driver_checks
class FailingTest(unittest.TestCase):
    GTEST = ('<testsuites><testsuite name="Packages"><testcase name="Lookup" classname="Packages"/>'
             '<testcase name="Star/1" classname="Packages"><failure message="x"/></testcase></testsuite></testsuites>')
    PYTEST = ('<testsuites><testsuite name="pytest"><testcase classname="test_import.Success" name="test_a"/>'
              '<testcase classname="test_import.Failures" name="test_b"><error message="in set-up"/></testcase>'
              '</testsuite></testsuites>')
    # (name, the JUnit file's text or None for no file, the test named)
    CASES = [
        ("C-level failure", GTEST, "Packages.Star/1"),
        ("error in a set-up", PYTEST, "test_import.Failures.test_b"),
        ("nothing failed", GTEST.replace('<failure message="x"/>', ""), ""),
        ("cut short by a crash", GTEST[:60], ""),
        ("never written", None, ""),
    ]

    def test_the_first_failing_test_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, text, expected in self.CASES:
                with self.subTest(name):
                    path = os.path.join(tmp, f"{len(name)}.xml")
                    if text is not None:
                        with open(path, "w") as f:
                            f.write(text)
                    self.assertEqual(mutate.first_failure(path), expected)


CALC = """\
/* clamps x into [lo, hi] */
int clamp(int x, int lo, int hi)
{
    if (x < lo)
        return lo;
    if (x > hi)
        return hi;
    return x;
}
"""
# The tests leave the upper bound untested.
CHECK = "int clamp(int, int, int);\nint main(void) { return clamp(-5, 0, 10) != 0 || clamp(5, 0, 10) != 5; }\n"
# (the mutant, its verdict, what killed it) for each verdict; the hang can
# only be ended by the tool's timeout.
MUTANTS = [
    (CALC.replace("if (x < lo)", "if (x < lo"), "not compiling", None),
    (CALC.replace("clamps x", "clamps y"), "equivalent", None),
    (CALC.replace("x < lo", "x > lo"), "killed", "check"),
    (CALC.replace("return hi;", "return lo;"), "survived", None),
    (CALC.replace("    return x;", "    while (1)\n        ;\n    return x;"), "killed", "timeout"),
]


def calc_project(tmp):
    """The driver's state for the C source: built by cc in two steps (the
    object, then the program that checks it), installed into a folder of
    its own, and tested by that program."""
    src, out = os.path.join(tmp, "src"), os.path.join(tmp, "installed")
    for folder in (src, out):
        os.makedirs(folder)
    for name, text in (("calc.c", CALC), ("check.c", CHECK)):
        with open(os.path.join(src, name), "w") as f:
            f.write(text)
    obj, check = os.path.join(src, "calc.o"), os.path.join(src, "check")
    shutil.copyfile(os.path.join(src, "calc.c"), os.path.join(out, "calc.o"))  # an earlier install
    return {"src": src, "mutants": os.path.join(tmp, "mutants"), "verdicts": os.path.join(tmp, "verdicts"),
            "cwd": src, "timeout": 5,
            "build": [["cc", "-O1", "-c", os.path.join(src, "calc.c"), "-o", obj],
                      ["cc", "-O1", os.path.join(src, "check.c"), obj, "-o", check]],
            "outputs": [obj, check], "install": [[obj, os.path.join(out, "calc.o")]],
            "tests": [["check", [check], "", {}]]}


@driver_checks
@compiler
class Verdicts(unittest.TestCase):
    def test_each_mutant_gets_its_verdict(self):
        with tempfile.TemporaryDirectory() as tmp:
            state = calc_project(tmp)
            for command in state["build"]:
                subprocess.run(command, check=True)
            state["outputs"] = {path: mutate.sha256(path) for path in state["outputs"]}
            for text, verdict, by in MUTANTS:
                if by == "timeout":
                    continue
                with self.subTest(verdict, by=by):
                    with open(os.path.join(state["src"], "calc.c"), "w") as f:
                        f.write(text)
                    got = mutate.judge(state, os.path.join(tmp, "log"))
                    self.assertEqual((got["verdict"], got.get("by")), (verdict, by), got)
                    if verdict == "not compiling":
                        self.assertIn("error: ", got["detail"])


@functools.lru_cache(maxsize=None)
def tool():
    """The bin folder of the pinned universalmutator, as the mutation run
    sets it up."""
    done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "mutate.sh"), "--python", VERSION, "--tool"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"mutate.sh --tool exited {done.returncode}:\n{done.stderr[-3000:]}")
    return done.stdout.strip()


@driver_checks
@compiler
@unittest.skipIf(os.environ.get("TARNIVOLE_IN_SID"), "the run is made on the host's interpreters")
@pytest.mark.edges
@pytest.mark.index
class ThroughTheTool(unittest.TestCase):
    def test_the_tools_mutants_come_in_its_numbering(self):
        with tempfile.TemporaryDirectory() as tmp:
            state = calc_project(tmp)
            found = mutate.generate(tool(), state["src"], ["calc.c", "check.c"], state["mutants"])
            self.assertGreater(len({m for name, m in found if name == "calc.c"}), 10)
            for name in ("calc.c", "check.c"):
                numbers = [int(m.split(".")[-2]) for n, m in found if n == name]
                self.assertEqual(numbers, list(range(len(numbers))), name)

    def test_a_run_replaces_what_does_not_compile_names_each_survivor_and_puts_everything_back(self):
        with tempfile.TemporaryDirectory() as tmp:
            state = calc_project(tmp)
            folder = os.path.join(state["mutants"], "calc.c")
            os.makedirs(folder)
            picked = []
            for i, (text, _, _) in enumerate(MUTANTS):
                picked.append(("calc.c", f"calc.mutant.{i}.c"))
                with open(os.path.join(folder, picked[-1][1]), "w") as f:
                    f.write(text)
            # Four that compile: the first four, and the one after them in
            # place of the one that does not; nothing beyond.
            results, lines = mutate.run(tool(), state, picked + [("calc.c", "calc.mutant.0.c")], 4)
            self.assertEqual([(r["verdict"], r.get("by")) for r in results], [(v, by) for _, v, by in MUTANTS])
            self.assertEqual(lines, ["4 mutants that compile: 2 killed, 1 equivalent by object code, 1 survived; "
                                     "1 more did not compile",
                                     "survived: calc.c:7 (calc.mutant.3.c)", "    - return hi;", "    + return lo;"])
            with open(os.path.join(state["src"], "calc.c")) as f:
                self.assertEqual(f.read(), CALC)
            with open(os.path.join(tmp, "installed", "calc.o")) as f:
                self.assertEqual(f.read(), CALC, "the earlier install is not back")


@driver_checks
class Options(unittest.TestCase):
    def test_a_file_that_is_no_source_is_refused(self):
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "mutate.py"), "--tool", "unused",
                               "--file", "runtime/star_import.cpp", "--file", "runtime/missing.cpp"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("not a source of the module: runtime/missing.cpp", done.stderr)


if __name__ == "__main__":
    unittest.main()
