"""The installed shared object and the build: exported symbols, needed
libraries, wheel contents, the refusal of interpreters it is not made for,
and a tree that holds nothing of the machine it was made on."""

import glob
import importlib.machinery
import importlib.metadata
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

import pytest

import elf
import machine
from distribution import MODULE_SUFFIX, PAYLOAD, PYPY, ROOT, SUPPORTED, SUPPORTED_PYPY


def installed_so():
    return importlib.util.find_spec("tarnivole.ray").origin


# A sanitizer build needs its runtimes; these checks are for the release build.
@pytest.mark.release_build
class SharedObject(unittest.TestCase):
    def test_exports_exactly_the_entry_point_and_the_flag(self):
        self.assertEqual(elf.exported_symbols(installed_so()), elf.EXPORTS)

    def test_needs_only_the_c_library(self):
        needed = elf.needed_libraries(installed_so())
        self.assertTrue(needed <= elf.ALLOWED_NEEDED, needed)

    def test_flag_is_a_four_byte_object(self):
        out = subprocess.run(["readelf", "--dyn-syms", "-W", installed_so()],
                             capture_output=True, text=True, check=True).stdout
        row = next(line for line in out.splitlines() if "__pyx_module_is_main_tarnivole__ray" in line)
        self.assertEqual(row.split()[2:4], ["4", "OBJECT"])

    def test_installed_files_are_the_module_its_stubs_and_hook(self):
        files = importlib.metadata.files("tarnivole-ray")
        payload = sorted(str(f) for f in files if ".dist-info" not in str(f) and "__pycache__" not in str(f))
        self.assertEqual(payload, sorted(PAYLOAD + ["tarnivole/ray" + MODULE_SUFFIX]))
        # The parent is a namespace package, which other distributions
        # share: of its files, only the module's own are installed.
        self.assertEqual([f for f in payload if f.startswith("tarnivole/") and not f.startswith("tarnivole/ray.")], [])
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(installed_so()), "__init__.py")))


def unsupported_interpreter():
    """Some CPython outside the supported versions on this machine, or None."""
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() \
        if shutil.which("pyenv") else os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates = sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3.*")))
    for path in candidates:
        version = os.path.basename(path)[len("python"):]
        if re.fullmatch(r"3\.\d+", version) and version not in SUPPORTED:
            return path
    return None


OLDEST, NEWEST = SUPPORTED[0], SUPPORTED[-1]
NEXT = f"3.{int(NEWEST.split('.')[1]) + 1}"
THIS = "%d.%d" % sys.version_info[:2]
# This interpreter as the build names it.
IMPLEMENTATION = "PyPy" if PYPY else "CPython"


def refusal(oldest=OLDEST, newest=NEWEST, pypy=SUPPORTED_PYPY):
    """The build's refusal, as the README documents it, up to the interpreter
    it names."""
    return (f"tarnivole.ray is built for CPython {oldest} to {newest} with the GIL"
            + (f" and for PyPy {', '.join(pypy)}" if pypy else "") + ", but this build is configured with ")


REFUSAL = refusal()
# The ABI tag of another PyPy's extension modules: the language version
# before the supported one.
OTHER_PYPY = f"3.{int(SUPPORTED_PYPY[0].split('.')[1]) - 1}" if SUPPORTED_PYPY else "3.10"

# Stand-ins for interpreters none of which can be had here: this interpreter,
# with what its sysconfig tells the build changed (the build knows an
# implementation by the ABI tag of its extension modules).
STAND_INS = {
    "free-threaded": 'sysconfig.get_config_vars()["Py_GIL_DISABLED"] = 1\n',
    f"CPython {NEXT}": f'sysconfig.get_python_version = lambda: "{NEXT}"\n',
    "GraalPy": 'sysconfig.get_config_vars()["SOABI"] = "graalpy250-311-native-x86_64-linux"\n',
    f"PyPy {OTHER_PYPY}": (f'sysconfig.get_python_version = lambda: "{OTHER_PYPY}"\n'
                           f'sysconfig.get_config_vars()["SOABI"] = "pypy{OTHER_PYPY.replace(".", "")}-pp73"\n'),
    "an unknown implementation": 'sysconfig.get_config_vars()["SOABI"] = "otherpy-311"\n',
}


