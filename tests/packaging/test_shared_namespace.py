"""The tarnivole namespace shared with another distribution. tarnivole is an
implicit namespace package, and other projects add their own tarnivole.*
modules to it. When two distributions install the same file, uninstalling
either one takes the file away from the other, without a sign.

The neighbour here is such a project, built from the files below: a typed
single-file module in the namespace, whose typing marker mypy wants at the
namespace's root (tarnivole/py.typed), and a PyInstaller hook package in the
namespace, named by its "pyinstaller40" entry point: the layout this
package's own wheel once had. Both distributions are installed into a fresh
venv, in either order, and either one is uninstalled; what stays must keep
what it had: every file it installed, its names as mypy sees them, its
PyInstaller hook, and for the alias a frozen application that gets
tarnivole_train. On the oldest and the newest version (marked "edges"),
with the package index."""

import glob
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import pytest

from distribution import (FROZEN_RUNS, PYPY_NO_FREEZER, PYPY_NO_MYPY, InFolder, TOOLS, copy_freezer_venv,
                          freeze_and_run, index_wheel, pip_env, pypy_cannot)
from distribution import run_checked as run

NEIGHBOUR = {
    "pyproject.toml": """\
        [build-system]
        build-backend = "mesonpy"
        requires = ["meson-python", "meson"]

        [project]
        name = "tarnivole-metrics"
        version = "1.0"

        [project.entry-points.pyinstaller40]
        hook-dirs = "tarnivole._pyinstaller:get_hook_dirs"
        """,
    "meson.build": """\
        project('tarnivole-metrics', version: '1.0')
        py = import('python').find_installation(pure: true)
        py.install_sources('tarnivole/metrics.py', 'tarnivole/py.typed', subdir: 'tarnivole')
        py.install_sources('tarnivole/_pyinstaller/__init__.py', 'tarnivole/_pyinstaller/hook-tarnivole.metrics.py',
          subdir: 'tarnivole/_pyinstaller')
        """,
    "tarnivole/metrics.py": """\
        import importlib

        RATE: float = 0.5


        def backend() -> str:
            return importlib.import_module("colorsys").__name__
        """,
    "tarnivole/py.typed": "",
    "tarnivole/_pyinstaller/__init__.py": """\
        import os


        def get_hook_dirs() -> list[str]:
            return [os.path.dirname(__file__)]
        """,
    "tarnivole/_pyinstaller/hook-tarnivole.metrics.py": 'hiddenimports = ["colorsys"]\n',
}

# Per distribution: its name, a client of its module for mypy and what mypy
# says of it when it sees the module's types, and its PyInstaller hook.
DISTRIBUTIONS = {
    "alias": ("tarnivole-ray", "import tarnivole.ray as ray\n\nreveal_type(ray.DEFAULT_EPOCHS)\n",
              'alias.py:3: note: Revealed type is "int"', "hook-tarnivole.ray.py"),
    "neighbour": ("tarnivole-metrics", "import tarnivole.metrics\n\nreveal_type(tarnivole.metrics.RATE)\n",
                  'neighbour.py:3: note: Revealed type is "float"', "hook-tarnivole.metrics.py"),
}

# Installed first, installed second, uninstalled.
CASES = [
    ("alias", "neighbour", "neighbour"),
    ("alias", "neighbour", "alias"),
    ("neighbour", "alias", "neighbour"),
    ("neighbour", "alias", "alias"),
]

# The tarnivole.* hooks PyInstaller finds through the "pyinstaller40" entry
# points, by its own discovery; one per line.
DISCOVER_HOOKS = """\
import glob, os
from PyInstaller.building.build_main import discover_hook_directories
for folder, _ in discover_hook_directories():
    for hook in sorted(glob.glob(os.path.join(folder, "hook-tarnivole.*.py"))):
        print(os.path.basename(hook))
"""


@pypy_cannot(f"{PYPY_NO_FREEZER}; and {PYPY_NO_MYPY}")
@pytest.mark.index
@pytest.mark.edges
@pytest.mark.release_build
@pytest.mark.release_interpreter
@pytest.mark.build_machine("builds the other distribution with the build machine's compiler and installers")
class SharedNamespace(InFolder):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        neighbour = os.path.join(cls.tmp, "neighbour")
        for name, text in NEIGHBOUR.items():
            os.makedirs(os.path.dirname(os.path.join(neighbour, name)), exist_ok=True)
            with open(os.path.join(neighbour, name), "w") as f:
                f.write(textwrap.dedent(text))
        # The two distributions, which every case installs without the index
        # into a copy of a venv holding PyInstaller and the training package.
        wheelhouse = os.path.join(cls.tmp, "wheelhouse")
        run(sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", wheelhouse, neighbour,
            env=pip_env(), cwd=cls.tmp)
        (neighbour_wheel,) = glob.glob(os.path.join(wheelhouse, "tarnivole_metrics-*.whl"))
        cls.wheels = {"alias": index_wheel(), "neighbour": neighbour_wheel}
        cls.clients = os.path.join(cls.tmp, "clients")
        os.mkdir(cls.clients)
        for key, (_, client, _, _) in DISTRIBUTIONS.items():
            with open(os.path.join(cls.clients, key + ".py"), "w") as f:
                f.write(client)

    def pip(self, python, *args):
        run(python, "-m", "pip", "-q", *args, env=dict(pip_env(), PIP_NO_INDEX="1"), cwd=self.tmp)

    def check_kept(self, python, installed):
        """Checks that each distribution in `installed` has what it had."""
        code = ("import importlib.metadata as m, sys\n"
                "for name in sys.argv[1:]:\n"
                "    print(name, sorted(str(f) for f in m.files(name) if not f.locate().exists()))")
        names = [DISTRIBUTIONS[key][0] for key in installed]
        missing = run(python, "-c", code, *names, cwd=self.tmp)
        self.assertEqual(missing.splitlines(), [f"{name} []" for name in names], "files gone")

        proc = subprocess.run([os.path.join(TOOLS, "mypy"), "--python-executable", python, "--no-incremental",
                               "--show-error-codes", "--no-error-summary", *(key + ".py" for key in installed)],
                              cwd=self.clients, capture_output=True, text=True)
        self.assertEqual(sorted(proc.stdout.splitlines()), sorted(DISTRIBUTIONS[key][2] for key in installed),
                         "what mypy sees\n" + proc.stderr)

        hooks = run(python, "-c", DISCOVER_HOOKS, cwd=self.tmp)
        self.assertEqual(sorted(hooks.split()), sorted(DISTRIBUTIONS[key][3] for key in installed), "hooks found")

    def test_either_distribution_uninstalled_leaves_the_other_whole(self):
        for first, second, removed in CASES:
            with self.subTest(installed=(first, second), uninstalled=removed), \
                    tempfile.TemporaryDirectory() as work:
                python = copy_freezer_venv(work)
                self.pip(python, "install", "--no-deps", self.wheels[first])
                self.pip(python, "install", "--no-deps", self.wheels[second])
                self.check_kept(python, [first, second])
                self.pip(python, "uninstall", "-y", DISTRIBUTIONS[removed][0])
                (kept,) = {first, second} - {removed}
                self.check_kept(python, [kept])
                if kept == "alias":
                    proc = freeze_and_run(python, work)
                    self.assertEqual((proc.returncode, proc.stdout), (0, FROZEN_RUNS), proc.stderr)


if __name__ == "__main__":
    unittest.main()
