"""scripts/manylinux.py: the release's own check of the shared objects in a
wheel (RPATH and RUNPATH, exported symbols, needed libraries), then
auditwheel's judgement of the manylinux_2_17 policy and its retagged copy
of a wheel that passes both. The fixtures are tiny shared objects compiled
here, each in a minimal wheel, each refused by one of the two with its
reason."""

import atexit
import base64
import csv
import functools
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import pytest

from distribution import ROOT, TOOLS, load_script

TOOL = os.path.join(ROOT, "scripts", "manylinux.py")
AUDITWHEEL = os.path.join(TOOLS, "auditwheel")

manylinux = load_script("manylinux")

COMPILERS = {"x86_64": "cc", "aarch64": "aarch64-linux-gnu-gcc", "ppc64le": "powerpc64le-linux-gnu-gcc"}
# Each defines what the module exports: its init function and the flag an
# embedding host sets.
FLAG = "int __pyx_module_is_main_tarnivole__ray;\n"
SOURCES = {
    # getenv is versioned below 2.17 on both architectures.
    "old": FLAG + '#include <stdlib.h>\nconst char *PyInit_ray(void) { return getenv("HOME"); }\n',
    # getrandom appeared in glibc 2.25.
    "new": FLAG + "#include <sys/random.h>\n"
                  "long PyInit_ray(void) { char b[8]; return getrandom(b, sizeof b, 0); }\n",
    "no-flag": '#include <stdlib.h>\nconst char *PyInit_ray(void) { return getenv("HOME"); }\n',
    "extra-export": FLAG + "void *PyInit_ray(void) { return 0; }\nint helper(void) { return 1; }\n",
    "extra": "int extra(void) { return 1; }\n",
}
RPATH = "-Wl,-rpath,$ORIGIN/libs"

# name: (architecture of the .so, source, extra link flags, wheel's architecture,
#        who refuses it: None, a rule of the own check, or "auditwheel";
#        a fragment of the reason)
FIXTURES = {
    "clean": ("x86_64", "old", [], "x86_64", None, None),
    "clean-aarch64": ("aarch64", "old", [], "aarch64", None, None),
    # Its init function sets up its TOC: readelf notes its local entry
    # ("[<localentry>: 8]") among the symbol's columns.
    "clean-ppc64le": ("ppc64le", "old", [], "ppc64le", None, None),
    "extra-library": ("x86_64", "old", ["-L{libs}", "-Wl,--no-as-needed", "-lextra"], "x86_64",
                      "needed", "needs libextra.so.1"),
    "rpath": ("x86_64", "old", [RPATH, "-Wl,--disable-new-dtags"], "x86_64", "rpath", "RPATH $ORIGIN/libs"),
    "runpath": ("x86_64", "old", [RPATH, "-Wl,--enable-new-dtags"], "x86_64", "rpath", "RUNPATH $ORIGIN/libs"),
    "no-flag": ("x86_64", "no-flag", [], "x86_64", "exports",
                "does not export __pyx_module_is_main_tarnivole__ray"),
    "extra-export": ("x86_64", "extra-export", [], "x86_64", "exports", "also exports helper"),
    "new-glibc": ("x86_64", "new", [], "x86_64", "auditwheel", "too-recent versioned symbols"),
    # On another architecture auditwheel tags with the oldest policy the
    # wheel meets: a newer one than manylinux_2_17 is refused.
    "new-glibc-aarch64": ("aarch64", "new", [], "aarch64", "auditwheel", "manylinux_2_26_aarch64 at best"),
    "aarch64-in-x86_64": ("aarch64", "old", [], "x86_64", "auditwheel", "with a 'x86_64' architecture found"),
}
OWN_RULES = ("rpath", "exports", "needed", "readelf", "abi3")

