"""Type checkers see the alias's names: the installed stub and marker,
checked with mypy against the example training package."""

import os
import re
import subprocess
import sys
import unittest

from distribution import PYPY_NO_MYPY, ROOT, TOOLS, from_the_index, pypy_cannot

CLIENTS = os.path.join(ROOT, "tests", "packaging", "typing")


# mypy at its pinned version from the package index (tools/constraints.txt),
# in the venv of pinned tools the test command makes for this version.
MYPY = os.path.join(TOOLS, "mypy") if TOOLS else ""


def mypy(path):
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "examples", "tarnivole_train"))
    return subprocess.run(
        [MYPY, "--python-executable", sys.executable, "--python-version", "%d.%d" % sys.version_info[:2], "--no-incremental",
         "--show-error-codes", "--no-error-summary", path],
        cwd=CLIENTS, env=env, capture_output=True, text=True)


@pypy_cannot(PYPY_NO_MYPY)
@unittest.skipIf(os.environ.get("TARNIVOLE_EMULATED"), "mypy runs on the build machine")
@unittest.skipIf(os.environ.get("TARNIVOLE_SANITIZED"), "mypy reads the release build's stub")
@from_the_index("pinned mypy")
class Typing(unittest.TestCase):
    def test_correct_client_type_checks(self):
        proc = mypy("client_ok.py")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def test_every_misuse_is_reported(self):
        proc = mypy("client_bad.py")
        with open(os.path.join(CLIENTS, "client_bad.py")) as f:
            expected = {(i, m.group(1)) for i, line in enumerate(f, 1)
                        for m in [re.search(r"# error: (\S+)", line)] if m}
        reported = {(int(m.group(1)), m.group(2))
                    for m in re.finditer(r"^client_bad\.py:(\d+): error: .*\[([\w-]+)\]$", proc.stdout, re.M)}
        self.assertEqual(reported, expected, proc.stdout + proc.stderr)


if __name__ == "__main__":
    unittest.main()
