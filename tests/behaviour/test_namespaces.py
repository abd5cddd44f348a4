"""The alias against the interpreter's own from-import-all on real modules.

Every standard-library module this interpreter can import (each name of
`sys.stdlib_module_names` and every submodule found beneath a package), and
every module of a few packages from the package index whose names are made
lazily, becomes the training package in turn: in a process of its own,
forked from one prepared interpreter (children/namespaces.py), the module is
put into the module table as tarnivole_train, tarnivole.ray is imported,
and the interpreter's own `from tarnivole_train import *` runs on the same
module object. The alias must hold what the interpreter's from-import stores,
in the order it stores it (a name the alias held already, such as `__doc__`
listed in `__all__`, keeps its place and takes the new value), as the same
objects, and nothing else but its own names and its new `__test__`; or both
must fail with the same exception type and message, the alias's at line 7.

The hash seed is fixed, since some modules build `__all__` from a set, so
that a failure is seen again on the next run.

A module left out is named below with its reason. A module that cannot be
imported for a reason that is not named there fails the test, with its
exception: it needs an entry here, or it is a fault. Each class prints one
line with the count of modules compared and left out.
"""

import collections
import json
import os
import sys
import tempfile
import unittest

import pytest

import scenario
from distribution import TOOLS, run_checked

EMULATED = scenario.EMULATED

# Modules not imported at all (fnmatch patterns; a pattern covers the
# modules beneath what it matches), with the reason.
TEST_SUITE = "the interpreter's own test suite"
WINDOWS = "Windows only"
LEAVE_OUT = {
    "*.__main__": "runs its package as a program when imported",
    "antigravity": "opens a web browser when imported",
    "idlelib.idle": "starts IDLE, which needs a display, when imported",
    "idlelib.idle_test": TEST_SUITE,
    "ctypes.test": TEST_SUITE,
    "distutils.tests": TEST_SUITE,
    "lib2to3.tests": TEST_SUITE,
    "sqlite3.test": TEST_SUITE,
    "tkinter.test": TEST_SUITE,
    "unittest.test": TEST_SUITE,
    "lib2to3.pgen2.conv": "imports its sibling pgen2 as a top-level module, which no interpreter finds",
    "_msi": WINDOWS,
    "_overlapped": WINDOWS,
    "_winapi": WINDOWS,
    "_wmi": WINDOWS,
    "asyncio.windows_events": WINDOWS,
    "asyncio.windows_utils": WINDOWS,
    "encodings.mbcs": WINDOWS,
    "encodings.oem": WINDOWS,
    "msilib": WINDOWS,
    "msvcrt": WINDOWS,
    "multiprocessing.popen_spawn_win32": WINDOWS,
    "nt": WINDOWS,
    "winreg": WINDOWS,
    "winsound": WINDOWS,
    "_pyrepl.windows_console": WINDOWS,
    "_scproxy": "macOS only",
    "_ios_support": "iOS and macOS only: loads the Objective-C runtime",
    "click._winconsole": WINDOWS,
    "pygments.sphinxext": "a Sphinx extension: needs docutils, which pygments does not depend on",
    "pygments.lexers.*": "a lexer's own module, of an ordinary __all__: the comparison of pygments.lexers fetches "
                         "every lexer class through its lazy __getattr__",
}
if os.environ.get("TARNIVOLE_SANITIZED"):
    # The sanitizer runtime is preloaded, before the interpreter loads
    # libcrypt: its interceptor of crypt(3) finds no function to call and
    # jumps to address 0 when the module's import tries its methods.
    LEAVE_OUT["crypt"] = "under the sanitizers, its import calls crypt(3), whose interceptor finds no libcrypt"

