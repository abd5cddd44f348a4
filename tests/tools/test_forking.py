"""The fork harness (tests/support/children/forking.py) that scenarios run
through where starting an interpreter each costs too much: a scenario it
runs starts as `python -c` would in its folder, with nothing of the project
imported, and ends as `python -c` ends; one scenario runs on many folders,
each its own."""

import glob
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import scenario
from distribution import ROOT

# What the project's tests and helpers are called as modules, and the module.
PROJECT = sorted({os.path.basename(p)[:-3] for p in glob.glob(os.path.join(ROOT, "tests", "**", "*.py"),
                                                               recursive=True)} | {"tarnivole", "tarnivole_train"})

# What a scenario sees as it starts: its arguments, its path, its folder,
# its namespace, its standard input, and which of the project's modules are
# loaded before it imports the package in its folder.
START = f"""
import json, os, sys
project = [m for m in sys.modules if m.split(".")[0] in {PROJECT!r}]
import tarnivole_train
print(json.dumps({{"argv": sys.argv, "path": sys.path[0], "cwd": os.getcwd(), "name": __name__,
                  "main": sorted(globals()), "stdin": sys.stdin.read(), "project": project,
                  "package": tarnivole_train.__file__}}))
"""


def as_python_c(code, args, folder):
    done = subprocess.run([sys.executable, "-c", code, *args], cwd=folder, env=scenario._child_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def through_the_harness(code, args, folder):
    (ran,) = scenario._fork_server().run(code, args, [folder], 120)
    return ran


class StartsAndEndsAsPythonC(unittest.TestCase):
    # (name, code, arguments): what each prints, its errors and its status
    # must be those of `python -c`.
    CASES = [
        ("the start", START, ["one", "two"]),
        ("an exit status", "import sys; print('out'); print('err', file=sys.stderr); sys.exit(3)", []),
        ("an uncaught exception", "def f():\n    raise ValueError('no')\nf()\n", []),
        ("exit handlers and finalization", "import atexit\natexit.register(print, 'exit handler')\n"
         "class C:\n    def __del__(self):\n        print('finalized')\nc = C()\n", []),
    ]

    def test_a_scenario_sees_and_leaves_what_python_c_does(self):
        for name, code, args in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                scenario.write_package(folder, "")
                self.assertEqual(through_the_harness(code, args, folder), as_python_c(code, args, folder))


class ManyFolders(unittest.TestCase):
    def test_each_run_has_its_own_folder_and_result(self):
        code = "import tarnivole_train as t\nreport(value=t.VALUE)\nraise SystemExit(t.VALUE % 3)\n"
        outcomes = scenario.run_forked(code, [f"VALUE = {i}\n" for i in range(7)])
        self.assertEqual([(o.returncode, o.result) for o in outcomes], [(i % 3, {"value": i}) for i in range(7)])

    def test_a_run_out_of_time_ends_alone(self):
        code = "import time, tarnivole_train as t\nif t.SLOW:\n    time.sleep(60)\nreport(done=True)\n"
        outcomes = scenario.run_forked(code, ["SLOW = True\n", "SLOW = False\n"], timeout=1)
        self.assertEqual([(o.returncode, o.result) for o in outcomes], [(-signal.SIGALRM, {}), (0, {"done": True})])


if __name__ == "__main__":
    unittest.main()