SO_MEMBER = "demo/_native.so"
MEMBER_TIME = (2020, 2, 2, 10, 20, 30)


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def make_wheel(folder, so_data, arch, platform=None, member=SO_MEMBER, tags="cp312-cp312"):
    """A minimal wheel of interpreter and ABI tags `tags` holding `so_data`
    as `member` (demo/_native.so); returns its path."""
    platform = platform or f"linux_{arch}"
    files = {
        "demo/__init__.py": b"from ._native import *\n",
        member: so_data,
        "demo-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n",
        "demo-1.0.dist-info/WHEEL": (b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: false\n"
                                     b"Tag: " + f"{tags}-{platform}".encode() + b"\n"),
    }
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    writer.writerows((name, record_hash(data), len(data)) for name, data in files.items())
    writer.writerow(("demo-1.0.dist-info/RECORD", "", ""))
    files["demo-1.0.dist-info/RECORD"] = record.getvalue().encode()
    path = os.path.join(folder, f"demo-1.0-{tags}-{platform}.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, MEMBER_TIME)
            info.external_attr = (0o100755 if name.endswith(".so") else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return path


def compile_so(compiler, source, out, flags=()):
    subprocess.run([compiler, "-shared", "-fPIC", "-O0", "-o", out, source, *flags],
                   check=True, capture_output=True)


@functools.lru_cache(maxsize=None)
def fixture_wheels():
    """Builds every fixture wheel once, in a folder that lives until the process
    ends; returns {name: path}, without the fixtures whose compiler is missing."""
    folder = tempfile.mkdtemp(prefix="manylinux-test-")
    atexit.register(shutil.rmtree, folder, True)
    sources = {}
    for name, text in SOURCES.items():
        sources[name] = os.path.join(folder, name + ".c")
        with open(sources[name], "w") as f:
            f.write(text)
    libs = os.path.join(folder, "libs")
    os.mkdir(libs)
    compile_so("cc", sources["extra"], os.path.join(libs, "libextra.so"), ["-Wl,-soname,libextra.so.1"])
    wheels = {}
    for name, (so_arch, source, flags, wheel_arch, _who, _reason) in FIXTURES.items():
        if not shutil.which(COMPILERS[so_arch]):
            continue
        so = os.path.join(folder, name + ".so")
        compile_so(COMPILERS[so_arch], sources[source], so, [f.format(libs=libs) for f in flags])
        os.mkdir(os.path.join(folder, name))
        with open(so, "rb") as f:
            wheels[name] = make_wheel(os.path.join(folder, name), f.read(), wheel_arch)
    return wheels


class Fixtures:
    def wheel(self, name):
        if name not in fixture_wheels():
            self.skipTest(f"{COMPILERS[FIXTURES[name][0]]} not installed")
        return fixture_wheels()[name]


def run_tool(wheel, out, env=None, policy=()):
    return subprocess.run([sys.executable, TOOL, "--auditwheel", AUDITWHEEL, "--out", out, *policy, wheel],
                          capture_output=True, text=True, env=env)


# The release wheel's policy: checked on the build machine, not under the
# sanitizers.
@pytest.mark.release_build
@pytest.mark.build_machine
@unittest.skipUnless(shutil.which("cc"), "cc not installed")
class OwnCheck(Fixtures, unittest.TestCase):
    def test_each_fixture_breaks_exactly_its_rule_or_none_of_them(self):
        # What auditwheel refuses passes this check: the two never overlap.
        for name, (_a, _s, _f, _w, who, reason) in FIXTURES.items():
            with self.subTest(name):
                problems = manylinux.own_check(self.wheel(name))
                expected = [who] if who in OWN_RULES else []
                self.assertEqual([rule for rule, _ in problems], expected, problems)
                if expected:
                    self.assertEqual(problems[0][1], f"{SO_MEMBER}: {reason}")

    def test_a_shared_object_that_cannot_be_read_is_refused_not_passed(self):
        with open(self.wheel("clean"), "rb") as f, zipfile.ZipFile(f) as archive:
            so = archive.read(SO_MEMBER)
        cases = [
            ("truncated ELF file", so[:100], "extends past end of file"),
            ("not an ELF file", b"INPUT(-lc)\n", "Failed to read file header"),
        ]
        for title, data, reason in cases:
            with self.subTest(title), tempfile.TemporaryDirectory() as folder:
                problems = manylinux.own_check(make_wheel(folder, data, "x86_64"))
                self.assertEqual([rule for rule, _ in problems], ["readelf"], problems)
                self.assertIn(reason, problems[0][1])

    def test_a_wheel_tagged_abi3_holds_only_stable_abi_modules(self):
        with open(self.wheel("clean"), "rb") as f, zipfile.ZipFile(f) as archive:
            so = archive.read(SO_MEMBER)
        versioned = "demo/_native.cpython-312-x86_64-linux-gnu.so"
        # (case, member, interpreter and ABI tags, the rules broken)
        cases = [
            ("the stable-ABI module", "demo/_native.abi3.so", "cp310-abi3", []),
            ("a version's module tagged abi3", versioned, "cp310-abi3", ["abi3"]),
            ("a version's module", versioned, "cp312-cp312", []),
        ]
        for title, member, tags, rules in cases:
            with self.subTest(title), tempfile.TemporaryDirectory() as folder:
                problems = manylinux.own_check(make_wheel(folder, so, "x86_64", member=member, tags=tags))
                self.assertEqual([rule for rule, _ in problems], rules, problems)
                if rules:
                    self.assertEqual(problems[0][1], f"{member}: not a stable-ABI module (NAME.abi3.so) in a wheel "
                                                     "tagged abi3")


def members(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: (archive.read(info), info) for info in archive.infolist() if not info.is_dir()}


@pytest.mark.release_build
@pytest.mark.build_machine
@unittest.skipUnless(shutil.which("cc"), "cc not installed")
@pytest.mark.index
class Retag(Fixtures, unittest.TestCase):
    EPOCH = "1700000000"

    def retag(self, wheel, umask=0o022, policy=()):
        """The command's completed process, and the files it wrote."""
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out, True)
        previous = os.umask(umask)
        try:
            proc = run_tool(wheel, out, env=dict(os.environ, SOURCE_DATE_EPOCH=self.EPOCH), policy=policy)
        finally:
            os.umask(previous)
        return proc, [os.path.join(out, name) for name in os.listdir(out)]

    def test_every_fixture_is_refused_by_one_of_the_two_with_its_reason(self):
        for name, (_a, _s, _f, _w, who, reason) in FIXTURES.items():
            if who is None:
                continue
            with self.subTest(name):
                wheel = self.wheel(name)
                proc, written = self.retag(wheel)
                self.assertEqual((proc.returncode, written), (1, []), proc.stdout + proc.stderr)
                self.assertEqual(len(proc.stdout.splitlines()), 1, proc.stdout)
                self.assertTrue(proc.stdout.startswith(f"FAIL {wheel}: {who}: "), proc.stdout)
                self.assertIn(reason, proc.stdout)

    def test_a_wheel_not_tagged_as_built_for_its_machine_is_refused(self):
        with open(self.wheel("clean"), "rb") as f, zipfile.ZipFile(f) as archive:
            so = archive.read(SO_MEMBER)
        cases = [
            ("not a platform wheel", "any", "platform", "tagged any, not linux_<architecture>"),
            ("already retagged", "manylinux_2_17_x86_64.manylinux2014_x86_64", "platform",
             "tagged manylinux_2_17_x86_64.manylinux2014_x86_64, not linux_<architecture>"),
            ("architecture i686", "linux_i686", "auditwheel", "with a 'i686' architecture found"),
        ]
        for title, platform, who, reason in cases:
            with self.subTest(title), tempfile.TemporaryDirectory() as folder:
                wheel = make_wheel(folder, so, "x86_64", platform)
                proc, written = self.retag(wheel)
                self.assertEqual((proc.returncode, written), (1, []), proc.stdout + proc.stderr)
                self.assertTrue(proc.stdout.startswith(f"FAIL {wheel}: {who}: "), proc.stdout)
                self.assertIn(reason, proc.stdout)

    def test_another_architectures_wheel_must_meet_the_policy_asked_for(self):
        # The policy architectures.txt names: auditwheel's oldest that the
        # wheel meets must be that one, neither older nor newer.
        cases = [("the one it meets", "manylinux_2_17", 0, "PASS demo-1.0-cp312-cp312-manylinux2014_aarch64"),
                 ("an older one", "manylinux_2_5", 1, "manylinux2014_aarch64.manylinux_2_17_aarch64 at best, not "
                                                      "manylinux_2_5_aarch64"),
                 ("a newer one", "manylinux_2_31", 1, "not manylinux_2_31_aarch64")]
        for title, policy, status, said in cases:
            with self.subTest(title):
                proc, written = self.retag(self.wheel("clean-aarch64"), policy=("--policy", policy))
                self.assertEqual((proc.returncode, len(written)), (status, 1 - status), proc.stdout + proc.stderr)
                self.assertIn(said, proc.stdout)

    def test_passing_wheel_gets_manylinux_tags_and_a_valid_record(self):
        for name, arch in [("clean", "x86_64"), ("clean-aarch64", "aarch64"), ("clean-ppc64le", "ppc64le")]:
            with self.subTest(name):
                original = members(self.wheel(name))
                proc, written = self.retag(self.wheel(name))
                made = f"demo-1.0-cp312-cp312-manylinux2014_{arch}.manylinux_2_17_{arch}.whl"
                self.assertEqual((proc.returncode, proc.stdout), (0, f"PASS {made}\n"), proc.stderr)
                (new,) = written
                self.assertEqual(os.path.basename(new), made)
                self.assertEqual(manylinux.own_check(new), [])
                copy = members(new)
                self.assertEqual(set(copy), set(original))
                wheel_file = copy["demo-1.0.dist-info/WHEEL"][0].decode()
                self.assertEqual([line for line in wheel_file.splitlines() if line],
                                 ["Wheel-Version: 1.0", "Generator: test", "Root-Is-Purelib: false",
                                  f"Tag: cp312-cp312-manylinux_2_17_{arch}", f"Tag: cp312-cp312-manylinux2014_{arch}"])
                # Retagged, never patched: every other member is as it was.
                for member, (data, info) in original.items():
                    if not member.endswith(("/WHEEL", "/RECORD")):
                        self.assertEqual(copy[member][0], data, member)
                        self.assertEqual(copy[member][1].external_attr >> 16 & 0o777,
                                         info.external_attr >> 16 & 0o777, member)
                rows = list(csv.reader(io.StringIO(copy["demo-1.0.dist-info/RECORD"][0].decode())))
                self.assertIn(["demo-1.0.dist-info/RECORD", "", ""], rows)
                listed = {row[0]: row[1:] for row in rows if row[0] != "demo-1.0.dist-info/RECORD"}
                self.assertEqual(set(listed), set(copy) - {"demo-1.0.dist-info/RECORD"})
                for member, (hash_, size) in listed.items():
                    self.assertEqual([hash_, size], [record_hash(copy[member][0]), str(len(copy[member][0]))],
                                     member)

    def test_retag_is_reproducible_under_source_date_epoch(self):
        _, (first,) = self.retag(self.wheel("clean"))
        # Another umask: the copy must not depend on who made it.
        _, (second,) = self.retag(self.wheel("clean"), umask=0o077)
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read())
        with zipfile.ZipFile(first) as archive:
            stamps = {info.date_time for info in archive.infolist()}
        self.assertEqual(stamps, {time.gmtime(int(self.EPOCH))[:6]})


if __name__ == "__main__":
    unittest.main()
