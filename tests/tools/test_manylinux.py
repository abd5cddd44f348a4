"""scripts/manylinux.py: the manylinux_2_17 check of the shared objects in a
wheel, and the retagged copy of a wheel that passes it. The fixtures are tiny
shared objects compiled here, each in a minimal wheel."""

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
from unittest import mock

from distribution import ROOT, TOOLS, from_the_index, load_script

TOOL = os.path.join(ROOT, "scripts", "manylinux.py")


manylinux = load_script("manylinux")

COMPILERS = {"x86_64": "cc", "aarch64": "aarch64-linux-gnu-gcc"}
SOURCES = {
    # getenv is versioned below 2.17 on both architectures.
    "old": '#include <stdlib.h>\nconst char *home(void) { return getenv("HOME"); }\n',
    # getrandom appeared in glibc 2.25.
    "new": "#include <sys/random.h>\n"
           "long fill(void *b, unsigned long n) { return getrandom(b, n, 0); }\n",
    "extra": "int extra(void) { return 1; }\n",
}
RPATH = "-Wl,-rpath,$ORIGIN/libs"

# name: (architecture of the .so, source, extra link flags, wheel's architecture,
#        the rule it breaks or None, a fragment of the detail)
FIXTURES = {
    "clean": ("x86_64", "old", [], "x86_64", None, None),
    "clean-aarch64": ("aarch64", "old", [], "aarch64", None, None),
    "extra-library": ("x86_64", "old", ["-L{libs}", "-Wl,--no-as-needed", "-lextra"], "x86_64",
                      "needed-libraries", "libextra.so.1"),
    "new-glibc": ("x86_64", "new", [], "x86_64", "symbol-versions", "GLIBC_2.25"),
    "new-glibc-aarch64": ("aarch64", "new", [], "aarch64", "symbol-versions", "GLIBC_2.25"),
    "rpath": ("x86_64", "old", [RPATH, "-Wl,--disable-new-dtags"], "x86_64",
              "no-rpath", "RPATH $ORIGIN/libs"),
    "runpath": ("x86_64", "old", [RPATH, "-Wl,--enable-new-dtags"], "x86_64",
                "no-rpath", "RUNPATH $ORIGIN/libs"),
    "aarch64-in-x86_64": ("aarch64", "old", [], "x86_64", "architecture", "machine 183 (aarch64)"),
}
BAD = [name for name, row in FIXTURES.items() if row[4]]

SO_MEMBER = "demo/_native.so"
MEMBER_TIME = (2020, 2, 2, 10, 20, 30)


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def make_wheel(folder, so_data, arch, platform=None):
    """A minimal wheel holding `so_data` as demo/_native.so; returns its path."""
    platform = platform or f"linux_{arch}"
    files = {
        "demo/__init__.py": b"from ._native import *\n",
        SO_MEMBER: so_data,
        "demo-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n",
        "demo-1.0.dist-info/WHEEL": (b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: false\n"
                                     b"Tag: cp312-cp312-" + platform.encode() + b"\n"),
    }
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    writer.writerows((name, record_hash(data), len(data)) for name, data in files.items())
    writer.writerow(("demo-1.0.dist-info/RECORD", "", ""))
    files["demo-1.0.dist-info/RECORD"] = record.getvalue().encode()
    path = os.path.join(folder, f"demo-1.0-cp312-cp312-{platform}.whl")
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
    for name, (so_arch, source, flags, wheel_arch, _rule, _detail) in FIXTURES.items():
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


def run_tool(*args, env=None):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, env=env)


SKIP_ENV = os.environ.get("TARNIVOLE_SANITIZED") or os.environ.get("TARNIVOLE_EMULATED")


@unittest.skipIf(SKIP_ENV, "checks the release wheel's policy; not part of sanitizer or emulated passes")
@unittest.skipUnless(shutil.which("cc"), "cc not installed")
class Check(Fixtures, unittest.TestCase):
    def test_each_fixture_breaks_exactly_its_rule(self):
        for name, (_a, _s, _f, _w, rule, detail) in FIXTURES.items():
            with self.subTest(name):
                problems = manylinux.check_wheel(self.wheel(name))
                self.assertEqual([r for r, _ in problems], [rule] if rule else [], problems)
                if rule:
                    self.assertIn(SO_MEMBER, problems[0][1])
                    self.assertIn(detail, problems[0][1])

    def test_command_prints_a_line_per_wheel_or_broken_rule_and_fails_if_any_does(self):
        clean, bad = self.wheel("clean"), self.wheel("runpath")
        proc = run_tool("check", clean)
        self.assertEqual((proc.returncode, proc.stdout), (0, f"PASS {clean}\n"), proc.stderr)
        proc = run_tool("check", clean, bad)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout.splitlines(),
                         [f"PASS {clean}", f"FAIL {bad}: no-rpath: {SO_MEMBER}: RUNPATH $ORIGIN/libs"])

    def test_a_wheel_that_cannot_be_judged_is_an_error_not_a_pass(self):
        with open(self.wheel("clean"), "rb") as f, zipfile.ZipFile(f) as archive:
            so = archive.read(SO_MEMBER)
        cases = [
            ("truncated ELF file", so[:100], "x86_64", None),
            ("not an ELF file", b"INPUT(-lc)\n", "x86_64", None),
            ("not a Linux one", so, "x86_64", "any"),
            ("architecture i686", so, "i686", None),
        ]
        for message, data, arch, platform in cases:
            with self.subTest(message), tempfile.TemporaryDirectory() as folder:
                wheel = make_wheel(folder, data, arch, platform)
                with self.assertRaisesRegex(manylinux.WheelError, message):
                    manylinux.check_wheel(wheel)
                proc = run_tool("check", wheel)
                self.assertEqual(proc.returncode, 1)
                self.assertRegex(proc.stdout, f"^ERROR .*{message}")

    def test_platform_tag_names_the_architecture(self):
        cases = [
            ("linux_x86_64", "x86_64"),
            ("linux_aarch64", "aarch64"),
            ("manylinux2014_aarch64", "aarch64"),
            ("manylinux_2_17_x86_64.manylinux2014_x86_64", "x86_64"),
            ("manylinux_2_17_x86_64.manylinux2014_aarch64", None),
            ("win_amd64", None),
        ]
        for platform, arch in cases:
            with self.subTest(platform):
                name = f"demo-1.0-cp312-cp312-{platform}.whl"
                if arch:
                    self.assertEqual(manylinux.wheel_architecture(name), arch)
                else:
                    self.assertRaises(manylinux.WheelError, manylinux.wheel_architecture, name)

    def test_versions_compare_as_numbers_within_known_namespaces(self):
        cases = [
            ("GLIBC_2.2.5", True), ("GLIBC_2.17", True), ("GLIBC_2.18", False),
            ("GLIBCXX_3.4.9", True), ("GLIBCXX_3.4.19", True), ("GLIBCXX_3.4.20", False),
            ("CXXABI_1.3.7", True), ("CXXABI_1.3.10", False), ("GCC_4.8", True),
            ("GCC_4.8.1", False), ("GCC_12.0.0", False),
            ("GLIBC_PRIVATE", False), ("ZLIB_1.2.0", False), ("CXXABI_TM_1", False),
        ]
        for version, allowed in cases:
            with self.subTest(version):
                self.assertEqual(manylinux.version_allowed(version), allowed)


