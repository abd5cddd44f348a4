"""The other commands (CONTRIBUTING.md), run as a newcomer runs them: each
sets up what it needs and works whatever ran before it, and the checkout
stays clean. They build the module again, so the test command runs them in one
pass only (TARNIVOLE_RELEASE=1)."""

import os
import pwd
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import unittest

from distribution import ROOT, supported_versions

VERSION = "%d.%d" % sys.version_info[:2]
# The versions that run in the Debian sid root, oldest first.
SID = [version for version, x86_64, _ in supported_versions() if x86_64 == "sid"]
SID_PYPY = [version.removeprefix("pypy") for version, x86_64, _ in supported_versions(pypy=True) if x86_64 == "sid"]


def command(*args, timeout=900, env=None):
    proc = subprocess.run(["bash", *args], cwd=ROOT, capture_output=True, text=True, timeout=timeout, env=env)
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited {proc.returncode}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return proc.stdout


def readme_host_output():
    """The lines the README shows under "Embedding host"."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Embedding host", 1)[1]
    return section.split("\n```\n", 2)[1].splitlines()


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
            # The output the README shows, line for line.
            (("scripts/host.sh", "--python", VERSION), "\n".join(readme_host_output()) + "\n"),
            (("scripts/aarch64.sh",), "on aarch64: tarnivole.ray from ray.cpython-311-aarch64-linux-gnu.so"),
            (("scripts/wheel.sh", "--python", VERSION), f"dist/tarnivole_ray-0.1.0-cp3{VERSION[2:]}-cp3{VERSION[2:]}-"),
            (("scripts/sdist.sh",), "dist/tarnivole_ray-0.1.0.tar.gz"),
        ]
        for args, expected in cases:
            with self.subTest(args[0]):
                self.assertIn(expected, command(*args))
        self.assertEqual(git_status(), before)


def stand_in(folder, name, source):
    """An executable `name` in `folder` with `source` (a script)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(textwrap.dedent(source).lstrip())
    os.chmod(path, 0o755)
    return path


