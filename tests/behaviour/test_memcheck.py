"""valgrind memcheck over imports of tarnivole.ray: a successful one of each
shape of package in tests/support/ownership.py (a list, a sequence of the
smallest object size, no __all__, ...), each in a process of its own, and
every failure row of that table in turn, each followed by the next attempt
and finally by a successful one, all in one process.

Two findings count: memory errors of any kind whose stack passes through
the module's shared object, and blocks definitely lost (no pointer to them
is left anywhere at exit) that the module allocated: those whose allocation
stack reaches the module's shared object without running Python code on the
way, so that the module made the call that allocated them. What the module
keeps by design stays reachable from the interpreter, so it is not
definitely lost; what Python code run from the module (the import of the
training package, its hooks) leaves at exit is the interpreter's. But for
one block on PyPy: there a new empty tuple is a block of its own (CPython's
is one shared object), so the state's, which a failed attempt keeps by
design, is lost when the next exec overwrites the field."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ET

import pytest

import ownership
import scenario

# A successful import: the names given as arguments, the package's very
# values, and the new empty __test__.
SUCCESS = """
import sys
import tarnivole.ray as m, tarnivole_train as t
assert [n for n in sys.argv[1:] if getattr(m, n) is not getattr(t, n)] == [] and m.__test__ == {}, vars(m)
"""

def memcheck_rows():
    """The failure rows that one interpreter can run in turn."""
    rows = []
    for title, row in ownership.ROWS.items():
        if row["outcome"] == "ok" or row.get("fake_version") or row.get("retry"):
            continue
        rows.append((title, row["package"], textwrap.dedent(row.get("setup", "")),
                     textwrap.dedent(row.get("after_create", ""))))
    return rows


def in_module(frame):
    return "tarnivole/ray" in frame[0]


def module_findings(xml_path):
    """(kind, valgrind's words, stack) of each memory error with a frame in
    the module's shared object, and of each definitely lost block the module
    allocated."""
    found = []
    for error in ET.parse(xml_path).getroot().iter("error"):
        kind = error.findtext("kind") or ""
        if kind.startswith("Leak_") and kind != "Leak_DefinitelyLost":
            continue
        frames = [(f.findtext("obj") or "", f.findtext("fn") or "?") for f in error.iter("frame")]
        first = next((i for i, frame in enumerate(frames) if in_module(frame)), None)
        if first is None:
            continue
        if kind == "Leak_DefinitelyLost" and any(fn.startswith("_PyEval_EvalFrame") for _, fn in frames[:first]):
            continue
        if scenario.PYPY and kind == "Leak_DefinitelyLost" and first and frames[first - 1][1] == "PyPyTuple_New":
            continue  # the empty tuple of a failed attempt's state, overwritten by the next exec
        what = error.findtext("what") or error.findtext("xwhat/text") or ""
        found.append((kind, what, [fn for _, fn in frames][:12]))
    return found


@unittest.skipUnless(shutil.which("valgrind"), "valgrind not installed")
@pytest.mark.release_build
@pytest.mark.build_machine("valgrind emulates the build machine's CPU itself: it cannot run under qemu-user")
class Memcheck(unittest.TestCase):
    def check(self, code, package, args=()):
        with tempfile.TemporaryDirectory() as folder:
            scenario.write_package(folder, package)
            xml_path = os.path.join(folder, "memcheck.xml")
            env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONDONTWRITEBYTECODE="1")
            proc = subprocess.run(
                ["valgrind", "--tool=memcheck", "--xml=yes", f"--xml-file={xml_path}", "--leak-check=full",
                 "--show-leak-kinds=definite", "--track-origins=no", "--num-callers=40",
                 sys.executable, "-c", code, *args],
                cwd=folder, env=env, capture_output=True, text=True, timeout=900)
            self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
            self.assertEqual(module_findings(xml_path), [])
            return proc.stdout

    def test_each_shape_of_a_successful_import(self):
        for title, row in ownership.ROWS.items():
            if row["outcome"] == "ok" and not row.get("retry"):
                with self.subTest(title):
                    self.check(SUCCESS, row["package"], row["exports"])

    def test_every_failure_row_then_a_successful_import(self):
        rows = memcheck_rows()
        out = self.check(scenario.child_code("memcheck_rows.py"), None, [json.dumps(rows)])
        self.assertEqual(out.strip(), repr([ownership.ROWS[title]["outcome"] for title, *_ in rows]))


if __name__ == "__main__":
    unittest.main()