def stand_in(folder, change):
    site = os.path.join(folder, "site")
    os.makedirs(site)
    with open(os.path.join(site, "sitecustomize.py"), "w") as f:
        f.write("import sysconfig\n" + change)
    python = os.path.join(folder, "python")
    with open(python, "w") as f:
        f.write(f"#!/bin/sh\nPYTHONPATH={site} exec {sys.executable} \"$@\"\n")
    os.chmod(python, 0o755)
    return python


# The build's own checks, of the interpreter it is configured with: once per
# release interpreter, in the passes of its release build.
@unittest.skipUnless(shutil.which("meson"), "meson not installed")
@pytest.mark.build_machine("configures the build with the build machine's Meson and interpreters")
@pytest.mark.release_build
@pytest.mark.release_interpreter
class ConfigureRefusesOtherInterpreters(unittest.TestCase):
    def configure(self, python, build, source=ROOT):
        native = os.path.join(build, "native.ini")
        with open(native, "w") as f:
            f.write(f"[binaries]\npython = '{python}'\n")
        return subprocess.run(["meson", "setup", os.path.join(build, "b"), source, "--native-file", native],
                              capture_output=True, text=True)

    def test_interpreters_it_is_not_made_for_stop_the_build(self):
        cases = [(title, STAND_INS[title], REFUSAL + said) for title, said in (
            ("free-threaded", f"free-threaded {IMPLEMENTATION} {THIS} "),
            ("GraalPy", f"GraalPy {THIS} "),
            (f"PyPy {OTHER_PYPY}", f"PyPy {OTHER_PYPY} "),
            ("an unknown implementation", f'an unknown implementation of Python (ABI tag "otherpy") {THIS} '))]
        older = unsupported_interpreter()
        if older:
            cases.append((f"older than {OLDEST}", older, REFUSAL + "CPython 3."))
        for title, python, expected in cases:
            with self.subTest(title), tempfile.TemporaryDirectory() as build:
                if title in STAND_INS:
                    python = stand_in(build, python)
                proc = self.configure(python, build)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(expected, proc.stdout + proc.stderr)

    def test_the_versions_it_accepts_are_those_of_python_versions_txt(self):
        # The build definition alone, beside a list of versions that leaves
        # out this interpreter's or holds it among comments and blank lines
        # (PyPy's row is pypyX.Y).
        row = ("pypy" if PYPY else "") + THIS
        other = "pypy3.9" if PYPY else "pypy3.10"
        # A list of versions newer than this one only: this one is older (for
        # PyPy: another language version).
        cases = [("without this version", f"3.98  pyenv  -\n3.99  pyenv  -\n{other}  sid  -\n",
                  refusal("3.98", "3.99", [other.removeprefix("pypy")]) + f"{IMPLEMENTATION} {THIS} "),
                 ("with it", f"# versions\n\n3.8  pyenv  -\n{row}  sid  sid\n", None)]
        if not PYPY:  # a CPython newer than every listed one is built for the stable ABI, not refused
            cases.append(("with older versions only", f"3.8  pyenv  -\n3.9  pyenv  -\n{other}  sid  -\n", None))
        for title, versions, refused in cases:
            newer = title == "with older versions only"
            with self.subTest(title), tempfile.TemporaryDirectory() as build:
                source = os.path.join(build, "source")
                os.makedirs(source)
                for name in ("meson.build", "meson_options.txt"):
                    shutil.copy(os.path.join(ROOT, name), source)
                with open(os.path.join(source, "python-versions.txt"), "w") as f:
                    f.write(versions)
                proc = self.configure(sys.executable, build, source)
                output = proc.stdout + proc.stderr
                if refused:
                    self.assertIn(refused, output)
                else:  # it goes on to the module's folder, which the copy lacks
                    self.assertNotIn("tarnivole.ray is built for", output)
                    self.assertIn("tarnivole", output)
                    self.assertEqual(f"as CPython {THIS} is newer than the newest listed, 3.9" in output, newer, output)