AUDITWHEEL = os.path.join(TOOLS, "auditwheel")


@unittest.skipIf(SKIP_ENV, "checks the release wheel's policy; not part of sanitizer or emulated passes")
@unittest.skipUnless(shutil.which("cc"), "cc not installed")
@from_the_index("pinned auditwheel")
class Auditwheel(Fixtures, unittest.TestCase):
    def test_auditwheel_and_this_checker_agree_on_every_fixture(self):
        # auditwheel does not judge RPATH or RUNPATH: there only this checker refuses.
        for name, (_, _, _, arch, rule, _) in FIXTURES.items():
            with self.subTest(name):
                tag = manylinux.auditwheel_verdict(self.wheel(name), AUDITWHEEL)
                expected = rule is None or rule == "no-rpath"
                self.assertEqual(manylinux.auditwheel_allows(tag, arch), expected, tag)
                self.assertEqual(manylinux.check_wheel(self.wheel(name)) == [], rule is None)


def members(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: (archive.read(info), info) for info in archive.infolist()}


@unittest.skipIf(SKIP_ENV, "checks the release wheel's policy; not part of sanitizer or emulated passes")
@unittest.skipUnless(shutil.which("cc"), "cc not installed")
@unittest.skipUnless(manylinux.wheel_available(), f"`{manylinux.DEFAULT_PYTHON} -m wheel` not available")
class Retag(Fixtures, unittest.TestCase):
    EPOCH = "1700000000"

    def retag(self, name, umask=0o022):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out, True)
        previous = os.umask(umask)
        try:
            with mock.patch.dict(os.environ, SOURCE_DATE_EPOCH=self.EPOCH):
                return manylinux.retag(self.wheel(name), out)
        finally:
            os.umask(previous)

    def test_passing_wheel_gets_manylinux_tags_and_a_valid_record(self):
        for name, arch in [("clean", "x86_64"), ("clean-aarch64", "aarch64")]:
            with self.subTest(name):
                original = members(self.wheel(name))
                new = self.retag(name)
                self.assertEqual(os.path.basename(new),
                                 f"demo-1.0-cp312-cp312-manylinux_2_17_{arch}.manylinux2014_{arch}.whl")
                self.assertEqual(manylinux.check_wheel(new), [])
                copy = members(new)
                self.assertEqual(set(copy), set(original))
                wheel_file = copy["demo-1.0.dist-info/WHEEL"][0].decode()
                self.assertEqual(wheel_file, "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: false\n"
                                             f"Tag: cp312-cp312-manylinux_2_17_{arch}\n"
                                             f"Tag: cp312-cp312-manylinux2014_{arch}\n")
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
        first = self.retag("clean")
        # Another umask: the copy must not depend on who unpacked it.
        second = self.retag("clean", umask=0o077)
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read())
        stamp = time.gmtime(int(self.EPOCH))[:6]
        self.assertEqual({info.date_time for _, info in members(first).values()}, {stamp})

    def test_wheel_that_breaks_a_rule_is_refused_and_nothing_is_written(self):
        for name in BAD:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                wheel, rule = self.wheel(name), FIXTURES[name][4]
                out = os.path.join(folder, "out")
                with self.assertRaises(manylinux.PolicyError) as caught:
                    manylinux.retag(wheel, out)
                self.assertEqual([r for r, _ in caught.exception.problems], [rule])
                proc = run_tool("retag", wheel, "--out", out)
                self.assertEqual(proc.returncode, 1)
                self.assertTrue(proc.stdout.startswith(f"FAIL {wheel}: {rule}: "), proc.stdout)
                self.assertFalse(os.path.exists(out))

    def test_command_writes_the_copy_and_prints_its_path(self):
        with tempfile.TemporaryDirectory() as out:
            proc = run_tool("retag", self.wheel("clean"), "--out", out,
                            env=dict(os.environ, SOURCE_DATE_EPOCH=self.EPOCH))
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertEqual(os.listdir(out), ["demo-1.0-cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"])
            self.assertEqual(proc.stdout.strip(), os.path.join(out, os.listdir(out)[0]))


if __name__ == "__main__":
    unittest.main()
