"""pytest's view of the end-to-end suite: the unittest classes as they are,
pytest's own -k selection and summary, and, for the test command, the same
selection by PATTERN (--pattern, as run.py takes them) and the same JSON
report (--report) as run.py: a test counts once, failed when it or any of
its subtests failed, passed when it ran without a failure, skipped when it
was skipped; an expected failure counts as none of these."""

import json

import run

# What each test's reports said, by node id: one session per process.
OUTCOMES = {}


def pytest_addoption(parser):
    group = parser.getgroup("tarnivole")
    group.addoption("--pattern", action="append", default=[],
                    help="run only tests whose id (module.Class.test) contains PATTERN, or matches it as a glob")
    group.addoption("--report", help="write the counts and the unmatched patterns here as JSON")


def test_id(item):
    """The id run.py gives the test: module.Class.method."""
    path, *names = item.nodeid.split("::")
    return ".".join([path.rsplit("/", 1)[-1].removesuffix(".py"), *names])


def pytest_collection_modifyitems(config, items):
    patterns = config.getoption("pattern")
    config.tarnivole_unmatched = [p for p in patterns if not any(run.matches(p, test_id(i)) for i in items)]
    if patterns:
        selected = [i for i in items if any(run.matches(p, test_id(i)) for p in patterns)]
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