@unittest.skipUnless(os.environ.get("TARNIVOLE_RELEASE") == "1", "the commands run in one pass of the test command")
@unittest.skipUnless(os.geteuid() == 0, "stands in a failing debootstrap, which only a root run calls from PATH")
class SidRootFailure(unittest.TestCase):
    """A sid root that cannot be made is named as the cause, with what
    debootstrap said, not passed off as a missing interpreter."""

    def test_the_commands_say_the_sid_root_could_not_be_made(self):
        newest = SID[-1]
        cases = [
            (("scripts/wheel.sh", "--python", newest), False,
             f"error: CPython {newest} runs in the Debian sid root, which could not be made (see above)"),
            (("scripts/setup.sh", "available_versions"), True,
             f"== CPython {newest}: no Debian sid root could be made (above): skipping it"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            shims = os.path.join(tmp, "bin")
            stand_in(shims, "debootstrap", """
                #!/bin/sh
                echo "I: Retrieving InRelease"
                echo "E: Failed getting release file" >&2
                exit 1
            """)
            cache = os.path.join(tmp, "cache")
            env = dict(os.environ, TARNIVOLE_CACHE=cache, PATH=f"{shims}:{os.environ['PATH']}")
            interpreters = f"CPython {' '.join(SID)}" + (f" and PyPy {' '.join(SID_PYPY)}" if SID_PYPY else "")
            cause = (f"error: cannot make the Debian sid root for {interpreters}: debootstrap failed: "
                     f"E: Failed getting release file (the whole log: {cache}/debootstrap.log)")
            for args, succeeds, said in cases:
                with self.subTest(args[0]):
                    proc = subprocess.run(["bash", *args], cwd=ROOT, capture_output=True, text=True, env=env,
                                          timeout=600)
                    self.assertEqual(proc.returncode == 0, succeeds, proc.stderr)
                    self.assertIn(cause, proc.stderr.splitlines())
                    self.assertIn(said, proc.stderr.splitlines())
                    self.assertNotIn("not found (set PYTHON", proc.stderr)


# The stand-in for debootstrap in a contributor's run (run through sudo,
# found first on its secure_path): makes the target from the sid root the
# test command made, by hard links, so that the copy is root's as
# debootstrap's would be, and refuses another package list than that root's.
DEBOOTSTRAP = """
    #!/usr/bin/python3
    import contextlib, os, subprocess, sys
    if os.geteuid() != 0:
        sys.exit("E: debootstrap can only run as root")
    made = {made!r}
    include = [a.split("=", 1)[1].split(",") for a in sys.argv[1:] if a.startswith("--include=")]
    suite, target, mirror = [a for a in sys.argv[1:] if not a.startswith("--")]
    with open(os.path.join(made, ".tarnivole-packages")) as f:
        if include != [f.read().split()]:
            sys.exit("E: the packages asked for are not those of the sid root already made")
    if subprocess.run(["cp", "-al", made, target]).returncode != 0:
        subprocess.run(["rm", "-rf", target], check=True)
        subprocess.run(["cp", "-a", made, target], check=True)
    # The set-up writes these again: through a link, into the root made.
    for name in (".tarnivole-packages", "etc/apt/apt.conf.d/99tarnivole-snapshot"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(target, name))
    print("I: Base system installed successfully.")
"""
# What may go through sudo: the steps that change the machine (apt, dpkg,
# /etc/apt through tee) and those that make, fill or replace the sid root.
PRIVILEGED = {"apt-get", "dpkg", "env", "tee", "debootstrap", "find", "mv", "rm"}


@unittest.skipUnless(os.environ.get("TARNIVOLE_RELEASE") == "1", "the commands run in one pass of the test command")
@unittest.skipUnless(os.path.exists(os.path.join(ROOT, ".git")), "not a git checkout")
@unittest.skipUnless(os.geteuid() == 0, "makes a user of its own, which needs root")
@unittest.skipUnless(shutil.which("sudo"), "sudo is not installed (the contributor package group has it)")
@unittest.skipUnless(shutil.which("runuser") and shutil.which("useradd"), "no runuser or useradd")
class AsContributor(unittest.TestCase):
    """A contributor who is not root but may use sudo runs, in a fresh clone
    of their own and with a home of their own, the recipe that needs the sid
    root: 3.15's wheel. It makes that root through sudo (debootstrap stood
    in for by a copy of the root the test command made, which saves its 2
    minutes and 1.6 GB) and does everything else as the user: what the run
    writes in the clone and the home is the user's, the root is root's, and
    only the privileged steps went through sudo. Where the user's Meson is
    older than the commands need, the run installs the backports one, as any
    such contributor's would."""

    @classmethod
    def setUpClass(cls):
        made = subprocess.run(["bash", "-c", 'source scripts/setup.sh; ensure_sid_root >&2; echo "$SID_ROOT"'],
                              cwd=ROOT, capture_output=True, text=True, timeout=900)
        if made.returncode != 0:
            raise unittest.SkipTest(f"no Debian sid root to copy: {(made.stderr.strip().splitlines() or ['?'])[-1]}")
        cls.made = made.stdout.strip()
        cls.folder = tempfile.mkdtemp(prefix="tarnivole-contributor-")
        os.chmod(cls.folder, 0o755)
        cls.user = f"tarnivole-{os.getpid()}"
        cls.home = os.path.join(cls.folder, "home")
        cls.clone = os.path.join(cls.home, "tarnivole")
        cls.sudo_log = os.path.join(cls.folder, "sudo.log")
        cls.sudoers = os.path.join("/etc/sudoers.d", cls.user)
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        subprocess.run(["useradd", "--user-group", "--no-create-home", "--home-dir", cls.home, "--shell", "/bin/bash",
                        cls.user], check=True, capture_output=True)
        cls.addClassCleanup(subprocess.run, ["userdel", cls.user], capture_output=True)
        shims = os.path.join(cls.folder, "sbin")
        stand_in(shims, "debootstrap", DEBOOTSTRAP.format(made=cls.made))
        rules = (f'Defaults:{cls.user} secure_path="{shims}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\n'
                 f"Defaults:{cls.user} logfile={cls.sudo_log}, loglinelen=0\n"
                 f"{cls.user} ALL=(root) NOPASSWD: ALL\n")
        draft = os.path.join(cls.folder, "sudoers")
        with open(draft, "w") as f:
            f.write(rules)
        subprocess.run(["visudo", "-c", "-q", "-f", draft], check=True)
        os.chmod(draft, 0o440)
        cls.addClassCleanup(subprocess.run, ["rm", "-f", cls.sudoers])
        shutil.move(draft, cls.sudoers)
        os.makedirs(cls.home)
        subprocess.run(["git", "clone", "-q", ROOT, cls.clone], check=True, capture_output=True)
        account = pwd.getpwnam(cls.user)
        subprocess.run(["chown", "-R", f"{account.pw_uid}:{account.pw_gid}", cls.home], check=True)
        cls.uid = account.pw_uid
        cls.result = cls.as_user(f"bash scripts/wheel.sh --python {SID[-1]}")

    @classmethod
    def as_user(cls, script):
        env = ["env", "-i", f"HOME={cls.home}", f"USER={cls.user}", f"LOGNAME={cls.user}", "LANG=C.UTF-8"]
        return subprocess.run(["runuser", "-u", cls.user, "--", *env, "bash", "-lc", script], cwd=cls.clone,
                              capture_output=True, text=True, timeout=1200)

    def test_the_wheel_is_made_with_a_sid_root_made_through_sudo(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr[-3000:])
        tag = f"cp3{SID[-1][2:]}"
        platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        self.assertRegex(self.result.stdout, rf"(?m)^dist/tarnivole_ray-0\.1\.0-{tag}-{tag}-{platform}\.whl$")
        self.assertIn("== making a Debian sid root", self.result.stderr)
        self.assertIn("== sid root ready", self.result.stderr)

    def test_only_the_privileged_steps_went_through_sudo(self):
        with open(self.sudo_log) as f:
            ran = {line.split("COMMAND=", 1)[1].split()[0] for line in f if "COMMAND=" in line}
        names = {os.path.basename(path) for path in ran}
        self.assertLessEqual(names, PRIVILEGED, f"run through sudo: {sorted(ran)}")
        self.assertLessEqual({"debootstrap", "mv"}, names, f"run through sudo: {sorted(ran)}")

    def test_what_the_run_wrote_is_the_users_and_the_sid_root_is_roots(self):
        root = os.path.join(self.home, ".cache", "tarnivole", os.path.basename(self.made))
        self.assertEqual(os.stat(root).st_uid, 0)
        others = []
        for folder, dirs, files in os.walk(self.home):
            if folder == os.path.dirname(root):
                dirs[:] = [d for d in dirs if os.path.join(folder, d) != root]
            others += [p for p in (os.path.join(folder, name) for name in dirs + files)
                       if os.lstat(p).st_uid != self.uid]
        self.assertEqual(others, [])

    def test_the_clone_stays_clean(self):
        status = self.as_user("git status --porcelain")
        self.assertEqual((status.returncode, status.stdout), (0, ""), status.stderr)


if __name__ == "__main__":
    unittest.main()
