"""Runs every test: the C-level GoogleTest binary, then the end-to-end
unittest suite, then (with --asan-unit and --asan-python) both again against
the sanitizer build, and ends with one summary line of passed and failed
counts.

Usage: python tests/run_all.py --unit PATH [--asan-unit PATH --asan-python PATH
       --asan-preload LIBS] [--only unit|e2e] [unittest patterns...]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_unit(binary, env=None, label="unit tests"):
    """Returns (passed, failed) of the GoogleTest binary."""
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "unit.json")
        proc = subprocess.run([binary, f"--gtest_output=json:{report}", "--gtest_brief=1"], env=env)
        if not os.path.exists(report):
            print(f"{label}: {binary} exited {proc.returncode} without a report", flush=True)
            return 0, 1
        with open(report) as f:
            data = json.load(f)
    failed = data.get("failures", 0) + data.get("errors", 0)
    passed = data.get("tests", 0) - failed - data.get("disabled", 0)
    if proc.returncode != 0 and failed == 0:
        failed = 1
    print(f"{label}: {passed} passed, {failed} failed", flush=True)
    return passed, failed


def sanitizer_env(preload):
    env = dict(os.environ)
    env.update({
        "LD_PRELOAD": preload,        # the interpreter is not instrumented
        "PYTHONMALLOC": "malloc",     # let the sanitizer see every allocation
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",  # the state lives until exit by design
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        "TARNIVOLE_SANITIZED": "1",
    })
    return env


def run_sanitized_e2e(python, preload, patterns):
    """Runs the end-to-end suite in the sanitizer venv; returns (passed, failed, skipped)."""
    proc = subprocess.run([python, os.path.abspath(__file__), "--unit", "none", "--only", "e2e", *patterns],
                          env=sanitizer_env(preload), stdout=subprocess.PIPE, text=True)
    sys.stdout.write(proc.stdout)
    m = re.search(r"^(\d+) passed, (\d+) failed, (\d+) skipped$", proc.stdout, re.M)
    if not m:
        print(f"sanitized end-to-end tests exited {proc.returncode} without a summary", flush=True)
        return 0, 1, 0
    passed, failed, skipped = map(int, m.groups())
    if proc.returncode != 0 and failed == 0:
        failed = 1
    print(f"sanitized end-to-end tests: {passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return passed, failed, skipped


def run_e2e(patterns):
    """Returns (passed, failed, skipped) of the end-to-end suite."""
    folder = os.path.join(HERE, "e2e")
    sys.path.insert(0, folder)
    loader = unittest.TestLoader()
    if patterns:
        loader.testNamePatterns = patterns
    suite = loader.discover(folder, pattern="test_*.py", top_level_dir=folder)
    result = unittest.TextTestRunner(verbosity=1, stream=sys.stdout).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    print(f"end-to-end tests: {passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return passed, failed, skipped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unit", required=True, help="the GoogleTest binary")
    parser.add_argument("--asan-unit", help="the GoogleTest binary of the sanitizer build")
    parser.add_argument("--asan-python", help="the python of the venv holding the sanitizer build")
    parser.add_argument("--asan-preload", default="", help="the sanitizer runtimes to preload")
    parser.add_argument("--only", choices=("unit", "e2e"))
    parser.add_argument("patterns", nargs="*", help="unittest -k patterns for the end-to-end suite")
    args = parser.parse_args()
    passed = failed = skipped = 0
    if args.only in (None, "unit"):
        p, f = run_unit(args.unit)
        passed, failed = passed + p, failed + f
    if args.only in (None, "e2e"):
        p, f, s = run_e2e(args.patterns)
        passed, failed, skipped = passed + p, failed + f, skipped + s
    if args.asan_unit and args.only in (None, "unit"):
        p, f = run_unit(args.asan_unit, env=sanitizer_env(""), label="sanitized unit tests")
        passed, failed = passed + p, failed + f
    if args.asan_python and args.only in (None, "e2e"):
        p, f, s = run_sanitized_e2e(args.asan_python, args.asan_preload, args.patterns)
        passed, failed, skipped = passed + p, failed + f, skipped + s
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