# Standard-library modules that an installation may lack, with the reason:
# a module whose import fails for want of one of these (a module not found,
# itself or as the cause of the failure) is left out as needing it.
OPTIONAL_EXTENSION = "an optional extension module, built only where its library is found"
DEBIAN_APART = "Debian ships it in a package of its own"
MAY_BE_MISSING = {
    "_dbm": OPTIONAL_EXTENSION,
    "_gdbm": OPTIONAL_EXTENSION,
    "_tkinter": OPTIONAL_EXTENSION,
    "ensurepip": DEBIAN_APART,
    "idlelib": DEBIAN_APART,
    "lib2to3": DEBIAN_APART,
    "tkinter": DEBIAN_APART,
    "turtledemo": DEBIAN_APART,
}
if scenario.PYPY:
    PYPY_LACKS = "PyPy does not implement it"
    MAY_BE_MISSING.update({"_symtable": PYPY_LACKS, "_tracemalloc": PYPY_LACKS})
    PYTHON2 = "a module of PyPy's own library left from Python 2, which imports what Python 3 lacks"
    LEAVE_OUT.update({"future_builtins": PYTHON2, "identity_dict": PYTHON2})

# Seconds one module may take in its process; emulation is some ten times
# slower.
TIMEOUT = 600 if EMULATED else 60
WORKERS = os.cpu_count() or 2
# Every module is compared, but under emulation every tenth in name order:
# there each module's process costs a quarter of a second or more (a fork
# of the emulator, the module's own imports translated afresh), some 100 to
# 200 s for the whole standard library, against 10 to 20 s on the build
# machine, which compares every module on every version.
EVERY = int(os.environ.get("TARNIVOLE_NAMESPACES_EVERY", "10" if EMULATED else "1"))


def compare(roots, extra=(), env=None, every=EVERY):
    """The child's report for these modules (see children/namespaces.py)."""
    plan = {"roots": list(roots), "extra": list(extra), "leave_out": LEAVE_OUT, "timeout": TIMEOUT,
            "workers": WORKERS, "every": every}
    return scenario.run_child("namespaces.py", [json.dumps(plan)], env=dict(env or {}, PYTHONHASHSEED="0"),
                              timeout=7200).result


def lacking(failure):
    """Why a module's import failed, if for want of a module this
    installation may lack; else None."""
    missing = failure["missing"]
    if missing in MAY_BE_MISSING:
        return f"needs {missing}: {MAY_BE_MISSING[missing]}"
    return None


class ComparedNamespaces:
    """Checks a child's report and prints its counts. Every module that
    differs is named in one failure, with what differed."""

    def check_report(self, report, what):
        self.assertIsInstance(report["before"], list, f"the alias's own names could not be read: {report['before']}")
        left_out = collections.Counter(LEAVE_OUT[pattern] for pattern in report["left_out"].values())
        compared = collections.Counter()
        problems = {}
        for result in report["results"]:
            module = result["module"]
            if "import_error" in result:
                failure = result["import_error"]
                reason = lacking(failure)
                if reason:
                    left_out[reason] += 1
                else:
                    problems[module] = (f"cannot be imported: {failure['type']}: {failure['message']} (if that is "
                                        "expected, name it in LEAVE_OUT with the reason)")
            elif "crashed" in result:
                problems[module] = f"its process ended without a result, {result['crashed']}"
            elif "differences" in result:
                problems[module] = "\n    ".join(result["differences"])
            else:
                compared["fail alike" if "error" in result else "agree"] += 1
                compared["names"] += result.get("names", 0)
        counts = ", ".join(f"{n} {reason}" for reason, n in sorted(left_out.items()))
        modules = compared["agree"] + compared["fail alike"]
        modules = f"{modules} of {report['found']} modules compared (every {EVERY}th)" if EVERY > 1 \
            else f"{modules} modules compared"
        print(f"\n  namespaces, {what} ({scenario.INTERPRETER}): {modules}, {compared['names']} names,"
              f" {compared['fail alike']} failing alike; {sum(left_out.values())} left out ({counts or 'none'})",
              file=sys.stderr)
        if problems:
            self.fail(f"{len(problems)} modules:\n" + "\n".join(f"  {m}: {p}" for m, p in problems.items()))


