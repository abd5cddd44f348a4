"""The other commands (CONTRIBUTING.md), run as a newcomer runs them: in a
checkout of their own (a clone of this one's working tree) with a home and
a temporary folder of their own, each sets up what it needs and works
whatever ran before it, and the checkout gains nothing but what the
commands are documented to make. They build the module again, so the test
command runs them in one pass only (marked "release")."""

import contextlib
import fcntl
import os
import pwd
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import unittest

import pytest

from distribution import ROOT, clone_working_tree, entries, git_status, newcomer, newcomer_env, supported_versions

VERSION = "%d.%d" % sys.version_info[:2]
# The versions that run in the Debian sid root, oldest first.
SID = [version for version, x86_64, *_ in supported_versions() if x86_64 == "sid"]
# What the commands make in a checkout: the build folder, the wheels and the
# sdist, the demo's venv.
MADE = {"!! builddir/", "!! dist/", "!! .venv/"}
SID_PYPY = [version.removeprefix("pypy") for version, x86_64, *_ in supported_versions(pypy=True) if x86_64 == "sid"]


def command(checkout, env, *args, timeout=900):
    proc = subprocess.run(["bash", *args], cwd=checkout, capture_output=True, text=True, timeout=timeout, env=env)
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited {proc.returncode}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return proc.stdout


def readme_host_output():
    """The lines the README shows under "Embedding host"."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Embedding host", 1)[1]
    return section.split("\n```\n", 2)[1].splitlines()


def script_value(code, env=None):
    """What a snippet of the scripts prints, after sourcing their set-up."""
    return subprocess.run(["bash", "-c", f"source {ROOT}/scripts/setup.sh; {code}"], capture_output=True, text=True,
                          check=True, env=env).stdout.strip()


@pytest.mark.release
@unittest.skipUnless(os.path.isdir(os.path.join(ROOT, ".git")), "not a git checkout")
class Commands(unittest.TestCase):
    def test_each_command_works_and_writes_only_where_it_says(self):
        checkout, env = newcomer()
        before, home_before = git_status(checkout), entries(env["HOME"]) | {"tmp: " + p for p in entries(env["TMPDIR"])}
        cases = [
            (("scripts/demo.sh",), "6 offered by the alias as the same objects"),
            # The output the README shows, line for line.
            (("scripts/host.sh", "--python", VERSION), "\n".join(readme_host_output()) + "\n"),
            (("scripts/emulated.sh",), "on aarch64: tarnivole.ray from ray.cpython-311-aarch64-linux-gnu.so"),
            (("scripts/wheel.sh", "--python", VERSION), f"dist/tarnivole_ray-0.1.0-cp3{VERSION[2:]}-cp3{VERSION[2:]}-"),
            (("scripts/sdist.sh",), "dist/tarnivole_ray-0.1.0.tar.gz"),
        ]
        for args, expected in cases:
            with self.subTest(args[0]):
                self.assertIn(expected, command(checkout, env, *args))
        self.assertEqual(sorted(set(git_status(checkout)) - set(before) - MADE), [])
        # Nothing in the home or the temporary folder: each command keeps its
        # own in its folder under builddir/.
        after = entries(env["HOME"]) | {"tmp: " + p for p in entries(env["TMPDIR"])}
        self.assertEqual(sorted(after - home_before), [])


@pytest.mark.release
@unittest.skipUnless(os.path.isdir(os.path.join(ROOT, ".git")), "not a git checkout")
class ContributorsVenv(unittest.TestCase):
    """A .venv in the checkout that the demo did not make, of another version
    than the demo's, is the contributor's own: the demo stops, saying so,
    and leaves it as it was."""

    def test_the_demo_does_not_replace_a_venv_it_did_not_make(self):
        demo = script_value("newest_host_version")
        other = next(v for v in ("3.10", "3.11") if v != demo)
        with tempfile.TemporaryDirectory() as tmp:
            checkout = os.path.join(tmp, "tarnivole")
            clone_working_tree(checkout)
            venv = os.path.join(checkout, ".venv")
            subprocess.run([script_value(f"find_python {other}"), "-m", "venv", "--without-pip", venv], check=True)
            with open(os.path.join(venv, "mine"), "w") as f:
                f.write("the contributor's\n")
            before = entries(venv)
            proc = subprocess.run(["bash", "scripts/demo.sh"], cwd=checkout, env=newcomer_env(tmp),
                                  capture_output=True, text=True, timeout=600)
            self.assertNotEqual(proc.returncode, 0, proc.stdout)
            self.assertIn(f"error: {venv} is not the demo's and holds no CPython {demo}", proc.stderr)
            self.assertEqual(entries(venv), before)


@pytest.mark.release
@unittest.skipUnless(os.path.isdir(os.path.join(ROOT, ".git")), "not a git checkout")
class StrictUnderCI(unittest.TestCase):
    """Under CI=true a supported version that is not found fails the run,
    named with where it was looked for, before anything is built."""

    def test_a_missing_version_fails_the_run(self):
        checkout, env = newcomer()
        found = subprocess.run(["bash", "-c", f"source {ROOT}/scripts/setup.sh; "
                                'for v in "${SUPPORTED_VERSIONS[@]}"; do is_sid_version $v || '
                                'echo "$v $(find_python $v)"; done'], capture_output=True, text=True,
                               check=True).stdout.split("\n")
        pythons = dict(line.split() for line in found if len(line.split()) == 2)
        hidden = sorted(pythons)[1]
        with tempfile.TemporaryDirectory() as tmp:
            versions = os.path.join(tmp, "pyenv", "versions")
            for version, python in pythons.items():
                if version != hidden:
                    os.makedirs(versions, exist_ok=True)
                    home = os.path.dirname(os.path.dirname(python))
                    os.symlink(home, os.path.join(versions, os.path.basename(home)))
            env = {k: v for k, v in env.items() if not k.startswith("PYTHON3_")}
            env.update(CI="true", PYENV_ROOT=os.path.join(tmp, "pyenv"))
            proc = subprocess.run(["bash", "scripts/test.sh", "--only", "c"], cwd=checkout, env=env,
                                  capture_output=True, text=True, timeout=600)
        self.assertEqual(proc.returncode, 1, proc.stdout[-2000:] + proc.stderr[-2000:])
        lines = proc.stderr.splitlines()
        self.assertIn("error: under CI=true every supported version and the package index are tested, but:", lines)
        self.assertIn(f"  CPython {hidden}: not found (looked for $PYTHON{hidden.replace('.', '_')} and "
                      f"{tmp}/pyenv/versions/{hidden}.*/bin/python{hidden})", lines)
        self.assertNotIn("building", proc.stderr)


def stand_in(folder, name, source):
    """An executable `name` in `folder` with `source` (a script)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(textwrap.dedent(source).lstrip())
    os.chmod(path, 0o755)
    return path


