"""The test command's plan and its table of passes (tests/plan.py,
tests/passes.py): the makefile drawn from the plan is one make can run (every
step a pass needs is a target of it), each selection gives the passes it
should, a JUnit report is counted as the table counts tests, and the table
says what happened and how the run ends when a step failed, when a step the
plan named never ran (make starts nothing after a step it needs failed),
and when a pattern matched no test. A run that skipped a pass must not end
as a clean one."""

import argparse
import contextlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from architectures import ARCHITECTURES
from distribution import SUPPORTED, SUPPORTED_PYPY, load_script, supported_versions

passes = load_script("passes", "tests")
plan = load_script("plan", "tests")


def setup_row(name, status=0):
    return {"name": name, "seconds": 1.0, "started": 0.0, "ended": 1.0, "cpu": 1.0, "status": status,
            "pass": False}


def pass_row(name, passed=3, failed=0, unmatched=()):
    return {"name": name, "seconds": 2.0, "started": 0.0, "ended": 2.0, "cpu": 2.0, "status": 1 if failed else 0,
            "pass": True, "passed": passed, "failed": failed, "skipped": 1, "unmatched": list(unmatched)}


class Table(unittest.TestCase):
    # (case, rows written, steps planned, patterns, exit status, lines expected in the output)
    CASES = [
        ("every step ran and passed", [setup_row("set-up: a"), pass_row("p 1")], ["set-up: a", "p 1"], [],
         0, ["3 passed, 0 failed, 1 skipped"]),
        ("a failed set-up step", [setup_row("set-up: a", 2), pass_row("p 1")], ["set-up: a", "p 1"], [],
         1, ["set-up step failed: set-up: a (its output is above)", "3 passed, 0 failed, 1 skipped"]),
        ("a planned pass that never ran", [setup_row("set-up: a", 2), pass_row("p 1")],
         ["set-up: a", "p 1", "p 2"], [], 1, ["not run: p 2 (a step it needs failed)"]),
        ("a failed test", [pass_row("p 1", failed=1)], ["p 1"], [], 1, ["3 passed, 1 failed, 1 skipped"]),
        ("no test passed", [pass_row("p 1", passed=0)], ["p 1"], [], 1, ["0 passed, 0 failed, 1 skipped"]),
        ("a pattern no pass matched", [pass_row("p 1", unmatched=["Nothing"]), pass_row("p 2", unmatched=["Nothing"])],
         ["p 1", "p 2"], ["Nothing"], 1, ['no test matches "Nothing" in any pass']),
        ("a pattern one pass matched", [pass_row("p 1", unmatched=["Some"]), pass_row("p 2")], ["p 1", "p 2"],
         ["Some"], 0, ["6 passed, 0 failed, 2 skipped"]),
    ]

    def test_each_outcome_is_said_and_sets_the_exit_status(self):
        for case, rows, planned, patterns, status, lines in self.CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as run:
                os.mkdir(os.path.join(run, "results"))
                for i, row in enumerate(rows):
                    with open(os.path.join(run, "results", f"{i}.json"), "w") as f:
                        json.dump(row, f)
                with open(os.path.join(run, "planned"), "w") as f:
                    f.write("".join(name + "\n" for name in planned))
                output = io.StringIO()
                with contextlib.redirect_stdout(output):
                    returned = passes.table(argparse.Namespace(run=run, patterns=patterns))
                printed = output.getvalue().splitlines()
                self.assertEqual(returned, status, output.getvalue())
                for line in lines:
                    self.assertIn(line, printed)
                self.assertRegex(printed[-1], r"^\d+ passed, \d+ failed, \d+ skipped$")



# A JUnit report as pytest writes one (its class names start with the test
# module's package path) and as meson test writes the C-level tests'.
REPORT = """<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest">
<testcase classname="tests.behaviour.test_import.Import" name="test_ok" />
<testcase classname="tests.behaviour.test_import.Import" name="test_subtests">
  <failure message="AssertionError">one subtest failed</failure></testcase>
<testcase classname="tests.behaviour.test_import.Import" name="test_subtests">
  <skipped type="pytest.skip" message="the next report of the same test"/></testcase>
<testcase classname="tests.tools.test_lock.Lock" name="test_skipped"><skipped type="pytest.skip" message="why"/></testcase>
<testcase classname="tests.tools.test_lock.Lock" name="test_expected_to_fail"><skipped type="pytest.xfail"/></testcase>
<testcase classname="AllocationSweep" name="StarImport" status="run" />
</testsuite></testsuites>"""