# The build's choice of module, read from its configuration (meson introspect):
# once per release interpreter, as the refusals are.
@unittest.skipUnless(shutil.which("meson"), "meson not installed")
@pytest.mark.build_machine
@pytest.mark.release_build
@pytest.mark.release_interpreter
class BuildChoice(unittest.TestCase):
    LIMITED = "-DPy_LIMITED_API=0x030a0000"
    ASKED = "tarnivole.ray: building the stable-ABI module (the limited API of CPython 3.10, for every CPython " \
            "from 3.10 on), as python.allow_limited_api asks"
    NEWER = ("tarnivole.ray: building the stable-ABI module (the limited API of CPython 3.10, for every CPython "
             f"from 3.10 on), as CPython {NEXT} is newer than the newest listed, {NEWEST}")

    def configure(self, folder, python, *options):
        """The module's file name, whether its compilation defines the
        limited API, whether it makes a use of deprecated API an error, and
        what the configuration printed."""
        native = os.path.join(folder, "native.ini")
        with open(native, "w") as f:
            f.write(f"[binaries]\npython = '{python}'\n")
        build = os.path.join(folder, "b")
        proc = subprocess.run(["meson", "setup", build, ROOT, "--native-file", native, *options],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        targets = json.loads(subprocess.run(["meson", "introspect", build, "--targets"], capture_output=True,
                                            text=True, check=True).stdout)
        (module,) = [t for t in targets if t["type"] == "shared module"]
        arguments = [a for source in module["target_sources"] for a in source.get("parameters", [])]
        return (os.path.basename(module["filename"][0]), self.LIMITED in arguments,
                "-Werror=deprecated-declarations" in arguments, proc.stdout)

    def test_the_version_the_setting_and_the_message_choose_the_module(self):
        own = "ray" + sysconfig.get_config_var("EXT_SUFFIX")
        setting = "-Dpython.allow_limited_api=true"
        # (case, a stand-in's change or None for this interpreter, options,
        #  the module's file, whether it is built for the limited API, whether
        #  deprecated API is an error (not on a newer CPython, which may
        #  deprecate what the module uses), the message or None)
        cases = [("a listed version", None, [], own, False, True, None)]
        if PYPY:  # no stable ABI: the setting changes nothing
            cases.append(("the setting on PyPy", None, [setting], own, False, True, None))
        else:
            newer = STAND_INS[f"CPython {NEXT}"]
            # The stable ABI's suffix as Meson takes it from the interpreter:
            # .abi3.so (Debian's own interpreters name theirs for the machine).
            stable = "ray" + importlib.machinery.EXTENSION_SUFFIXES[1]
            cases += [
                ("the setting on a listed version", None, [setting], stable, True, True, self.ASKED),
                # meson-python tags the wheel for this interpreter (the
                # setting is off): the module keeps its suffix.
                (f"a CPython newer than {NEWEST}", newer, [], own, True, False, self.NEWER),
                (f"the setting on a CPython newer than {NEWEST}", newer, [setting], stable, True, False, self.ASKED),
            ]
        for title, change, options, module, limited, errors, message in cases:
            with self.subTest(title), tempfile.TemporaryDirectory() as folder:
                python = stand_in(folder, change) if change else sys.executable
                found, defined, deprecations, output = self.configure(folder, python, *options)
                self.assertEqual((found, defined, deprecations), (module, limited, errors), output)
                said = [line.removeprefix("Message: ") for line in output.splitlines()
                        if line.startswith("Message: tarnivole.ray")]
                self.assertEqual(said, [message] if message else [])


def version_claims():
    """What each file that cannot read python-versions.txt says of the
    supported versions, beside what the list says: (where, found, expected)."""
    def read(name):
        with open(os.path.join(ROOT, name)) as f:
            return f.read()
    pyproject, compat, readme = read("pyproject.toml"), read("runtime/compat.h"), read("README.md")
    minors = [int(v.split(".")[1]) for v in SUPPORTED]
    bounds = re.search(r"static_assert\(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= (\d+) && "
                       r"PY_MINOR_VERSION <= (\d+),\s*\"([^\"]*)\"\);", compat)
    span = f"CPython {OLDEST} to {NEWEST}"
    return [
        ("pyproject.toml: a classifier per version",
         re.findall(r'"Programming Language :: Python :: (3\.\d+)"', pyproject), list(SUPPORTED)),
        ("pyproject.toml: requires-python", re.findall(r'^requires-python = "(.*)"$', pyproject, re.M),
         [f">={OLDEST}"]),
        ("compat.h: the static_assert's bounds", bounds and [int(bounds[1]), int(bounds[2])],
         [minors[0], minors[-1]]),
        ("compat.h: the static_assert's message", bounds and bounds[3], f"tarnivole.ray is built for {span}"),
        ("compat.h: its header", span in compat.split("#ifndef")[0], True),
        # A range check holds a list without gaps only.
        ("python-versions.txt: consecutive versions", minors, list(range(minors[0], minors[-1] + 1))),
        ("README: the build's refusal", " ".join(REFUSAL.split()) in " ".join(readme.replace("`", "").split()), True),
        ("pyproject.toml: a classifier per implementation",
         re.findall(r'"Programming Language :: Python :: Implementation :: (\w+)"', pyproject),
         ["CPython"] + ["PyPy"] * bool(SUPPORTED_PYPY)),
        ("compat.h: PyPy's static_assert", re.findall(
            r'static_assert\(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == (\d+), "tarnivole.ray is built for PyPy '
            r'3\.(\d+)"\);', compat), [(v.split(".")[1],) * 2 for v in SUPPORTED_PYPY]),
    ]


class SupportedVersions(unittest.TestCase):
    def test_files_that_cannot_read_the_list_say_what_it_says(self):
        for where, found, expected in version_claims():
            with self.subTest(where):
                self.assertEqual(found, expected)


@unittest.skipUnless(shutil.which("c++"), "no C++ compiler")
@pytest.mark.build_machine("links with the build machine's C++ compiler")
@pytest.mark.release_build
@pytest.mark.release_interpreter
class OneCompilationUnit(unittest.TestCase):
    def link(self, folder, units):
        """Compiles each unit, which includes the state header, and links them
        into one shared object; the linker's result."""
        include = sysconfig.get_paths()["include"]
        objects = []
        for i, source in enumerate(units):
            path = os.path.join(folder, f"unit{i}.cpp")
            with open(path, "w") as f:
                f.write(f'#include "runtime/state.h"\n{source}\n')
            objects.append(path[:-4] + ".o")
            subprocess.run(["c++", "-std=c++20", "-fPIC", "-c", f"-I{include}", f"-I{ROOT}", path, "-o", objects[-1]],
                           check=True, capture_output=True, text=True)
        return subprocess.run(["c++", "-shared", *objects, "-o", os.path.join(folder, "x.so")],
                              capture_output=True, text=True)

    def test_a_second_unit_holding_the_state_fails_to_link(self):
        for title, units, links in (("one unit", ["int one() { return 1; }"], True),
                                    ("two units", ["int one() { return 1; }", "int two() { return 2; }"], False)):
            with self.subTest(title), tempfile.TemporaryDirectory() as folder:
                proc = self.link(folder, units)
                self.assertEqual(proc.returncode == 0, links, proc.stderr)
                if not links:
                    self.assertIn("multiple definition of `__pyx_module_is_main_tarnivole__ray'", proc.stderr)


def tracked_files():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True, check=True).stdout
    return [f for f in out.decode().split("\0") if f]


