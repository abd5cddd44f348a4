"""The other commands (CONTRIBUTING.md), run as a newcomer runs them: each
sets up what it needs and works whatever ran before it, and the checkout
stays clean. They build the module again, so the test command runs them in one
pass only (TARNIVOLE_RELEASE=1)."""

import os
import subprocess
import sys
import unittest

from distribution import ROOT

VERSION = "%d.%d" % sys.version_info[:2]


def command(*args, timeout=900):
    proc = subprocess.run(["bash", *args], cwd=ROOT, capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited {proc.returncode}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return proc.stdout


def git_status():
    return subprocess.run(["git", "-C", ROOT, "status", "--porcelain"], capture_output=True, text=True,
                          check=True).stdout


@unittest.skipUnless(os.environ.get("TARNIVOLE_RELEASE") == "1", "the commands run in one pass of the test command")
@unittest.skipUnless(os.path.isdir(os.path.join(ROOT, ".git")), "not a git checkout")
class Commands(unittest.TestCase):
    def test_each_command_works_and_leaves_the_checkout_clean(self):
        before = git_status()
        cases = [
            (("scripts/demo.sh",), "6 offered by the alias as the same objects"),
            (("scripts/host.sh", "--python", VERSION), "tarnivole.ray runs as __main__"),
            (("scripts/aarch64.sh",), "on aarch64: tarnivole.ray from ray.cpython-311-aarch64-linux-gnu.so"),
            (("scripts/wheel.sh", "--python", VERSION), f"dist/tarnivole_ray-0.1.0-cp3{VERSION[2:]}-cp3{VERSION[2:]}-"),
            (("scripts/sdist.sh",), "dist/tarnivole_ray-0.1.0.tar.gz"),
        ]
        for args, expected in cases:
            with self.subTest(args[0]):
                self.assertIn(expected, command(*args))
        self.assertEqual(git_status(), before)


if __name__ == "__main__":
    unittest.main()
