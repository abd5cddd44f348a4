"""The test command writes into its checkout's build folder and the one
cache, nowhere else. Run as a newcomer runs it, in a fresh clone, with a
home and a temporary folder of their own and a cache that holds only the
sid root (made by this run already, which saves its minute), it leaves the
home and the temporary folder as they were, and the checkout gains only
builddir/. The run takes what writes into a home when left to itself: pip
(its cache, and the Rust toolchain's settings that pip's user agent asks a
proxy for), uv (its cache), mypy (its cache beside what it checks), the
namespace comparison (idlelib makes ~/.idlerc when imported), the sid root's
sandbox, and the C-level tests' embedding host (a training package in a
temporary folder); and every set-up step but the sid root, from scratch.
Of the folders of earlier runs it removes those that ended, but the last
one finished."""

import fcntl
import os
import subprocess
import tempfile
import unittest

import pytest

from distribution import ROOT, clone_working_tree, entries, git_status, newcomer_env, supported_versions

# The newest version, in the sid root: the test command's own steps on the
# host, and its C-level and Python passes in the root's sandbox.
SID = [v for v, source, *_ in supported_versions() if source == "sid"][-1]
PATTERNS = ["Host.*", "StandardLibraryNamespaces", "ModulesThatWriteIntoTheHome", "Typing."]
EARLIER_RUNS = ("ended", "last", "in-progress", "starting")


@pytest.mark.release
@pytest.mark.index
@unittest.skipUnless(os.path.isdir(os.path.join(ROOT, ".git")), "not a git checkout")
class Hermetic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder = tempfile.TemporaryDirectory(prefix="tarnivole-hermetic-")
        cls.addClassCleanup(folder.cleanup)
        cls.checkout = os.path.join(folder.name, "tarnivole")
        clone_working_tree(cls.checkout)
        cls.env = newcomer_env(os.path.join(folder.name, "newcomer"))
        # The cache holds the sid root this run made, and nothing else yet.
        sid_root = subprocess.run(["bash", "-c", f'source {ROOT}/scripts/setup.sh; echo "$SID_ROOT"'],
                                  capture_output=True, text=True, check=True).stdout.strip()
        cache = os.path.join(folder.name, "cache")
        os.makedirs(cache)
        os.symlink(sid_root, os.path.join(cache, os.path.basename(sid_root)))
        cls.env["TARNIVOLE_CACHE"] = cache
        cls.before = {"home": entries(cls.env["HOME"]), "tmp": entries(cls.env["TMPDIR"]),
                      "checkout": git_status(cls.checkout)}
        cls.runs = os.path.join(cls.checkout, "builddir", "runs")
        held = cls.earlier_runs()
        cls.addClassCleanup(held.close)
        cls.outcome = subprocess.run(["bash", "scripts/test.sh", "--python", SID, "--only", "c,python",
                                  "--suite", "behaviour,packaging", *PATTERNS], cwd=cls.checkout, env=cls.env,
                                 capture_output=True, text=True, timeout=1800)

    @classmethod
    def earlier_runs(cls):
        """Folders of earlier runs, as a new run finds them: one that
        ended, the last one finished (builddir/last-run), one in progress
        (its lock held, by the file returned) and one starting (no lock
        file yet)."""
        for name in EARLIER_RUNS:
            os.makedirs(os.path.join(cls.runs, name))
            if name != "starting":
                open(os.path.join(cls.runs, name, ".lock"), "w").close()
        os.symlink("runs/last", os.path.join(cls.checkout, "builddir", "last-run"))
        held = open(os.path.join(cls.runs, "in-progress", ".lock"))
        fcntl.flock(held, fcntl.LOCK_EX)
        return held

    def test_the_run_passed(self):
        self.assertEqual(self.outcome.returncode, 0, self.outcome.stdout[-4000:] + self.outcome.stderr[-2000:])
        self.assertRegex(self.outcome.stdout.splitlines()[-1], r"^[1-9]\d* passed, 0 failed, \d+ skipped$")

    def test_nothing_new_in_the_home_or_the_temporary_folder(self):
        for name in ("home", "tmp"):
            with self.subTest(name):
                folder = self.env["HOME" if name == "home" else "TMPDIR"]
                self.assertEqual(sorted(entries(folder) - self.before[name]), [])

    def test_earlier_runs_that_ended_are_removed_but_the_last(self):
        left = set(os.listdir(self.runs))
        self.assertEqual(sorted(left & set(EARLIER_RUNS)), ["in-progress", "last", "starting"])
        self.assertEqual(len(left - set(EARLIER_RUNS)), 1, f"this run's folder and no other: {sorted(left)}")

    def test_the_checkout_gains_only_its_build_folder(self):
        self.assertEqual(sorted(set(git_status(self.checkout)) - set(self.before["checkout"])), ["!! builddir/"])


if __name__ == "__main__":
    unittest.main()
