"""Frozen applications. PyInstaller learns an application's imports from its
bytecode, and no bytecode says that the compiled alias imports
tarnivole_train when it runs; the package ships a hook that declares it
(_tarnivole_ray_pyinstaller, registered under PyInstaller's "pyinstaller40"
entry point). PyInstaller also reads a type stub that lies beside an
extension module for its imports, and the package's stub says
`from tarnivole_train import *`: either is enough, and without both the
frozen application fails at start-up.

The application (children/frozen_app.py) is frozen in one-folder mode in a
fresh venv holding PyInstaller from the package index, the module built from
this tree, and the example training package; each case hides what it lacks
from the installed package, freezes the application, and runs it. On the
oldest and the newest version (marked "edges"), with the package index."""

import contextlib
import os
import tempfile
import unittest

import pytest

from distribution import FROZEN_RUNS as RUNS
from distribution import PYPY_NO_FREEZER, InFolder, copy_freezer_venv, freeze_and_run, index_wheel, pip_env, pypy_cannot
from distribution import run_checked as run
from scenario import failures

# Without the package the application stops as an import without it does
# (the failure table's row): the traceback's last lines.
_missing = failures.row("package missing", "frozen")
FAILS = (f'  File "{failures.FILE}", line {_missing.entry}, in {failures.FUNCTION}\n'
         f"{_missing.exception}: {_missing.message}")

# What the freezer finds beside the installed module, and what the frozen
# application then does.
CASES = [
    ("hook and stub, as installed", {"hook", "stub"}, RUNS),
    ("hook alone", {"hook"}, RUNS),
    ("stub alone", {"stub"}, RUNS),
    ("neither", set(), FAILS),
]


@contextlib.contextmanager
def hidden(paths):
    """Moves `paths` aside for the duration, and back (those it moved, should
    one move fail)."""
    moved = []
    try:
        for path in paths:
            os.rename(path, path + ".hidden")
            moved.append(path)
        yield
    finally:
        for path in moved:
            os.rename(path + ".hidden", path)


@pypy_cannot(PYPY_NO_FREEZER)
@pytest.mark.index
@pytest.mark.edges
@pytest.mark.release_build
@pytest.mark.release_interpreter
@pytest.mark.build_machine("PyInstaller's bootloader is the build machine's")
class FrozenApplication(InFolder):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.python = copy_freezer_venv(cls.tmp)
        run(cls.python, "-m", "pip", "install", "-q", index_wheel(), env=pip_env(), cwd=cls.tmp)
        site = run(cls.python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip()
        cls.parts = {"hook": os.path.join(site, "tarnivole_ray-0.1.0.dist-info", "entry_points.txt"),
                     "stub": os.path.join(site, "tarnivole", "ray.pyi")}

    def test_frozen_application_finds_the_training_package(self):
        for title, present, expected in CASES:
            with self.subTest(title), tempfile.TemporaryDirectory() as work, \
                    hidden([path for part, path in self.parts.items() if part not in present]):
                proc = freeze_and_run(self.python, work)
                if expected is RUNS:
                    self.assertEqual((proc.returncode, proc.stdout), (0, RUNS), proc.stderr)
                else:
                    self.assertNotEqual(proc.returncode, 0, proc.stdout)
                    self.assertIn(FAILS, proc.stderr)

    def test_hook_names_its_folder_without_pyinstaller(self):
        # The entry point resolves in the venv with PyInstaller's modules
        # blocked: the package itself does not need PyInstaller.
        code = ("import sys, importlib.metadata as m\n"
                "sys.modules['PyInstaller'] = None\n"
                "ep, = m.distribution('tarnivole-ray').entry_points.select(group='pyinstaller40')\n"
                "import glob; print([sorted(glob.glob('hook-*.py', root_dir=d)) for d in ep.load()()])")
        listed = run(self.python, "-c", code, cwd=self.tmp)
        self.assertEqual(listed.strip(), "[['hook-tarnivole.ray.py']]")


if __name__ == "__main__":
    unittest.main()