@pytest.mark.release
@unittest.skipUnless(os.geteuid() == 0, "stands in a failing mmdebstrap, which only a root run calls from PATH")
class SidRootFailure(unittest.TestCase):
    """A sid root that cannot be made is named as the cause, with what
    mmdebstrap said, not passed off as a missing interpreter."""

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
            stand_in(shims, "mmdebstrap", """
                #!/bin/sh
                echo "I: running apt-get update..." >&2
                echo "E: Failed getting release file" >&2
                exit 1
            """)
            env = dict(newcomer_env(os.path.join(tmp, "newcomer")), TARNIVOLE_CACHE=os.path.join(tmp, "cache"),
                       PATH=f"{shims}:{os.environ['PATH']}")
            log = script_value('echo "$SID_ROOT.log"', env)
            interpreters = f"CPython {' '.join(SID)}" + (f" and PyPy {' '.join(SID_PYPY)}" if SID_PYPY else "")
            cause = (f"error: cannot make the Debian sid root for {interpreters}: mmdebstrap failed: "
                     f"E: Failed getting release file (the whole log: {log})")
            for args, succeeds, said in cases:
                with self.subTest(args[0]):
                    proc = subprocess.run(["bash", *args], cwd=ROOT, capture_output=True, text=True, env=env,
                                          timeout=600)
                    self.assertEqual(proc.returncode == 0, succeeds, proc.stderr)
                    self.assertIn(cause, proc.stderr.splitlines())
                    self.assertIn(said, proc.stderr.splitlines())
                    self.assertNotIn("not found (set PYTHON", proc.stderr)


# The stand-in for mmdebstrap in a contributor's run: writes the sid root
# the test command made, as a tar stream, if asked as a user who is not root
# asks (unshare mode, no sudo) for that root's packages.
MMDEBSTRAP = """
    #!/usr/bin/python3
    import shutil, sys
    args = sys.argv[1:]
    include = [a.split("=", 1)[1] for a in args if a.startswith("--include=")]
    if "--mode=unshare" not in args or "--format=tar" not in args or args[-2] != "-":
        sys.exit(f"E: not the unshare mode's tar stream: {{args}}")
    if include != [{packages!r}]:
        sys.exit("E: the packages asked for are not those of the sid root already made")
    with open({tarball!r}, "rb") as f:
        shutil.copyfileobj(f, sys.stdout.buffer)
"""
# Any call of sudo in a contributor's run is written down and refused.
SUDO = """
    #!/bin/sh
    echo "$*" >> {log!r}
    echo "sudo: not in this test" >&2
    exit 1
"""
# The account a contributor's run is made under. Runs that share this
# machine take it in turn, under LOCK; one that finds it made finds what an
# earlier run, killed, left behind, and removes it first.
CONTRIBUTOR = "tarnivole-contributor"
LOCK = "/run/lock/tarnivole-contributor.lock"


