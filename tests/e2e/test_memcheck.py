"""valgrind memcheck over a successful import and a failed-then-retried one:
no error whose stack passes through the module's shared object."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import scenario

SUCCESS = """
import tarnivole.ray as m
assert m.a == 1 and m.__test__ == {}
"""

FAIL_THEN_RETRY = """
import sys
try:
    import tarnivole.ray
except AttributeError:
    pass
else:
    raise SystemExit("the first import should fail")
sys.modules["tarnivole_train"].missing = "now here"
import tarnivole.ray as m
assert m.missing == "now here"
"""


def module_errors(xml_path):
    """(kind, stack) of each memory error with a frame in the module's shared
    object. Memory still held at exit is not an error here: the module keeps
    its state for the life of the process, and the interpreter does not free
    everything at exit."""
    found = []
    for error in ET.parse(xml_path).getroot().iter("error"):
        if (error.findtext("kind") or "").startswith("Leak_"):
            continue
        frames = [(f.findtext("obj") or "", f.findtext("fn") or "?") for f in error.iter("frame")]
        if any("tarnivole/ray" in obj for obj, _ in frames):
            found.append((error.findtext("kind"), [fn for _, fn in frames][:12]))
    return found


@unittest.skipUnless(shutil.which("valgrind"), "valgrind not installed")
@unittest.skipIf(os.environ.get("TARNIVOLE_SANITIZED"), "memcheck runs on the release build")
@unittest.skipIf(os.environ.get("TARNIVOLE_EMULATED"), "valgrind runs the build machine's interpreters")
class Memcheck(unittest.TestCase):
    def check(self, code, package):
        with tempfile.TemporaryDirectory() as folder:
            scenario.write_package(folder, package)
            xml_path = os.path.join(folder, "memcheck.xml")
            env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONDONTWRITEBYTECODE="1")
            proc = subprocess.run(
                ["valgrind", "--tool=memcheck", "--xml=yes", f"--xml-file={xml_path}",
                 "--leak-check=no", "--track-origins=no", sys.executable, "-c", code],
                cwd=folder, env=env, capture_output=True, text=True, timeout=600)
            self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
            self.assertEqual(module_errors(xml_path), [])

    def test_successful_import(self):
        self.check(SUCCESS, "__all__ = ['a']\na = 1\n")

    def test_failed_then_retried_import(self):
        self.check(FAIL_THEN_RETRY, "__all__ = ['a', 'missing']\na = 1\n")


if __name__ == "__main__":
    unittest.main()
