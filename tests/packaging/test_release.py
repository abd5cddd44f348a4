"""The release command: the artifacts it writes, their tags and metadata,
and that a second run gives byte-identical files (made again: the sdist and
one wheel, as the whole release makes each). It builds every wheel, so
the test command runs it in one pass only (marked "release"), and it
retags them with the pinned auditwheel, so only where the index can be
reached."""

import filecmp
import os
import re
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

import pytest

from architectures import ARCHITECTURES
from distribution import (ROOT, SUPPORTED, SUPPORTED_PYPY, WHEEL_LICENCE, check_licence, check_metadata, load_script,
                          newcomer)

# The legacy names auditwheel gives the policies beside their own.
LEGACY = {"manylinux_2_5": "manylinux1", "manylinux_2_12": "manylinux2010", "manylinux_2_17": "manylinux2014"}


def platform_tags(arch, policy="manylinux_2_17"):
    """The platform tags of a wheel of `policy` for `arch`, as the WHEEL file
    lists them: the policy's own, then its legacy name."""
    return [f"{policy}_{arch}", *([f"{LEGACY[policy]}_{arch}"] if policy in LEGACY else [])]


def platform_part(arch, policy="manylinux_2_17"):
    """The same, as auditwheel names the wheel: sorted, joined by dots."""
    return ".".join(sorted(platform_tags(arch, policy)))


def release(out, *args):
    """Runs the release as a newcomer would, in a checkout of their own."""
    checkout, env = newcomer()
    # From the dumbest terminal (an editor's shell), whose 80 columns the
    # checking tools' printing library keeps whatever COLUMNS says: the
    # verdicts the log is read for must not fold there.
    env = dict(env, TERM="dumb")
    proc = subprocess.run(["bash", os.path.join(checkout, "scripts", "release.sh"), "--out", out, *args],
                          cwd=checkout, env=env, capture_output=True, text=True, timeout=1800)
    if proc.returncode != 0:
        raise AssertionError(f"release failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return proc.stdout + proc.stderr


def script_list(code):
    """Words a snippet of the scripts prints, after sourcing their set-up."""
    script = f"source {ROOT}/scripts/setup.sh; source {ROOT}/scripts/emulated-env.sh; {code}"
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True).stdout
    return out.split()


def found_versions():
    return script_list("available_versions")


# What the release says where it cannot make a stable-ABI wheel: x86-64's,
# and each emulated architecture's.
STABLE_ABI_MISSING = {"x86_64": "no x86-64 stable-ABI wheel:",
                      **{arch: f"no {arch} stable-ABI wheel:" for arch in ARCHITECTURES}}


def stable_abi_wheels(log):
    """The name of the stable-ABI wheel the release made for each
    architecture, as auditwheel names it (with the policy architectures.txt
    names), by what the log says it made."""
    tag = "cp" + SUPPORTED[0].replace(".", "")
    policies = {arch: a.manylinux for arch, a in ARCHITECTURES.items()}
    return {arch: f"tarnivole_ray-0.1.0-{tag}-abi3-{platform_part(arch, policies.get(arch, 'manylinux_2_17'))}.whl"
            for arch, missing in STABLE_ABI_MISSING.items() if missing not in log}


