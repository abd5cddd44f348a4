"""Packaging: the wheel that `pip wheel` builds for the interpreter under
test, the sdist and the wheel built from it, and reproducible builds of the
shared object. These build from the source tree with Debian's meson and
meson-python, as the project's commands do (scripts/setup.sh,
build_tool_paths)."""

import atexit
import functools
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import unittest
import zipfile

import pytest

import machine
from distribution import ENTRY_POINTS, PAYLOAD, ROOT, WHEEL_LICENCE, WHEEL_TAGS, check_licence, check_metadata

DEBIAN_SITE = "/usr/lib/python3/dist-packages"
SKIP_TREE = shutil.ignore_patterns(".git", ".venv", "builddir", "dist", "__pycache__", ".mesonpy-*")
SO_NAME = "tarnivole/ray" + sysconfig.get_config_var("EXT_SUFFIX")
PLATFORM = sysconfig.get_platform().replace("-", "_").replace(".", "_")
QUIET_PIP = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def make_venv(path, build_tools=False):
    """A fresh venv of this interpreter; with `build_tools`, it sees the
    meson-python the project's commands build with."""
    run(sys.executable, "-m", "venv", path)
    python = os.path.join(path, "bin", "python")
    if build_tools:
        paths = run("bash", os.path.join(ROOT, "scripts", "setup.sh"), "build_tool_paths").stdout
        purelib = run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").stdout.strip()
        with open(os.path.join(purelib, "debian-build-tools.pth"), "w") as f:
            f.write(paths)
    return python


@functools.lru_cache(maxsize=None)
def builder():
    """One build venv for the whole module (it lives until the process ends)."""
    folder = tempfile.mkdtemp(prefix="tarnivole-builder-")
    atexit.register(shutil.rmtree, folder, True)
    return make_venv(os.path.join(folder, "venv"), build_tools=True)


def pip_wheel(source, out):
    """Builds the wheel of `source` (a tree or an sdist) into `out`; returns its path."""
    os.makedirs(out, exist_ok=True)
    run(builder(), "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "--no-index",
        "-w", out, source, env=QUIET_PIP, cwd=out)
    (wheel,) = [f for f in os.listdir(out) if f.endswith(".whl")]
    return os.path.join(out, wheel)


@functools.lru_cache(maxsize=None)
def tree_wheel():
    """The wheel `pip wheel` builds from the tree: the one the test command
    built so, for this pass's venv, in TARNIVOLE_WHEELS; else built here."""
    made = os.environ.get("TARNIVOLE_WHEELS")
    if made:
        (wheel,) = [f for f in os.listdir(made) if f.endswith(".whl")]
        return os.path.join(made, wheel)
    folder = tempfile.mkdtemp(prefix="tarnivole-tree-wheel-")
    atexit.register(shutil.rmtree, folder, True)
    return pip_wheel(ROOT, folder)


def wheel_member(wheel, name):
    with zipfile.ZipFile(wheel) as z:
        return z.read(name)


have_build_tools = shutil.which("meson") and os.path.isdir(os.path.join(DEBIAN_SITE, "mesonpy"))
# What the sdist holds, and that a build gives the same shared object from
# any folder, depend on the compiler, not the interpreter: the oldest and
# newest versions build with the host's compiler and the sid root's (and the
# release checks the sdist's build on the newest host version too), on the
# release build of the build machine.


