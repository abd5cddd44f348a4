"""What every artifact of the project says of itself (the metadata of its
wheels and sdist), and the project's tools under scripts/ loaded as modules
for the tests that check them."""

import atexit
import email.parser
import functools
import glob
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def supported_versions(pypy=False):
    """The rows of python-versions.txt, the supported versions oldest first:
    each row's version and where its x86-64 interpreter comes from (the
    other architectures' are architectures.txt's). CPython's rows, or with
    `pypy` PyPy's (whose version is "pypyX.Y")."""
    with open(os.path.join(ROOT, "python-versions.txt")) as f:
        rows = [tuple(line.split()) for line in f if line.strip() and not line.startswith("#")]
    return [row for row in rows if row[0].startswith("pypy") == pypy]


SUPPORTED = tuple(row[0] for row in supported_versions())
SUPPORTED_PYPY = tuple(row[0].removeprefix("pypy") for row in supported_versions(pypy=True))
PYPY = sys.implementation.name == "pypy"
# The interpreter and ABI tags of this interpreter's wheel: cpXY-cpXY, or
# ppXY-pypyXY_ppNN on PyPy (its ABI tag with "_" for "-").
WHEEL_TAGS = (f"pp{sys.version_info[0]}{sys.version_info[1]}-" + sysconfig.get_config_var("SOABI").replace("-", "_")
              if PYPY else "cp{0}{1}-cp{0}{1}".format(*sys.version_info[:2]))
# What a wheel installs besides the module itself: the stub, beside the
# module and as a stub-only package, and PyInstaller's hook in a package of
# its own, with the entry point that names its folder. In the tarnivole
# namespace, which other distributions share, only the module and its stub.
PAYLOAD = ["_tarnivole_ray_pyinstaller/__init__.py", "_tarnivole_ray_pyinstaller/hook-tarnivole.ray.py",
           "tarnivole-stubs/ray.pyi", "tarnivole/ray.pyi"]
ENTRY_POINTS = "[pyinstaller40]\nhook-dirs = _tarnivole_ray_pyinstaller:get_hook_dirs\n"
# Where a wheel carries the licence (PEP 639).
WHEEL_LICENCE = "tarnivole_ray-0.1.0.dist-info/licenses/LICENSE"

# A debug interpreter (3.14 and 3.15 have Debian's) runs the module built for
# its release interpreter, whose file suffix lacks the debug "d"; what builds
# or links against the interpreter itself is checked by the release passes.
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")
MODULE_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX").replace(f"{sys.abiflags}-", "-", 1) if DEBUG_INTERPRETER \
    else sysconfig.get_config_var("EXT_SUFFIX")


# What the PyPy pass cannot run, and why (the CPython passes run it).
PYPY_NO_FREEZER = 'PyInstaller refuses PyPy: "PyInstaller does not support pypy. Only CPython is supported."'
PYPY_NO_MYPY = ("no mypy for PyPy: it needs ast-serialize, which has no wheel for PyPy's ABI and builds only with a "
                "Rust toolchain that its build downloads")
pypy_cannot = functools.partial(unittest.skipIf, PYPY)


# The test command's venv of pinned tools from the package index (its bin
# folder), in the passes that install from the index (the tests marked
# "index"); and the pins.
TOOLS = os.environ.get("TARNIVOLE_TOOLS", "")
CONSTRAINTS = os.path.join(ROOT, "tools", "constraints.txt")


class InFolder(unittest.TestCase):
    """Tests that share one temporary folder, `cls.tmp`, made before the
    class's own set-up and removed after its tests (or its failed set-up)."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.tmp = folder.name


# The test command's settings, which a newcomer's commands do not have, and
# the per-user folders it points into each step's folder.
STEP_SETTINGS = ("TARNIVOLE_", "XDG_", "INDEX_STATE", "PIP_CACHE_DIR", "UV_CACHE_DIR", "MYPY_CACHE_DIR",
                 "PYTHONPYCACHEPREFIX", "MPLCONFIGDIR")


def newcomer_env(folder):
    """The environment of a newcomer whose home is folder/home: a home,
    temporary folder and XDG folders of its own there, none of the test
    command's settings, but the one cache (so that the sid root and the
    other entries made for this run are taken, not made again) and the
    user's own settings (pip's configuration, git's, the netrc)."""
    cache = os.environ.get("TARNIVOLE_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tarnivole")
    env = {k: v for k, v in os.environ.items() if not k.startswith(STEP_SETTINGS)}
    home, tmp = os.path.join(folder, "home"), os.path.join(folder, "tmp")
    for path in (home, tmp):
        os.makedirs(path, exist_ok=True)
    env.update(HOME=home, TMPDIR=tmp, TARNIVOLE_CACHE=cache, XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_STATE_HOME=os.path.join(home, ".local", "state"))
    return env


def clone_working_tree(target):
    """A clone of this checkout in `target` that holds its working tree as it
    is: the changes not committed, the files not tracked (but not those
    ignored), and without the files removed."""
    subprocess.run(["git", "clone", "-q", ROOT, target], check=True, capture_output=True)
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--modified", "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout.decode()
    for name in filter(None, set(listed.split("\0"))):
        source, copy = os.path.join(ROOT, name), os.path.join(target, name)
        if os.path.lexists(source):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy2(source, copy, follow_symlinks=False)
        elif os.path.lexists(copy):
            os.remove(copy)


@functools.lru_cache(maxsize=None)
def newcomer():
    """A checkout and the environment of a newcomer who runs the project's
    commands: a clone of this checkout's working tree and a home of its own
    (newcomer_env), in this process's temporary folder, made once per
    process. (clone, env)."""
    folder = tempfile.mkdtemp(prefix="tarnivole-newcomer-")
    atexit.register(shutil.rmtree, folder, True)
    clone = os.path.join(folder, "tarnivole")
    clone_working_tree(clone)
    return clone, newcomer_env(folder)