@pytest.mark.release
@pytest.mark.index
class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.first = os.path.join(cls.folder.name, "first")
        cls.second = os.path.join(cls.folder.name, "second")
        cls.log = release(cls.first)  # stdout and the set-up's log
        # A second run makes the same bytes: the sdist, one wheel and the
        # stable-ABI wheels, made again as the whole release makes them
        # (build, retag, licence).
        cls.second_version = script_list("newest_host_version")[0]
        release(cls.second, "--no-smoke", "--python", cls.second_version, "--python", "abi3")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_artifacts_are_a_manylinux_wheel_per_interpreter_and_the_sdist(self):
        # auditwheel's names: the platform tags sorted.
        expected = {f"tarnivole_ray-0.1.0-cp3{v[2:]}-cp3{v[2:]}-{platform_part('x86_64')}.whl"
                    for v in found_versions()}
        # PyPy's: its interpreter tag, and its ABI's (pypyXY_ppNN), as its
        # build names them.
        for v in SUPPORTED_PYPY:
            (built,) = [line.split()[-1] for line in self.log.splitlines()
                        if line.startswith("PASS ") and f"-pp3{v[2:]}-" in line]
            self.assertRegex(built, rf"^tarnivole_ray-0\.1\.0-pp3{v[2:]}-pypy3{v[2:]}_pp\d+-manylinux2014_x86_64"
                                    r"\.manylinux_2_17_x86_64\.whl$")
            expected.add(built)
        expected.add("tarnivole_ray-0.1.0.tar.gz")
        # Each emulated architecture's, one per version architectures.txt
        # takes for it, with the policy it names.
        arches = {}
        for arch in ARCHITECTURES.values():
            for v in arch.versions:
                if f"no {arch.arch} wheel for CPython {v}:" not in self.log:
                    name = f"tarnivole_ray-0.1.0-cp3{v[2:]}-cp3{v[2:]}-{platform_part(arch.arch, arch.manylinux)}.whl"
                    expected.add(name)
                    arches[name] = arch
        # The stable-ABI wheels: one per architecture, tagged for the oldest
        # version whatever interpreter built them.
        stable = stable_abi_wheels(self.log)
        expected |= set(stable.values())
        arches.update({name: ARCHITECTURES[arch] for arch, name in stable.items() if arch in ARCHITECTURES})
        self.assertEqual(set(os.listdir(self.first)), expected)
        checker = load_script("manylinux")
        for name in expected - {"tarnivole_ray-0.1.0.tar.gz"}:
            with self.subTest(name):
                self.assertEqual(checker.own_check(os.path.join(self.first, name)), [])
                with zipfile.ZipFile(os.path.join(self.first, name)) as z:
                    wheel_file = z.read("tarnivole_ray-0.1.0.dist-info/WHEEL").decode()
                interpreter, abi = name.split("-")[2:4]
                # The architecture the table names for the wheel (x86-64's for
                # the host's builds).
                tags = platform_tags(arches[name].arch, arches[name].manylinux) if name in arches \
                    else platform_tags("x86_64")
                self.assertEqual([line for line in wheel_file.splitlines() if line.startswith("Tag:")],
                                 [f"Tag: {interpreter}-{abi}-{tag}" for tag in tags])

    def test_the_ecosystem_checks_passed_every_artifact(self):
        # Each wheel passed the own check and auditwheel wrote it; twine and
        # check-wheel-contents passed what was written.
        lines = self.log.splitlines()
        for name in os.listdir(self.first):
            with self.subTest(name):
                self.assertTrue(any(line.startswith(f"Checking {name}: PASSED") for line in lines), name)
                if name.endswith(".whl"):
                    self.assertIn(f"PASS {name}", lines)
                    self.assertIn(f"{name}: OK", lines)

    def test_every_wheel_was_installed_and_smoke_tested(self):
        # Each wheel on its interpreter; the x86-64 stable-ABI wheel on the
        # oldest and the newest version, each other architecture's on its
        # newest version.
        lines = [line for line in self.log.splitlines() if line.startswith("smoke ")]
        smoked = [line.split(":", 1)[0][len("smoke "):] for line in lines]
        stable = stable_abi_wheels(self.log)
        self.assertEqual(sorted(smoked), sorted([n for n in os.listdir(self.first) if n.endswith(".whl")]
                                                + [stable["x86_64"]] * ("x86_64" in stable)))
        self.assertTrue(all("failure row ok" in line for line in lines))
        versions = found_versions()
        expected = {"x86_64": [versions[0], versions[-1]],
                    **{arch.arch: arch.versions[-1:] for arch in ARCHITECTURES.values()}}
        for arch, name in stable.items():
            with self.subTest(name):
                seen = sorted(re.fullmatch(r"CPython (\d+\.\d+)\.\S+ on (\w+)", line.split(": ")[1]).groups()
                              for line in lines if line.startswith(f"smoke {name}:"))
                self.assertEqual(seen, [(v, arch) for v in expected[arch]])

    def test_abi3audit_passed_each_stable_abi_wheel(self):
        stable = stable_abi_wheels(self.log)
        self.assertEqual(set(stable), set(STABLE_ABI_MISSING) - {arch for arch, said in STABLE_ABI_MISSING.items()
                                                                 if said in self.log})
        for name in stable.values():
            with self.subTest(name):
                self.assertIn(f"abi3audit {name}: 1 extensions scanned; 0 ABI version mismatches and 0 ABI "
                              "violations found", self.log.splitlines())

    def test_metadata_names_the_supported_versions_the_licence_and_the_readme(self):
        documents = {}
        for name in os.listdir(self.first):
            path = os.path.join(self.first, name)
            if name.endswith(".whl"):
                with zipfile.ZipFile(path) as z:
                    documents[name] = (z.read("tarnivole_ray-0.1.0.dist-info/METADATA").decode(), z.read(WHEEL_LICENCE))
            else:
                with tarfile.open(path) as tar:
                    documents[name] = (tar.extractfile("tarnivole_ray-0.1.0/PKG-INFO").read().decode(),
                                       tar.extractfile("tarnivole_ray-0.1.0/LICENSE").read())
        for name, (text, licence) in documents.items():
            with self.subTest(name):
                check_metadata(self, text)
                check_licence(self, licence)

    def test_the_release_checked_the_licence_of_every_artifact(self):
        checked = [line for line in self.log.splitlines() if line.startswith("licence ")]
        self.assertEqual(sorted(checked), sorted(f"licence {name}: MIT, LICENSE" for name in os.listdir(self.first)))

    def test_a_second_run_gives_the_same_bytes(self):
        # The second run made the sdist, the wheel of one version and the
        # stable-ABI wheels: each is byte for byte what the first made. (Every
        # shared object of a build is the same from any folder:
        # tests/packaging/test_packaging.py.)
        tag = f"cp3{self.second_version[2:]}"
        made = sorted(os.listdir(self.second))
        self.assertEqual(made, sorted(n for n in os.listdir(self.first)
                                      if n.endswith(".tar.gz") or f"-{tag}-{tag}-" in n or "-abi3-" in n))
        self.assertEqual(len(made), 2 + len(stable_abi_wheels(self.log)), made)
        match, mismatch, errors = filecmp.cmpfiles(self.first, self.second, made, shallow=False)
        self.assertEqual((mismatch, errors), ([], []))


if __name__ == "__main__":
    unittest.main()