class StandardLibraryNamespaces(ComparedNamespaces, unittest.TestCase):
    def test_every_module_gives_what_the_interpreters_from_import_gives(self):
        self.check_report(compare(sorted(sys.stdlib_module_names)), "standard library")


# Two modules that make the same folder in the home when imported, as
# idlelib makes ~/.idlerc: it checks for the folder, then makes it, so two
# processes importing it into one home can both find it missing, and the
# second to make it fails. Each module's process has a home of its own.
HOME_WRITERS = {f"homewriter_{n}.py": "import os\nos.mkdir(os.path.join(os.path.expanduser('~'), '.made-on-import'))\n"
                for n in "ab"}


class ModulesThatWriteIntoTheHome(ComparedNamespaces, unittest.TestCase):
    def test_each_module_is_imported_into_a_home_of_its_own(self):
        with tempfile.TemporaryDirectory(prefix="tarnivole-home-writers-") as folder:
            scenario.write_package(folder, HOME_WRITERS)
            report = compare(["homewriter_a", "homewriter_b"], env={"PYTHONPATH": folder}, every=1)
        self.assertEqual([r["module"] for r in report["results"]], ["homewriter_a", "homewriter_b"])
        self.check_report(report, "modules that write into the home")


# Packages from the package index (pinned in tools/constraints.txt), whose
# modules make names lazily:
# - attrs lists metadata names in __all__ that its module __getattr__ serves
#   only in part (__version__, not __author__), so its star import fails,
#   the alias's as the interpreter's;
# - pygments.lexers and pygments.formatters put a module subclass in the
#   module table whose __getattr__ imports each of the hundreds of names in
#   __all__ on first fetch and stores it;
# - six.moves and its urllib modules are module subclasses made at run time
#   and found through six's own finder, whose names are descriptors on the
#   class that replace themselves when read;
# - click has a module __getattr__ for deprecated names and no __all__: the
#   names come from __dict__;
# - lazy-loader's attach is the lazy-submodule pattern: a package's
#   __getattr__, __dir__ and __all__, and a module subclass where a name
#   shadows its submodule (the package below).
ROOTS = ["attr", "attrs", "click", "lazy_loader", "pygments", "six", "lazypkg"]
SIX_MOVES = ["six.moves", "six.moves.urllib", "six.moves.urllib.error", "six.moves.urllib.parse",
             "six.moves.urllib.request", "six.moves.urllib.response", "six.moves.urllib.robotparser"]

# A package built on lazy_loader: `tool` is a function in its submodule of the
# same name, which lazy_loader protects from the import system's setattr.
LAZY_PACKAGE = {
    "lazypkg/__init__.py": "import lazy_loader\n"
                           "__getattr__, __dir__, __all__ = lazy_loader.attach(\n"
                           "    __name__, submodules=['sub'], submod_attrs={'tool': ['tool'], 'sub': ['value']})\n",
    "lazypkg/sub.py": "value = ('sub', 'value')\n",
    "lazypkg/tool.py": "def tool():\n    return 'tool'\n",
}


@pytest.mark.index
class LazyPackageNamespaces(ComparedNamespaces, unittest.TestCase):
    """The packages come from the venv of pinned tools, which holds them
    for this version (scripts/setup.sh), found after the fixture package."""

    def test_every_module_gives_what_the_interpreters_from_import_gives(self):
        site = run_checked(os.path.join(TOOLS, "python"), "-c",
                           "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip()
        with tempfile.TemporaryDirectory(prefix="tarnivole-lazy-packages-") as folder:
            scenario.write_package(folder, LAZY_PACKAGE)
            report = compare(ROOTS, SIX_MOVES, env={"PYTHONPATH": os.pathsep.join([folder, site])})
        self.check_report(report, "packages from the index")


if __name__ == "__main__":
    unittest.main()