@pytest.mark.release
@unittest.skipUnless(os.path.exists(os.path.join(ROOT, ".git")), "not a git checkout")
@unittest.skipUnless(os.geteuid() == 0, "makes an account of its own, which needs root")
@unittest.skipUnless(shutil.which("runuser") and shutil.which("useradd"), "no runuser or useradd")
class AsContributor(unittest.TestCase):
    """A contributor who is not root and has no sudo runs, in a fresh clone
    of their own, with a home and a cache of their own, the recipe that
    needs the sid root: 3.15's wheel. The root is made without privilege
    (mmdebstrap's unshare mode: stood in for by the root the test command
    made, as the tar stream mmdebstrap writes, which saves its minutes), and
    everything the run writes, the root included, is the contributor's.
    The account has no privilege and no rule in sudoers, and is removed
    again: by this test when it ends, or by the next run's when a run was
    killed before that."""

    @classmethod
    def setUpClass(cls):
        lock = open(LOCK, "w")
        cls.addClassCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "setup.sh"), "remove_contributor_leftovers"],
                       check=True)
        made = subprocess.run(["bash", "-c", 'source scripts/setup.sh; ensure_sid_root >&2; echo "$SID_ROOT"'],
                              cwd=ROOT, capture_output=True, text=True, timeout=900)
        if made.returncode != 0:
            raise unittest.SkipTest(f"no Debian sid root to copy: {(made.stderr.strip().splitlines() or ['?'])[-1]}")
        subprocess.run(["useradd", "--user-group", "--create-home", "--shell", "/bin/bash", CONTRIBUTOR],
                       check=True, capture_output=True)
        cls.addClassCleanup(subprocess.run, ["bash", os.path.join(ROOT, "scripts", "setup.sh"),
                                             "remove_contributor_leftovers", "own"], check=True)
        account = pwd.getpwnam(CONTRIBUTOR)
        cls.uid, cls.home = account.pw_uid, account.pw_dir
        cls.clone = os.path.join(cls.home, "tarnivole")
        fixture = os.path.join(cls.home, "fixture")
        tarball = os.path.join(fixture, "sid-root.tar")
        cls.sudo_log = os.path.join(fixture, "sudo.log")
        os.makedirs(fixture)
        subprocess.run(["tar", "-C", made.stdout.strip(), "-cf", tarball, "--exclude=./dev/*", "."], check=True)
        packages = script_value('IFS=,; echo "${SID_PACKAGES[*]}"')
        shims = os.path.join(fixture, "bin")
        stand_in(shims, "mmdebstrap", MMDEBSTRAP.format(packages=packages, tarball=tarball))
        stand_in(shims, "sudo", SUDO.format(log=cls.sudo_log))
        clone_working_tree(cls.clone)
        subprocess.run(["chown", "-R", f"{account.pw_uid}:{account.pw_gid}", cls.home], check=True)
        cls.shims = shims
        cls.before = cls.as_user("git status --porcelain --ignored").stdout.splitlines()
        cls.result = cls.as_user(f"bash scripts/wheel.sh --python {SID[-1]}")

    @classmethod
    def as_user(cls, script):
        env = ["env", "-i", f"HOME={cls.home}", f"USER={CONTRIBUTOR}", f"LOGNAME={CONTRIBUTOR}", "LANG=C.UTF-8",
               f"PATH={cls.shims}:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"]
        return subprocess.run(["runuser", "-u", CONTRIBUTOR, "--", *env, "bash", "-c", script], cwd=cls.clone,
                              capture_output=True, text=True, timeout=1200)

    def test_the_wheel_is_made_with_a_sid_root_made_without_privilege(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr[-3000:])
        tag = f"cp3{SID[-1][2:]}"
        platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        self.assertRegex(self.result.stdout, rf"(?m)^dist/tarnivole_ray-0\.1\.0-{tag}-{tag}-{platform}\.whl$")
        self.assertIn("mmdebstrap --mode=unshare", self.result.stderr)
        self.assertIn("== sid root ready", self.result.stderr)

    def test_nothing_went_through_sudo(self):
        with contextlib.suppress(FileNotFoundError), open(self.sudo_log) as f:
            self.assertEqual(f.read(), "")

    def test_what_the_run_wrote_is_the_contributors_the_sid_root_too(self):
        others = [p for p in (os.path.join(self.home, name) for name in entries(self.home))
                  if os.lstat(p).st_uid != self.uid]
        self.assertEqual(others, [])

    def test_the_clone_gains_only_its_build_folder_and_the_wheel(self):
        status = self.as_user("git status --porcelain --ignored")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual(sorted(set(status.stdout.splitlines()) - set(self.before) - MADE), [])


if __name__ == "__main__":
    unittest.main()
