"""Runs every test: the C-level GoogleTest binary, then the end-to-end
unittest suite, and ends with one summary line of passed and failed counts.

Usage: python tests/run_all.py --unit PATH [--only unit|e2e] [unittest patterns...]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_unit(binary):
    """Returns (passed, failed) of the GoogleTest binary."""
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "unit.json")
        proc = subprocess.run([binary, f"--gtest_output=json:{report}", "--gtest_brief=1"])
        if not os.path.exists(report):
            print(f"unit tests: {binary} exited {proc.returncode} without a report", flush=True)
            return 0, 1
        with open(report) as f:
            data = json.load(f)
    failed = data.get("failures", 0) + data.get("errors", 0)
    passed = data.get("tests", 0) - failed - data.get("disabled", 0)
    if proc.returncode != 0 and failed == 0:
        failed = 1
    print(f"unit tests: {passed} passed, {failed} failed", flush=True)
    return passed, failed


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
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
