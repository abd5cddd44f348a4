"""The mutation tool (scripts/mutate.py): its enumeration of mutants, and
how it reads test output. It runs outside the test command; these checks of
the tool itself run in it."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import pytest

from distribution import ROOT

sys.path.insert(0, os.path.join(ROOT, "scripts"))

import mutate  # noqa: E402

# The tool runs on the build machine's own interpreters; these checks of it
# need no module build, so one kind of pass is enough.
def tool_checks(cls):
    return pytest.mark.release_build(pytest.mark.build_machine(cls))

PY310 = 0x030A0DF0
PY312 = 0x030C01F0


def found(snippet, hexversion=None):
    return [(m.kind, m.before, m.after) for m in mutate.enumerate_mutants("x.cpp", snippet, hexversion)]


@tool_checks
class Enumeration(unittest.TestCase):
    # (name, snippet, every mutant expected, in source order)
    CASES = [
        ("equality", "x = a == b;", [("compare", "==", "!=")]),
        ("inequality", "x = a != b;", [("compare", "!=", "==")]),
        ("less", "x = a < b;", [("compare", "<", ">=")]),
        ("greater or equal", "x = a >= b;", [("compare", ">=", "<")]),
        ("greater", "x = a > b;", [("compare", ">", "<=")]),
        ("less or equal", "x = a <= b;", [("compare", "<=", ">")]),
        ("shift and arrow are no comparisons", "x = p->y << k >> j;", []),
        ("zero", "x = 0;", [("constant", "0", "1")]),
        ("one", "x = 1;", [("constant", "1", "0")]),
        ("minus one is one literal", "x = -1;", [("constant", "-1", "0")]),
        ("minus one after a comparison", "x = y == -1;", [("compare", "==", "!="), ("constant", "-1", "0")]),
        ("subtraction of one", "x = a - 1;", [("constant", "1", "0")]),
        ("other negative", "x = -5;", [("constant", "5", "6")]),
        ("larger literal", "x = 41;", [("constant", "41", "42")]),
        ("hex keeps its form", "x = 0x1F;", [("constant", "0x1F", "0x20")]),
        ("suffix kept", "x = 0xFFULL;", [("constant", "0xFFULL", "0x100ULL")]),
        ("decimal suffix kept", "x = 10u;", [("constant", "10u", "11u")]),
        ("floating literal left", "x = 1.5;", []),
        ("return -1", "return -1;", [("return", "-1", "0")]),
        ("return 0", "return 0;", [("return", "0", "-1")]),
        ("return nullptr left", "return nullptr;", []),
        ("return 1 is a constant", "return 1;", [("constant", "1", "0")]),
        ("return of an expression", "return a ? 0 : -1;",
         [("constant", "0", "1"), ("constant", "-1", "0")]),
        ("if", "if (ok) f();", [("negate", "(ok)", "(!(ok))")]),
        ("while", "while (p) p = q;", [("negate", "(p)", "(!(p))")]),
        ("condition over two lines", "if (a &&\n    b) f();", [("negate", "(a &&\n    b)", "(!(a &&\n    b))")]),
        ("for is not negated", "for (;;) f();", []),
        ("increment in a block", "{ Py_INCREF(o); }", [("refcount", "Py_INCREF(o);", "")]),
        ("release in a block", "{ f(); Py_DECREF(o); }", [("refcount", "Py_DECREF(o);", "")]),
        ("each macro", "{ Py_XINCREF(a); Py_XDECREF(b); Py_CLEAR(c); }",
         [("refcount", "Py_XINCREF(a);", ""), ("refcount", "Py_XDECREF(b);", ""), ("refcount", "Py_CLEAR(c);", "")]),
        ("release as an if body stays a statement", "if (o) Py_XDECREF(o);",
         [("negate", "(o)", "(!(o))"), ("refcount", "Py_XDECREF(o);", ";")]),
        ("release after a label stays a statement", "bad:\n    Py_DECREF(o);\n}", [("refcount", "Py_DECREF(o);", ";")]),
        ("new reference in an expression left", "return Py_NewRef(o);", []),
        ("line comment", "// if (a == 1) return -1;", []),
        ("block comment", "/* if (a < 0)\n   Py_DECREF(a); */", []),
        ("string literal", 'f("if (x < 0) return 0;");', []),
        ("string with escaped quote", r'f("\"a == 1");', []),
        ("character literal", "f('<', '1');", []),
        ("raw string", 'f(R"(a "== 1")");', []),
        ("define", "#define FAIL(x) if (x == 1) Py_DECREF(x);", []),
        ("define continued", "#define FAIL(x) \\\n    do { if (x < 0) return -1; } while (0)\nf();", []),
        ("include", "#include <Python.h>", []),
        ("directive with a comment over two lines", "#define A 1 /* a\n b == 1 */\nx = 0;", [("constant", "0", "1")]),
        ("directive with a line comment", "#endif  // a /* b\nx = 0;", [("constant", "0", "1")]),
        ("static_assert", "static_assert(sizeof(int) == 4);", []),
        ("template arguments", "x = static_cast<int>(y) + reinterpret_cast<T *>(p)->z;", []),
        ("template then a comparison", "x = static_cast<int>(y) < 2;", [("compare", "<", ">="), ("constant", "2", "3")]),
    ]

    def test_each_kind_only_where_it_belongs(self):
        for name, snippet, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(found(snippet), expected)

    TWO_BRANCHES = "#if PY_VERSION_HEX >= 0x030C0000\nx = 1;\n#else\ny = 0;\n#endif\n"
    # (name, snippet, interpreter version, mutants expected)
    VERSION_CASES = [
        ("branch not taken", TWO_BRANCHES, PY310, [("constant", "0", "1")]),
        ("branch taken", TWO_BRANCHES, PY312, [("constant", "1", "0")]),
        ("version unknown: both", TWO_BRANCHES, None, [("constant", "1", "0"), ("constant", "0", "1")]),
        ("range", "#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000\nx = 1;\n#endif\n", PY312,
         [("constant", "1", "0")]),
        ("elif", "#if PY_VERSION_HEX < 0x030B0000\nx = 1;\n#elif PY_VERSION_HEX < 0x030D0000\ny = 0;\n#else\nz = 5;\n#endif\n",
         PY312, [("constant", "0", "1")]),
        ("nested", "#if PY_VERSION_HEX >= 0x030B0000\n#if PY_VERSION_HEX >= 0x030C0000\nx = 1;\n#endif\ny = 0;\n#endif\n",
         PY310, []),
        ("header guard is compiled", "#ifndef GUARD_H\n#define GUARD_H\nx = 0;\n#endif\n", PY310,
         [("constant", "0", "1")]),
        ("code after the branch", "#if PY_VERSION_HEX < 0x030B0000\nx = 1;\n#endif\ny = 0;\n", PY312,
         [("constant", "0", "1")]),
    ]

    def test_branches_the_interpreter_does_not_compile_are_left(self):
        for name, snippet, hexversion, expected in self.VERSION_CASES:
            with self.subTest(name):
                self.assertEqual(found(snippet, hexversion), expected)

    def test_undecided_version_condition_marks_its_code(self):
        snippet = "#if PY_VERSION_HEX >= SOME_MACRO\nx = 1;\n#endif\ny = 0;\n"
        marks = [(m.before, m.version_dependent) for m in mutate.enumerate_mutants("x.cpp", snippet, PY310)]
        self.assertEqual(marks, [("1", True), ("0", False)])

    SOURCE = """\
