"""Runs the end-to-end suite in the interpreter that runs this file.

Prints one line per test as it finishes (with the reason of each skip), then
the failures, and writes a JSON report with the counts and the patterns that
matched no test.

Usage: python tests/e2e/run.py [--report FILE] [--label TEXT] [--behaviour] [PATTERN...]

A PATTERN with a wildcard (* or ?) is matched against the whole test id,
"test_module.Class.test_method", with fnmatch; any other PATTERN is a plain
substring of the id. With no PATTERN every test runs. --behaviour selects the
tests of the module's behaviour (BEHAVIOUR below), with 100 hostile packages:
what the coverage and mutation commands run against their builds.
"""

import argparse
import fnmatch
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# The tests that exercise the module's behaviour against the installed shared
# object. Packaging, typing and the tree checks build or read the tracked
# tree instead.
BEHAVIOUR = ("test_import.*", "test_robustness.*", "test_hostile.*", "test_memcheck.*", "test_tools.*",
             "test_build.SharedObject.*")
BEHAVIOUR_ENV = {"TARNIVOLE_HOSTILE_CASES": "100"}


def is_glob(pattern):
    # The wildcards the C-level passes' filters know too, so that a pattern
    # means the same in every pass.
    return any(c in pattern for c in "*?")


def matches(pattern, test_id):
    return fnmatch.fnmatchcase(test_id, pattern) if is_glob(pattern) else pattern in test_id


def iter_tests(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from iter_tests(item)
        else:
            yield item


class LineResult(unittest.TextTestResult):
    """One line per finished test: outcome, seconds, id."""

    def __init__(self, stream, descriptions, verbosity):
        super().__init__(stream, descriptions, 0)
        self.started = {}
        self.passed = set()

    def startTest(self, test):
        self.started[test] = time.monotonic()
        super().startTest(test)

    def _line(self, test, outcome, detail=""):
        now = time.monotonic()
        seconds = now - self.started.get(test, now)  # a skipped class never starts its tests
        self.stream.write(f"  {outcome:<7} {seconds:6.1f}s  {test.id()}{detail}\n")
        self.stream.flush()

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed.add(test.id())
        self._line(test, "ok")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._line(test, "FAIL")

    def addError(self, test, err):
        super().addError(test, err)
        self._line(test, "ERROR")

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self._line(test, "skip", f": {reason}")

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self._line(test, "FAIL", f" {subtest._subDescription()}")

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self._line(test, "xfail")

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self._line(test, "XPASS")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", help="write the counts here as JSON")
    parser.add_argument("--label", default="end-to-end tests")
    parser.add_argument("--behaviour", action="store_true", help="the tests of the module's behaviour")
    parser.add_argument("patterns", nargs="*")
    args = parser.parse_args()
    if args.behaviour:
        args.patterns += BEHAVIOUR
        for name, value in BEHAVIOUR_ENV.items():
            os.environ.setdefault(name, value)

    sys.path.insert(0, HERE)
    discovered = unittest.TestLoader().discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    tests = list(iter_tests(discovered))
    matched = {p: 0 for p in args.patterns}
    selected = []
    for test in tests:
        hits = [p for p in args.patterns if matches(p, test.id())]
        for p in hits:
            matched[p] += 1
        if hits or not args.patterns:
            selected.append(test)

    print(f"{args.label}: {len(selected)} of {len(tests)} tests, {sys.executable} "
          f"(Python {sys.version.split()[0]})", flush=True)
    runner = unittest.TextTestRunner(stream=sys.stdout, resultclass=LineResult, verbosity=0)
    result = runner.run(unittest.TestSuite(selected)) if selected else None

    failed = passed = skipped = 0
    if result is not None:
        # A test fails once however many of its subtests fail; it passes when
        # it ends without a failure of its own or of a subtest.
        failing = {getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors}
        failed = len(failing) + len(result.unexpectedSuccesses)
        skipped = len(result.skipped)
        passed = len(result.passed - failing)
    report = {"passed": passed, "failed": failed, "skipped": skipped,
              "unmatched": [p for p, n in matched.items() if n == 0]}
    if args.report:
        with open(args.report, "w") as f:
            json.dump(report, f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
