# Hand-written: pytest selects by keyword expression; the test command's patterns are the ids its C-level passes share.
"""The test command's patterns (--pattern): a test runs when its id,
"test_module.Class.test_method", contains a PATTERN, or matches it with
fnmatch where it has a wildcard (* or ?), as the C-level passes match
theirs. The tests marked "index" are skipped where no venv of pinned tools
is given, and those marked "build_machine" under emulation, each saying why. pytest's own configuration (paths, options, markers) is in
pyproject.toml."""

import os

import pytest

from passes import matches


def pytest_addoption(parser):
    parser.getgroup("tarnivole").addoption(
        "--pattern", action="append", default=[],
        help="run only tests whose id (module.Class.test) contains PATTERN, or matches it as a glob")


def test_id(item):
    """The id of a test: module.Class.method."""
    path, *names = item.nodeid.split("::")
    return ".".join([path.rsplit("/", 1)[-1].removesuffix(".py"), *names])


def pytest_collection_modifyitems(config, items):
    # What installs from the package index takes the pinned tools from the
    # venv the test command gives a pass (TARNIVOLE_TOOLS); without one (run
    # by hand, by the coverage or mutation commands) those tests are skipped.
    if not os.environ.get("TARNIVOLE_TOOLS"):
        skip = pytest.mark.skip(reason="no venv of the pinned tools from the package index (TARNIVOLE_TOOLS), which "
                                       "the test command gives the passes that install from it")
        for item in items:
            if item.get_closest_marker("index"):
                item.add_marker(skip)
    # Under emulation (TARNIVOLE_EMULATED) what runs on the build machine
    # alone is skipped, with the reason its build_machine marker gives.
    if os.environ.get("TARNIVOLE_EMULATED"):
        for item in items:
            marker = item.get_closest_marker("build_machine")
            if marker:
                why = marker.args[0] if marker.args else "it runs on the build machine"
                item.add_marker(pytest.mark.skip(reason=f"not under emulation: {why}"))
    patterns = config.getoption("pattern")
    if patterns:
        selected = [i for i in items if any(matches(p, test_id(i)) for p in patterns)]
        config.hook.pytest_deselected(items=[i for i in items if i not in selected])
        items[:] = selected