@unittest.skipUnless(have_build_tools, "meson and meson-python not installed")
@pytest.mark.release_build
@pytest.mark.build_machine("builds the wheel with the build machine's compiler")
@pytest.mark.release_interpreter
class Wheel(unittest.TestCase):
    def test_pip_wheel_builds_an_installable_wheel_for_this_interpreter(self):
        wheel = tree_wheel()
        self.assertEqual(os.path.basename(wheel), f"tarnivole_ray-0.1.0-{WHEEL_TAGS}-{PLATFORM}.whl")
        with zipfile.ZipFile(wheel) as z:
            names = sorted(n for n in z.namelist() if ".dist-info/" not in n)
        self.assertEqual(names, sorted(PAYLOAD + [SO_NAME]))
        check_metadata(self, wheel_member(wheel, "tarnivole_ray-0.1.0.dist-info/METADATA").decode())
        check_licence(self, wheel_member(wheel, WHEEL_LICENCE))
        self.assertEqual(wheel_member(wheel, "tarnivole_ray-0.1.0.dist-info/entry_points.txt").decode().strip(),
                         ENTRY_POINTS.strip())

        with tempfile.TemporaryDirectory() as tmp:
            user = make_venv(os.path.join(tmp, "user-venv"))
            run(user, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel, env=QUIET_PIP)
            app = os.path.join(tmp, "app")
            os.mkdir(app)
            with open(os.path.join(app, "tarnivole_train.py"), "w") as f:
                f.write("__all__ = ['a']\na = 'from the wheel'\n")
            out = run(user, "-c", "import tarnivole.ray as m; print(m.a, m.__file__)", cwd=app).stdout
            self.assertIn("from the wheel " + os.path.join(tmp, "user-venv"), out)


@unittest.skipUnless(have_build_tools and os.path.isdir(os.path.join(ROOT, ".git")),
                     "meson-python or the git checkout missing")
@pytest.mark.release_build
@pytest.mark.build_machine("builds the sdist and its wheel with the build machine's compiler")
@pytest.mark.edges
class SourceDistribution(unittest.TestCase):
    def test_sdist_holds_the_source_and_builds_the_same_shared_object(self):
        with tempfile.TemporaryDirectory() as tmp:
            run(builder(), "-I", "-m", "build", "--sdist", "--no-isolation", "--skip-dependency-check",
                "--outdir", tmp, ROOT, cwd=tmp)
            (sdist,) = [f for f in os.listdir(tmp) if f.endswith(".tar.gz")]
            with tarfile.open(os.path.join(tmp, sdist)) as tar:
                members = {m.name.split("/", 1)[1]: tar.extractfile(m).read()
                           for m in tar.getmembers() if m.isfile()}
            tracked = run("git", "-C", ROOT, "ls-files").stdout.split()
            self.assertEqual(sorted(set(members) - {"PKG-INFO"}), sorted(tracked))
            check_metadata(self, members["PKG-INFO"].decode())
            check_licence(self, members["LICENSE"])
            self.assertEqual([(n, machine.named_paths(data)) for n, data in members.items()
                              if machine.named_paths(data)], [])
            from_sdist = pip_wheel(os.path.join(tmp, sdist), os.path.join(tmp, "wheel"))
            self.assertEqual(wheel_member(from_sdist, SO_NAME), wheel_member(tree_wheel(), SO_NAME))
            check_licence(self, wheel_member(from_sdist, WHEEL_LICENCE))


@unittest.skipUnless(have_build_tools, "meson not installed")
@pytest.mark.release_build
@pytest.mark.build_machine("builds the module twice with the build machine's compiler")
@pytest.mark.edges
class ReproducibleBuild(unittest.TestCase):
    def test_two_folders_give_identical_shared_objects(self):
        built = []
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("first-copy", "second/copy/deeper"):
                source = os.path.join(tmp, name, "src")
                shutil.copytree(ROOT, source, ignore=SKIP_TREE)
                build = os.path.join(tmp, name, "b")
                native = build + ".ini"
                with open(native, "w") as f:
                    f.write(f"[binaries]\npython = '{sys.executable}'\n")
                run("meson", "setup", build, source, "--native-file", native)
                run("ninja", "-C", build)
                with open(os.path.join(build, SO_NAME), "rb") as f:
                    built.append(f.read())
                self.assertNotIn(source.encode(), built[-1])
        self.assertEqual(built[0], built[1])


if __name__ == "__main__":
    unittest.main()