class Reports(unittest.TestCase):
    def test_each_test_counts_once_by_its_worst_report(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "report.xml")
            with open(path, "w") as f:
                f.write(REPORT)
            counts, unmatched = passes.junit_counts(path, ["test_import.Import.test_ok", "AllocationSweep.*",
                                                           "Import.test_sub", "test_expected_to_fail", "Nowhere"])
        self.assertEqual(counts, {"passed": 2, "failed": 1, "skipped": 1})
        self.assertEqual(unmatched, ["test_expected_to_fail", "Nowhere"])


def planned(*argv):
    """The plan drawn for these arguments, in a fresh run folder: its steps
    and the output of `make -n` over its makefile (every recipe make would
    run, none run)."""
    with tempfile.TemporaryDirectory() as run:
        plan.write(plan.facts(["--run", run, *argv]))
        with open(os.path.join(run, "plan.json")) as f:
            steps = json.load(f)["steps"]
        made = subprocess.run(["make", "-n", "-f", os.path.join(run, "Makefile"), "all"], capture_output=True,
                              text=True)
    return steps, made


HOST = [v for v, source, *_ in supported_versions() if source != "sid"][-1]
SID = [v for v, source, *_ in supported_versions() if source == "sid"]
AARCH64 = ARCHITECTURES["aarch64"].versions
PYPY = " ".join(f"pypy{v}" for v in SUPPORTED_PYPY)
TOOLS = [f"--tools={v}=/tools/{v}" for v in [*SUPPORTED, *PYPY.split()]]