// Leading comment with == and Py_DECREF(x);
static int f(PyObject *o, int n)
{
    if (n < 0 || !o)
        return -1;
    while (n-- > 1) {
        Py_INCREF(o);
        n = n == 3 ? 0 : n;
    }
    const char *s = "return 0;";  // if (a)
    Py_DECREF(o);
    return 0;
}
"""

    def test_each_mutant_changes_one_place(self):
        mutants = mutate.enumerate_mutants("x.cpp", self.SOURCE)
        results = set()
        lines = self.SOURCE.split("\n")
        for m in mutants:
            with self.subTest(m.id):
                mutated = m.apply(self.SOURCE)
                self.assertNotEqual(mutated, self.SOURCE)
                results.add(mutated)
                # The id points at the text it changes.
                self.assertTrue(lines[m.line - 1][m.column - 1:].startswith(m.before.split("\n")[0]))
                # Everything outside the changed lines is untouched, and the
                # diff shows exactly those lines.
                old, new = m.diff(self.SOURCE)
                self.assertEqual(old, lines[m.line - 1:m.line - 1 + len(old)])
                self.assertEqual(mutated.split("\n"), lines[:m.line - 1] + new + lines[m.line - 1 + len(old):])
        self.assertEqual(len(results), len(mutants), "two mutants make the same change")
        self.assertEqual(len({m.id for m in mutants}), len(mutants), "two mutants share an id")
        self.assertEqual(sorted({m.kind for m in mutants}), sorted(mutate.KINDS))
        # Nothing from the comments or the string.
        self.assertFalse([m for m in mutants if m.line in (1, 10)])


@tool_checks
class Selection(unittest.TestCase):
    def list_ids(self, *options):
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "mutate.py"), "--list", *options],
                              capture_output=True, text=True)
        return done.returncode, [line.split(": ")[0] for line in done.stdout.splitlines()[:-1]], done.stderr

    def test_file_and_kind_narrow_the_candidates(self):
        status, every, _ = self.list_ids()
        self.assertEqual(status, 0)
        # (options, what each listed mutant must be)
        cases = [
            (["--file", "runtime/star_fast.cpp"], lambda i: i.startswith("runtime/star_fast.cpp:")),
            (["--file", "runtime/import.cpp", "--file", "tarnivole/ray.cpp"],
             lambda i: i.startswith(("runtime/import.cpp:", "tarnivole/ray.cpp:"))),
            (["--file", "runtime/star_fast.cpp", "--kind", "refcount"],
             lambda i: i.startswith("runtime/star_fast.cpp:") and i.endswith(":refcount")),
        ]
        for options, belongs in cases:
            with self.subTest(options=options):
                status, ids, err = self.list_ids(*options)
                self.assertEqual(status, 0, err)
                self.assertTrue(ids)
                self.assertEqual([i for i in ids if not belongs(i)], [])
                self.assertEqual(ids, [i for i in every if belongs(i)])

    def test_a_file_that_is_no_source_is_refused(self):
        status, ids, err = self.list_ids("--file", "runtime/missing.cpp")
        self.assertEqual(status, 2)
        self.assertIn("not a source of the module: runtime/missing.cpp", err)


@tool_checks
class TestOutput(unittest.TestCase):
    # (reader, output line, failing test it names or None)
    CASES = [
        (mutate.unit_failure, "[  FAILED  ] ImportTest.StarImport (3 ms)", "ImportTest.StarImport"),
        (mutate.unit_failure, "[  FAILED  ] Sweep/AllocTest.Point/7, where GetParam() = 7 (1 ms)",
         "Sweep/AllocTest.Point/7"),
        (mutate.unit_failure, "[  FAILED  ] 1 test, listed below:", None),
        (mutate.unit_failure, "[       OK ] ImportTest.StarImport (3 ms)", None),
        (mutate.e2e_failure, "tests/behaviour/test_import.py::FailedImports::test_missing FAILED",
         "test_import.FailedImports.test_missing"),
        (mutate.e2e_failure, "tests/behaviour/test_hostile.py::Hostile::test_cases SUBFAILED(case=4) ",
         "test_hostile.Hostile.test_cases"),
        (mutate.e2e_failure, "tests/behaviour/test_interop.py::Tools::test_host ERROR",
         "test_interop.Tools.test_host"),
        (mutate.e2e_failure, "tests/behaviour/test_import.py::FailedImports::test_missing PASSED", None),
        (mutate.e2e_failure, "tests/behaviour/test_import.py::FailedImports::test_missing SUBPASSED[zlib blocked]",
         None),
        (mutate.e2e_failure, "tests/behaviour/test_memcheck.py::Memcheck::test_x SKIPPED (sanitizer build)", None),
    ]

    def test_failing_test_named(self):
        for reader, line, expected in self.CASES:
            with self.subTest(line):
                self.assertEqual(reader(line), expected)


@tool_checks
class Steps(unittest.TestCase):
    def run_python(self, code, timeout, tmp):
        log = os.path.join(tmp, "step.log")
        started = time.monotonic()
        step = mutate.run_step([sys.executable, "-c", code], log, timeout, first_failure=mutate.e2e_failure)
        return step, time.monotonic() - started

    def test_outcomes(self):
        # (name, child code, timeout, (failed, timed out, test id, detail))
        cases = [
            ("pass", "print('t.py::A::b PASSED')", 30, (False, False, "", "")),
            ("exit status", "import sys; sys.exit(3)", 30, (True, False, "", "exit 3")),
            ("crash", "import os, signal; os.kill(os.getpid(), signal.SIGSEGV)", 30, (True, False, "", "signal 11")),
            # The first failure ends the step; the rest is not waited for.
            ("first failure", "import time; print('t.py::A::b FAILED', flush=True); time.sleep(60)", 30,
             (True, False, "t.A.b", "")),
            # A hang in the middle of a line still times out.
            ("hang mid-line", "import sys, time; sys.stdout.write('partial'); sys.stdout.flush(); time.sleep(60)", 1,
             (True, True, "", "timeout after 1 s")),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, code, timeout, expected in cases:
                with self.subTest(name):
                    step, seconds = self.run_python(code, timeout, tmp)
                    self.assertEqual((step.failed, step.timed_out, step.test, step.detail), expected)
                    self.assertLess(seconds, 20)


if __name__ == "__main__":
    unittest.main()
