"""The digest that names an emulated architecture's wheel in the cache
(emulated_wheel_key in scripts/emulated-env.sh). The release, the recipe
and the test command's set-up take the wheel already made under that name, so every input
of the build must move it, and nothing else should: a stale wheel would be
released, or tested, in place of the tree's."""

import os
import subprocess
import tempfile
import unittest

from distribution import ROOT

ARCH, VERSION = "aarch64", "3.11"


def key(repo, epoch="1700000000", extra=""):
    """The digest for the checkout `repo`, the interpreter's entry named in
    repo/../entry and build tools in repo/../tools; None where the routine
    fails."""
    tools = os.path.join(os.path.dirname(repo), "tools")
    entry = os.path.join(os.path.dirname(repo), "entry")
    script = (f"source {ROOT}/scripts/setup.sh; source {ROOT}/scripts/emulated-env.sh; "
              f"ROOT={repo}; BUILDDIR={repo}/builddir; emulated_tools() {{ echo {tools}; }}; "
              f"emulated_entry() {{ cat {entry}; }}; "
              f"k=$(SOURCE_DATE_EPOCH={epoch} emulated_wheel_key {ARCH} {VERSION} {extra}) || exit 3; echo $k")
    proc = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
    return proc.stdout.strip() if proc.returncode == 0 else None


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class WheelKey(unittest.TestCase):
    # (case, what it changes from the first state, whether the digest moves)
    CASES = [
        ("a tracked file's text", lambda r, t: write(os.path.join(r, "src.cpp"), "int x = 2;\n"), True),
        ("a tracked file removed", lambda r, t: os.remove(os.path.join(r, "src.cpp")), True),
        ("an untracked file", lambda r, t: write(os.path.join(r, "new.h"), "\n"), True),
        ("an ignored file", lambda r, t: write(os.path.join(r, "dist", "x.whl"), "\n"), False),
        ("the build folder's own files", lambda r, t: write(os.path.join(r, "builddir", "log"), "\n"), False),
        ("the build tools' versions",
         lambda r, t: os.rename(os.path.join(t, "meson_python-0.18.0.dist-info"),
                                os.path.join(t, "meson_python-0.19.0.dist-info")), True),
        # Another entry of the cache: the interpreter's packages, or the sid
        # root they come from, are others.
        ("the interpreter's entry",
         lambda r, t: write(os.path.join(os.path.dirname(r), "entry"), "/cache/aarch64-3.11-another\n"), True),
    ]

    def setUp(self):
        self.repo, self.tools = self.checkout()

    def checkout(self):
        """A committed checkout, the entry of its interpreter and its build
        tools; removed after the test."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        repo = os.path.join(folder.name, "repo")
        tools = os.path.join(folder.name, "tools")
        write(os.path.join(repo, "src.cpp"), "int x = 1;\n")
        write(os.path.join(repo, ".gitignore"), "/builddir/\n/dist/\n")
        write(os.path.join(folder.name, "entry"), "/cache/aarch64-3.11-first\n")
        os.makedirs(os.path.join(tools, "meson_python-0.18.0.dist-info"))
        git = ["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(["git", "init", "-q", repo], check=True)
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "first"], check=True)
        return repo, tools

    def test_every_input_moves_the_digest_and_nothing_else(self):
        first = key(self.repo)
        self.assertIsNotNone(first)
        self.assertEqual(key(self.repo), first, "the same inputs give another digest")
        for title, change, moves in self.CASES:
            with self.subTest(title):
                repo, tools = self.checkout()
                before = key(repo)
                change(repo, tools)
                after = key(repo)
                self.assertIsNotNone(after)
                self.assertEqual(after != before, moves, f"the digest {'stays' if moves else 'moves'}")

    def test_the_timestamp_moves_the_digest(self):
        self.assertNotEqual(key(self.repo, epoch="1"), key(self.repo, epoch="2"))

    def test_the_builds_extra_arguments_move_the_digest(self):
        # The stable-ABI wheel is the same build with the limited API asked
        # for: an entry of its own.
        limited = "--config-settings=setup-args=-Dpython.allow_limited_api=true"
        self.assertNotEqual(key(self.repo, extra=limited), key(self.repo))
        self.assertEqual(key(self.repo, extra=limited), key(self.repo, extra=limited))

    def test_outside_a_checkout_there_is_no_digest(self):
        subprocess.run(["rm", "-rf", os.path.join(self.repo, ".git")], check=True)
        self.assertIsNone(key(self.repo))


if __name__ == "__main__":
    unittest.main()