@unittest.skipUnless(shutil.which("make"), "make runs the plan on the host (the sid root has none)")
class Plans(unittest.TestCase):
    # (case, arguments, the passes expected, for some of them the marker
    # expression it selects)
    CASES = [
        ("every version and kind", ["--versions", " ".join(SUPPORTED), "--pypy", PYPY, *TOOLS],
         None, {f"python-{SUPPORTED[0]}": "not release", f"python-{SUPPORTED[1]}":
                "not release and not edges and not sweep", f"release-{HOST}": "release"}),
        ("the quick check", ["--versions", HOST, "--only", "c,python", "--suites", "behaviour", "--quick",
                             "--explicit", *TOOLS],
         [f"c-{HOST}", f"python-{HOST}"], {f"python-{HOST}": "not release and not edges and not sweep"}),
        ("no package index", ["--versions", " ".join(SUPPORTED), "--only", "python", "--no-index"],
         [f"python-{v}" for v in SUPPORTED],
         {f"python-{SUPPORTED[1]}": "not release and not edges and not sweep and not index"}),
        # The stable-ABI module: a pass per version, each debug interpreter's,
        # one emulated, and the module of the newest taken as unlisted.
        ("the stable-ABI passes", ["--versions", " ".join(SUPPORTED), "--only", "abi3", *TOOLS],
         [f"stable-abi-{v}" for v in SUPPORTED] + [f"stable-abi-debug-{v}" for v in SID]
         + [f"aarch64-stable-abi-{AARCH64[-1]}", f"unlisted-{SUPPORTED[-1]}"],
         {f"stable-abi-{SUPPORTED[1]}": "not release", f"unlisted-{SUPPORTED[-1]}":
          "not release and not edges and not sweep"}),
        # Without the oldest version, whose headers it is built against, no
        # stable-ABI module is built: only the unlisted build is left.
        ("the stable-ABI passes without the oldest version",
         ["--versions", " ".join(SUPPORTED[1:]), "--only", "abi3", "--explicit", *TOOLS],
         [f"unlisted-{SUPPORTED[-1]}"], {}),
    ]

    def test_the_stable_abi_module_is_built_once_and_installed_for_each_version(self):
        steps, _ = planned("--host", HOST, "--versions", " ".join(SUPPORTED), "--only", "abi3", *TOOLS)
        builds = [t for t, step in steps.items() if "stable_abi_wheel" in step["command"]]
        self.assertEqual(builds, ["stable-abi-wheel"])
        *_, built_with, wheel = steps["stable-abi-wheel"]["command"]
        self.assertEqual(built_with, SUPPORTED[0])
        for v in SUPPORTED:
            with self.subTest(v):
                venv = steps[f"stable-abi-venv-{v}"]
                self.assertIn("stable-abi-wheel", venv["needs"])
                self.assertEqual(venv["command"][-3:], [v, venv["command"][-2], wheel])
                self.assertEqual(steps[f"stable-abi-{v}"]["env"]["TARNIVOLE_STABLE_ABI"], "1")
        for v in SID:
            with self.subTest(f"{v}-dbg"):
                self.assertEqual(steps[f"stable-abi-debug-venv-{v}"]["command"][-1], wheel)

    def test_each_selection_plans_its_passes_and_make_can_run_them(self):
        for case, argv, passes_expected, selections in self.CASES:
            with self.subTest(case):
                steps, made = planned("--host", HOST, *argv)
                self.assertEqual(made.returncode, 0, made.stderr)
                # Each step once, by its target alone.
                recipes = [line.split() for line in made.stdout.splitlines()]
                self.assertEqual(sorted(r[-1] for r in recipes), sorted(steps))
                self.assertEqual({" ".join(r[:-1]) for r in recipes},
                                 {'"$TARNIVOLE_PLAN_PYTHON" "$TARNIVOLE_PASSES" run "$TARNIVOLE_PLAN"'})
                for target, step in steps.items():
                    self.assertLessEqual(set(step["needs"]), set(steps), f"{target} needs a step not planned")
                found = [t for t, step in steps.items() if step["report"]]
                if passes_expected is not None:
                    self.assertEqual(sorted(found), sorted(passes_expected))
                for target, expression in selections.items():
                    command = steps[target]["command"]
                    self.assertEqual(command[command.index("-m", command.index("pytest") + 1) + 1], expression)
                    self.assertTrue(steps[target]["report"].endswith(f"{target}.xml"))

    def test_each_architecture_is_a_kind_of_its_own_drawn_from_the_table(self):
        # One line of architectures.txt: its C-level tests where it names
        # them, pytest over the suites it names, on each version it takes,
        # under emulation (not in the sid root) and each with its set-up.
        for arch in ARCHITECTURES.values():
            with self.subTest(arch.arch):
                steps, made = planned("--host", HOST, "--versions", " ".join(SUPPORTED), "--only", arch.arch, *TOOLS)
                self.assertEqual(made.returncode, 0, made.stderr)
                suites = [t for t in arch.tests if t != "c"]
                expected = [f"{arch.arch}-c-{v}" for v in arch.versions if "c" in arch.tests] + \
                           [f"{arch.arch}-python-{v}" for v in arch.versions if suites]
                self.assertEqual(sorted(t for t, step in steps.items() if step["report"]), sorted(expected))
                for v in arch.versions:
                    if suites:
                        command = steps[f"{arch.arch}-python-{v}"]["command"]
                        self.assertTrue(command[0].endswith(f"/{arch.arch}/venv-{v}/bin/python"), command)
                        self.assertEqual([os.path.basename(p) for p in command if "/tests/" in p], suites)
                        self.assertEqual(steps[f"{arch.arch}-python-{v}"]["env"]["TARNIVOLE_EMULATED"], "1")
                    if "c" in arch.tests:
                        self.assertEqual(steps[f"{arch.arch}-c-{v}"]["command"][:2], ["meson", "test"])
                        self.assertIn(f"{arch.arch}-c-build-{v}", steps[f"{arch.arch}-c-{v}"]["needs"])

    def test_a_full_run_has_every_kind_of_pass(self):
        steps, _ = planned("--host", HOST, "--versions", " ".join(SUPPORTED), "--pypy", PYPY, *TOOLS)
        kinds = {t.rsplit("-", 1)[0] for t, step in steps.items() if step["report"]}
        # Each emulated architecture's: its C-level tests where the table
        # names them, and its Python tests where it names suites.
        emulated = {f"{a.arch}-{'c' if t == 'c' else 'python'}" for a in ARCHITECTURES.values() for t in a.tests}
        self.assertEqual(kinds, {"c", "python", "release", "debug", "asan-c", "asan", "clang-c", "clang",
                                 "stable-abi", "stable-abi-debug", "aarch64-stable-abi", "unlisted"} | emulated
                         | ({"pypy"} if PYPY else set()))


if __name__ == "__main__":
    unittest.main()
