"""The path nearly every user takes: the sdist, made by `python -m build`
with build isolation, installed by pip with its default build isolation
(meson-python, Meson and Ninja fetched from the package index) into a fresh
venv of this interpreter, which then passes the smoke test. Once with the
pinned tools (tools/constraints.txt) and once with the lowest versions the
build requirements in pyproject.toml allow. And the same with uv, on the
oldest and the newest version (marked "edges"): `uv build`, and
`uv pip install` of the sdist and of the wheel into a fresh `uv venv`.

The pinned tools come from the package index into a venv that the test
command makes (TARNIVOLE_TOOLS names its bin folder); without the index the
tests are skipped, and the test command says so."""

import importlib.machinery
import os
import re
import sys
import tempfile
import unittest

import pytest

from distribution import CONSTRAINTS, InFolder, ROOT, TOOLS, WHEEL_TAGS, check_licence, pip_env
from distribution import run_checked as run


# The setting that asks the build for the stable-ABI module.
STABLE_ABI_SETTING = "--config-settings=setup-args=-Dpython.allow_limited_api=true"


def lowest_requirements():
    """pyproject.toml's build requirements, each pinned at its lower bound
    (with its environment marker, which a constraints file keeps)."""
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        requires = re.search(r"^requires = \[(.*?)\]$", f.read(), re.M | re.S).group(1)
    return [f"{name}=={version}{marker}" for name, version, marker in re.findall(r'"([\w-]+)>=([\d.]+)(;[^"]*)?"', requires)]


@pytest.mark.build_machine("pip builds the module from the sdist with the build machine's compiler")
@pytest.mark.release_build
@pytest.mark.release_interpreter
@pytest.mark.index
class UserInstall(InFolder):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        dist = os.path.join(cls.tmp, "dist")
        # The README's build command: the sdist, and the wheel built from it.
        run(os.path.join(TOOLS, "python"), "-m", "build", "--outdir", dist, ROOT,
            env=pip_env(CONSTRAINTS), cwd=cls.tmp)
        cls.built = sorted(os.listdir(dist))
        cls.sdist = os.path.join(dist, "tarnivole_ray-0.1.0.tar.gz")

    def test_build_makes_the_sdist_and_a_wheel_for_this_interpreter(self):
        self.assertEqual(self.built, [f"tarnivole_ray-0.1.0-{WHEEL_TAGS}-linux_{os.uname().machine}.whl",
                                      "tarnivole_ray-0.1.0.tar.gz"])

    def test_pip_installs_the_sdist_with_build_isolation(self):
        self.assertEqual({r.split("==")[0] for r in lowest_requirements()}, {"meson", "meson-python"})
        lowest = os.path.join(self.tmp, "lowest.txt")
        with open(lowest, "w") as f:
            f.write("".join(line + "\n" for line in lowest_requirements()))
        for title, constraints in (("pinned tools", CONSTRAINTS), ("lowest allowed", lowest)):
            with self.subTest(title), tempfile.TemporaryDirectory() as tmp:
                venv = os.path.join(tmp, "venv")
                run(sys.executable, "-m", "venv", venv)
                python = os.path.join(venv, "bin", "python")
                run(python, "-m", "pip", "install", "-q", self.sdist, env=pip_env(constraints), cwd=tmp)
                # The licence as the build backend wrote it (PEP 639).
                built = run(python, "-c", "import importlib.metadata as m; d = m.distribution('tarnivole-ray'); "
                            "print(d.version, d.metadata['License-Expression']); "
                            "print(d.read_text('licenses/LICENSE'), end='')", cwd=tmp)
                version, licence = built.split("\n", 1)
                self.assertEqual(version, "0.1.0 MIT")
                check_licence(self, licence.encode())
                smoke = run(python, os.path.join(ROOT, "scripts", "smoke.py"), cwd=tmp)
                self.assertIn("failure row ok", smoke)

    def test_pip_builds_the_stable_abi_wheel_from_the_sdist_when_asked(self):
        # The README's one setting: the wheel is tagged abi3 for this
        # interpreter on, holds the stable-ABI module, and installs and
        # imports here. PyPy has no stable ABI: there the setting changes
        # nothing.
        pypy = sys.implementation.name == "pypy"
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            run(os.path.join(TOOLS, "python"), "-m", "pip", "wheel", "-q", STABLE_ABI_SETTING, "--no-deps",
                "-w", out, self.sdist, env=pip_env(CONSTRAINTS), cwd=tmp)
            tag = WHEEL_TAGS if pypy else f"cp{sys.version_info[0]}{sys.version_info[1]}-abi3"
            self.assertEqual(os.listdir(out), [f"tarnivole_ray-0.1.0-{tag}-linux_{os.uname().machine}.whl"])
            wheel = os.path.join(out, os.listdir(out)[0])
            venv = os.path.join(tmp, "venv")
            run(sys.executable, "-m", "venv", venv)
            python = os.path.join(venv, "bin", "python")
            run(python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel, cwd=tmp)
            suffix = run(python, "-c", "import importlib.util as u; print(u.find_spec('tarnivole.ray').origin)",
                         cwd=tmp).strip().split("/")[-1][len("ray"):]
            self.assertIn(suffix, [s for s in importlib.machinery.EXTENSION_SUFFIXES if ("abi3" in s) != pypy])
            self.assertIn("failure row ok", run(python, os.path.join(ROOT, "scripts", "smoke.py"), cwd=tmp))


