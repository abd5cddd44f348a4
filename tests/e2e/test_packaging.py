"""Packaging: the wheel that `pip wheel` builds, reproducible builds of the
shared object, and the AArch64 cross build. These build from the source tree
with the Debian meson and meson-python, as the README's set-up does."""

import email.parser
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import elf

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEBIAN_SITE = "/usr/lib/python3/dist-packages"
SKIP_TREE = shutil.ignore_patterns(".git", ".venv", ".venv-asan", "build", "__pycache__", ".mesonpy-*")


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def make_venv(path, build_tools=False):
    """A fresh 3.10 venv; with `build_tools`, it sees the Debian meson-python."""
    run(sys.executable, "-m", "venv", path)
    python = os.path.join(path, "bin", "python")
    if build_tools:
        purelib = run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").stdout.strip()
        with open(os.path.join(purelib, "debian-build-tools.pth"), "w") as f:
            f.write(DEBIAN_SITE + "\n")
    return python


def meson_build(source, build, *extra):
    native = os.path.join(build + ".ini")
    with open(native, "w") as f:
        f.write(f"[binaries]\npython = '{sys.executable}'\n")
    run("meson", "setup", build, source, "--native-file", native, *extra)
    run("ninja", "-C", build)
    return build


have_build_tools = shutil.which("meson") and os.path.isdir(os.path.join(DEBIAN_SITE, "mesonpy"))


@unittest.skipUnless(have_build_tools, "meson and meson-python not installed")
@unittest.skipIf(os.environ.get("TARNIVOLE_SANITIZED"), "packaging is checked on the release build")
class Wheel(unittest.TestCase):
    def test_pip_wheel_builds_an_installable_cp310_wheel(self):
        with tempfile.TemporaryDirectory() as tmp:
            builder = make_venv(os.path.join(tmp, "build-venv"), build_tools=True)
            dist = os.path.join(tmp, "dist")
            run(builder, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "--no-index",
                "-w", dist, ROOT, env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
            (wheel,) = os.listdir(dist)
            self.assertEqual(wheel, f"tarnivole_ray-0.1.0-cp310-cp310-linux_{platform.machine()}.whl")
            with zipfile.ZipFile(os.path.join(dist, wheel)) as z:
                names = sorted(n for n in z.namelist() if ".dist-info/" not in n)
                metadata = email.parser.Parser().parsestr(z.read("tarnivole_ray-0.1.0.dist-info/METADATA").decode())
            self.assertEqual(len(names), 3, names)
            self.assertEqual([names[0], names[2]], ["tarnivole/py.typed", "tarnivole/ray.pyi"])
            self.assertRegex(names[1], rf"^tarnivole/ray\.cpython-310-{platform.machine()}-linux-gnu\.so$")
            self.assertEqual(metadata["Name"], "tarnivole-ray")
            self.assertEqual(metadata["Version"], "0.1.0")
            self.assertTrue(metadata["Summary"])
            self.assertEqual(metadata["License"], "MIT")
            self.assertEqual(sorted(metadata["Requires-Python"].split(",")), ["<3.11", ">=3.10"])

            user = make_venv(os.path.join(tmp, "user-venv"))
            run(user, "-m", "pip", "install", "-q", "--no-index", "--no-deps", os.path.join(dist, wheel),
                env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
            app = os.path.join(tmp, "app")
            os.mkdir(app)
            with open(os.path.join(app, "tarnivole_train.py"), "w") as f:
                f.write("__all__ = ['a']\na = 'from the wheel'\n")
            out = run(user, "-c", "import tarnivole.ray as m; print(m.a, m.__file__)", cwd=app).stdout
            self.assertIn("from the wheel " + os.path.join(tmp, "user-venv"), out)


@unittest.skipUnless(have_build_tools, "meson not installed")
@unittest.skipIf(os.environ.get("TARNIVOLE_SANITIZED"), "packaging is checked on the release build")
class ReproducibleBuild(unittest.TestCase):
    def test_two_folders_give_identical_shared_objects(self):
        built = []
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("first-copy", "second/copy/deeper"):
                source = os.path.join(tmp, name, "src")
                shutil.copytree(ROOT, source, ignore=SKIP_TREE)
                build = meson_build(source, os.path.join(tmp, name, "b"))
                (so,) = [f for f in os.listdir(os.path.join(build, "tarnivole")) if f.endswith(".so")]
                with open(os.path.join(build, "tarnivole", so), "rb") as f:
                    built.append(f.read())
                self.assertNotIn(source.encode(), built[-1])
        self.assertEqual(built[0], built[1])


CROSS_GXX = "aarch64-linux-gnu-g++"


@unittest.skipUnless(have_build_tools and shutil.which(CROSS_GXX), "meson or the AArch64 cross compiler missing")
@unittest.skipIf(os.environ.get("TARNIVOLE_SANITIZED"), "packaging is checked on the release build")
class AArch64(unittest.TestCase):
    def test_cross_build_is_an_aarch64_module_with_the_same_interface(self):
        with tempfile.TemporaryDirectory() as tmp:
            python_file = os.path.join(tmp, "python.ini")
            with open(python_file, "w") as f:
                f.write(f"[binaries]\npython = '{sys.executable}'\n")
            build = os.path.join(tmp, "b")
            run("meson", "setup", build, ROOT, "--cross-file", os.path.join(ROOT, "cross", "aarch64-linux-gnu.ini"),
                "--cross-file", python_file)
            run("ninja", "-C", build)
            so = os.path.join(build, "tarnivole", "ray.cpython-310-aarch64-linux-gnu.so")
            header = run("readelf", "-h", so).stdout
            self.assertRegex(header, r"Machine:\s+AArch64")
            self.assertRegex(header, r"Type:\s+DYN")
            self.assertEqual(elf.exported_symbols(so), elf.EXPORTS)
            needed = elf.needed_libraries(so)
            self.assertTrue(needed <= elf.ALLOWED_NEEDED, needed)


if __name__ == "__main__":
    unittest.main()
