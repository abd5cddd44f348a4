# Hand-written: pytest's hooks for the test command's patterns and the counts its table of passes reads.
"""pytest's view of the project's Python tests (tests/behaviour: the module;
tests/packaging: build, wheel, install, frozen application, typing;
tests/tools: the project's own scripts): the unittest classes as they are,
the helpers under tests/support importable by name, and for the test command
a selection by PATTERN (--pattern) and a JSON report (--report) of the
counts, which the table of passes reads. A test counts once: failed when it
or any of its subtests failed, passed when it ran without a failure, skipped
when it was skipped; an expected failure counts as none of these.

A PATTERN with a wildcard (* or ?) is matched against the whole test id,
"test_module.Class.test_method", with fnmatch, as the C-level passes match
theirs; any other PATTERN is a plain substring of the id."""

import fnmatch
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "support"), HERE]

# What each test's reports said, by node id: one session per process.
OUTCOMES = {}


def matches(pattern, test_id):
    if any(c in pattern for c in "*?"):
        return fnmatch.fnmatchcase(test_id, pattern)
    return pattern in test_id


def pytest_addoption(parser):
    group = parser.getgroup("tarnivole")
    group.addoption("--pattern", action="append", default=[],
                    help="run only tests whose id (module.Class.test) contains PATTERN, or matches it as a glob")
    group.addoption("--report", help="write the counts and the unmatched patterns here as JSON")


def test_id(item):
    """The id of a test: module.Class.method."""
    path, *names = item.nodeid.split("::")
    return ".".join([path.rsplit("/", 1)[-1].removesuffix(".py"), *names])


def pytest_collection_modifyitems(config, items):
    patterns = config.getoption("pattern")
    config.tarnivole_unmatched = [p for p in patterns if not any(matches(p, test_id(i)) for i in items)]
    if patterns:
        selected = [i for i in items if any(matches(p, test_id(i)) for p in patterns)]
        config.hook.pytest_deselected(items=[i for i in items if i not in selected])
        items[:] = selected


def pytest_configure(config):
    config.tarnivole_unmatched = []


def pytest_runtest_logreport(report):
    state = OUTCOMES.setdefault(report.nodeid, set())
    if hasattr(report, "wasxfail"):
        state.add("xfail")
    elif report.failed:
        state.add("failed")
    elif report.skipped:
        state.add("skipped")
    elif report.when == "call":
        state.add("passed")


def pytest_sessionfinish(session):
    path = session.config.getoption("report")
    if not path:
        return
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for state in OUTCOMES.values():
        if "failed" in state:
            counts["failed"] += 1
        elif "xfail" in state:
            continue
        elif "passed" in state:
            counts["passed"] += 1
        elif "skipped" in state:
            counts["skipped"] += 1
    with open(path, "w") as f:
        json.dump(dict(counts, unmatched=session.config.tarnivole_unmatched), f)