def uv_env(tmp):
    # uv uses the interpreter it is given, never one it would download, a
    # cache of the test's own, no user configuration, the pinned build
    # requirements, and the machine's certificate store (the index may be
    # reached through a proxy that only the machine's store trusts).
    return dict(os.environ, UV_PYTHON_DOWNLOADS="never", UV_CACHE_DIR=os.path.join(tmp, "uv-cache"),
                UV_NO_CONFIG="1", UV_BUILD_CONSTRAINT=CONSTRAINTS, UV_SYSTEM_CERTS="1")


@pytest.mark.index
@pytest.mark.edges
@pytest.mark.release_build
@pytest.mark.release_interpreter
@pytest.mark.build_machine("uv builds the module from the sdist with the build machine's compiler")
class UvInstall(unittest.TestCase):
    def test_uv_builds_and_installs_the_sdist_and_the_wheel(self):
        uv = os.path.join(TOOLS, "uv")
        with tempfile.TemporaryDirectory() as tmp:
            env = uv_env(tmp)
            dist = os.path.join(tmp, "dist")
            run(uv, "build", "--quiet", "--python", sys.executable, "--out-dir", dist, ROOT, env=env, cwd=tmp)
            wheel = f"tarnivole_ray-0.1.0-{WHEEL_TAGS}-linux_{os.uname().machine}.whl"
            # (uv also leaves a .gitignore there)
            self.assertEqual(sorted(n for n in os.listdir(dist) if n.startswith("tarnivole")),
                             [wheel, "tarnivole_ray-0.1.0.tar.gz"])
            for artifact in ("tarnivole_ray-0.1.0.tar.gz", wheel):
                with self.subTest(artifact):
                    venv = os.path.join(tmp, "venv-" + artifact)
                    run(uv, "venv", "--quiet", "--python", sys.executable, venv, env=env, cwd=tmp)
                    python = os.path.join(venv, "bin", "python")
                    run(uv, "pip", "install", "--quiet", "--python", python, os.path.join(dist, artifact),
                        env=env, cwd=tmp)
                    installed = run(python, "-c", "import importlib.metadata as m; d = m.distribution('tarnivole-ray'); "
                                    "print(d.version, d.read_text('INSTALLER').strip())", cwd=tmp)
                    self.assertEqual(installed.split(), ["0.1.0", "uv"])
                    self.assertIn("failure row ok", run(python, os.path.join(ROOT, "scripts", "smoke.py"), cwd=tmp))


if __name__ == "__main__":
    unittest.main()