def entries(folder):
    """Every path under `folder`, relative to it."""
    found = set()
    for path, dirs, files in os.walk(folder):
        found.update(os.path.relpath(os.path.join(path, name), folder) for name in dirs + files)
    return found


def git_status(checkout):
    """What `git status` says of `checkout`, ignored files included."""
    return subprocess.run(["git", "-C", checkout, "status", "--porcelain", "--ignored"],
                          capture_output=True, text=True, check=True).stdout.splitlines()


def run_checked(*cmd, **kw):
    """Runs `cmd`; its output, or an AssertionError showing both streams."""
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {proc.returncode}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return proc.stdout


def pip_env(constraints=CONSTRAINTS):
    """The environment under which pip, and the pip that fills an isolated
    build environment, keep to `constraints`."""
    return dict(os.environ, PIP_CONSTRAINT=constraints, PIP_DISABLE_PIP_VERSION_CHECK="1")


@functools.lru_cache(maxsize=None)
def index_wheel():
    """The module's wheel for this interpreter as `python -m build` makes it
    with the pinned tools (once per run; removed when the run ends)."""
    folder = tempfile.mkdtemp(prefix="tarnivole-index-wheel-")
    atexit.register(shutil.rmtree, folder, True)
    run_checked(os.path.join(TOOLS, "python"), "-m", "build", "--wheel", "--outdir", folder, ROOT, env=pip_env(),
                cwd=folder)
    (wheel,) = glob.glob(os.path.join(folder, "*.whl"))
    return wheel


@functools.lru_cache(maxsize=None)
def freezer_venv():
    """A venv of this interpreter holding PyInstaller from the package index
    and the example training package, made once per run (removed when the
    run ends) for the tests to copy: a venv finds its packages from where
    its interpreter lies, and none of them runs its scripts."""
    folder = tempfile.mkdtemp(prefix="tarnivole-freezer-")
    atexit.register(shutil.rmtree, folder, True)
    venv = os.path.join(folder, "venv")
    run_checked(sys.executable, "-m", "venv", venv)
    run_checked(os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q", "pyinstaller",
                os.path.join(ROOT, "examples", "tarnivole_train"), env=pip_env(), cwd=folder)
    return venv


def copy_freezer_venv(folder):
    """A copy of freezer_venv() in `folder`; its python."""
    venv = os.path.join(folder, "venv")
    shutil.copytree(freezer_venv(), venv, symlinks=True)
    return os.path.join(venv, "bin", "python")


# A small application that imports only the alias, frozen by PyInstaller
# (one-folder mode) in the tests that install it from the index, and what it
# prints when the freezer bundled tarnivole_train.
FROZEN_APP = os.path.join(ROOT, "tests", "support", "children", "frozen_app.py")
FROZEN_RUNS = ("names: Dataset make_line LinearModel mean_squared_error train DEFAULT_EPOCHS\n"
               "trained: y = 2.0 x + -1.0, loss falls True\n")


def freeze_and_run(python, work):
    """Freezes FROZEN_APP with the PyInstaller of venv `python`, in folder
    `work`, and runs it; its completed process."""
    env = dict(os.environ, PYINSTALLER_CONFIG_DIR=os.path.join(work, "config"))
    run_checked(python, "-m", "PyInstaller", "--onedir", "--noconfirm", "--log-level", "WARN",
                "--distpath", os.path.join(work, "dist"), "--workpath", os.path.join(work, "build"),
                "--specpath", work, FROZEN_APP, env=env, cwd=work)
    return subprocess.run([os.path.join(work, "dist", "frozen_app", "frozen_app")],
                          capture_output=True, text=True, cwd=work)


def load_script(name, folder="scripts"):
    """FOLDER/NAME.py of the project (a script, by default) as a module."""
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, folder, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check_metadata(test, text):
    """Checks, in `test`, a wheel's METADATA or an sdist's PKG-INFO."""
    metadata = email.parser.Parser().parsestr(text)
    test.assertEqual(metadata["Name"], "tarnivole-ray")
    test.assertEqual(metadata["Version"], "0.1.0")
    test.assertTrue(metadata["Summary"])
    # The licence as PEP 639 states it (metadata 2.4), and nothing of the
    # legacy fields beside it.
    test.assertEqual((metadata["Metadata-Version"], metadata["License-Expression"], metadata.get_all("License-File"),
                      metadata["License"]), ("2.4", "MIT", ["LICENSE"], None))
    test.assertEqual(metadata["Requires-Python"], f">={SUPPORTED[0]}")
    classifiers = metadata.get_all("Classifier")
    test.assertEqual(sorted(c for c in classifiers if c.startswith("Programming Language :: Python :: 3.")),
                     [f"Programming Language :: Python :: {v}" for v in SUPPORTED])
    test.assertEqual([c for c in classifiers if c.startswith("Programming Language :: Python :: Implementation")],
                     ["Programming Language :: Python :: Implementation :: CPython"]
                     + ["Programming Language :: Python :: Implementation :: PyPy"] * bool(SUPPORTED_PYPY))
    test.assertEqual([c for c in classifiers if c.startswith("License ::")], [])
    test.assertEqual(metadata["Description-Content-Type"], "text/markdown")
    with open(os.path.join(ROOT, "README.md")) as f:
        test.assertEqual(metadata.get_payload().strip(), f.read().strip())


def check_licence(test, data):
    """Checks, in `test`, the licence file an artifact carries: the tree's."""
    with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
        test.assertEqual(data, f.read())
