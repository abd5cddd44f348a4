"""Type checkers see the alias's names: the installed stub and marker,
checked with mypy against the example training package."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import pytest

from distribution import PYPY_NO_MYPY, ROOT, TOOLS, pypy_cannot

CLIENTS = os.path.join(ROOT, "tests", "packaging", "typing")


# mypy at its pinned version from the package index (tools/constraints.txt),
# in the venv of pinned tools the test command makes for this version.
MYPY = os.path.join(TOOLS, "mypy") if TOOLS else ""


def mypy(path):
    """mypy's verdict on CLIENTS/path; its cache, which it writes even when
    not incremental, in a temporary folder instead of beside the clients."""
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "examples", "tarnivole_train"))
    with tempfile.TemporaryDirectory(prefix="tarnivole-mypy-") as cache:
        return subprocess.run(
            [MYPY, "--python-executable", sys.executable, "--python-version", "%d.%d" % sys.version_info[:2],
             "--no-incremental", "--cache-dir", cache, "--show-error-codes", "--no-error-summary", path],
            cwd=CLIENTS, env=env, capture_output=True, text=True)


@pypy_cannot(PYPY_NO_MYPY)
@pytest.mark.build_machine("mypy checks the stub, the same on every architecture, on the build machine")
@pytest.mark.release_build
@pytest.mark.index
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