@unittest.skipUnless(shutil.which("git") and os.path.isdir(os.path.join(ROOT, ".git")), "not a git checkout")
class Tree(unittest.TestCase):
    def test_no_tracked_file_holds_a_path_of_this_machine(self):
        found = []
        for name in tracked_files():
            path = os.path.join(ROOT, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    found += [(name, p) for p in machine.named_paths(f.read())]
        self.assertEqual(found, [], f"paths of this machine: {machine.machine_paths()}")

    def test_machine_paths_are_found_only_as_whole_paths(self):
        paths = ["/home/dev", "/srv/checkout"]
        cases = [(b"x = '/home/dev/.pyenv'", ["/home/dev"]), (b"cd /srv/checkout && make", ["/srv/checkout"]),
                 (b"/home/dev", ["/home/dev"]), (b"$DIR/home/dev/usr", []), (b"/srv/checkout2/x", []),
                 (b"/home/developer", []), (b'"$(dir "$1")/home/dev"', []), (b"${dir}/home/dev", []),
                 (b"(/home/dev)", ["/home/dev"])]
        for data, expected in cases:
            with self.subTest(data=data):
                self.assertEqual(machine.named_paths(data, paths), expected)

    def test_files_meson_python_writes_are_not_tracked(self):
        self.assertEqual([f for f in tracked_files() if os.path.basename(f).startswith(".mesonpy")], [])


if __name__ == "__main__":
    unittest.main()
