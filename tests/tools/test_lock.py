"""tools/constraints.txt, the lock that `bash scripts/setup.sh lock_tools`
compiles with uv from the pins chosen by hand in tools/requirements.in: that
pip can read it as a constraints file, that on every supported CPython it
pins each package once and holds every hand pin, that everything the
commands install is pinned, and that it is what uv compiles from the pins as
they stand."""

import os
import re
import subprocess
import tempfile
import unittest

import pytest

from architectures import ARCHITECTURES
from distribution import CONSTRAINTS, ROOT, SUPPORTED

try:
    from packaging.markers import Marker
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name
except ImportError:  # a pass without pytest: pip's own copy, which every venv has
    from pip._vendor.packaging.markers import Marker
    from pip._vendor.packaging.requirements import Requirement
    from pip._vendor.packaging.utils import canonicalize_name

REQUIREMENTS = os.path.join(ROOT, "tools", "requirements.in")
# The build machine, and every architecture the passes emulate (pytest is
# installed for each).
MACHINES = ("x86_64", *ARCHITECTURES)


def requirements(path):
    """The requirements of a requirements or constraints file, comments and
    uv's annotations left out."""
    with open(path) as f:
        lines = [re.sub(r"(^|\s)#.*", "", line).strip() for line in f]
    return [Requirement(line) for line in lines if line]


def environment(version, machine):
    """The marker environment of CPython `version` on Linux on `machine`."""
    return {"python_version": version, "python_full_version": f"{version}.0", "implementation_name": "cpython",
            "platform_python_implementation": "CPython", "sys_platform": "linux", "platform_system": "Linux",
            "os_name": "posix", "platform_machine": machine}


def applies(requirement, version, machine):
    return requirement.marker is None or requirement.marker.evaluate(environment(version, machine))


def installed_names():
    """What the commands and the tests install with the constraints: the
    tools venv's list and every install_pinned in scripts/ (its options left
    out), the build requirements of pyproject.toml, and the freezer the
    tests install."""
    names = {"pyinstaller"}
    for script in ("setup.sh", "bench.sh", "test.sh", "mutate.sh"):
        with open(os.path.join(ROOT, "scripts", script)) as f:
            text = f.read()
        for listed in re.findall(r"^TOOLS=\((.*)\)$", text, re.M) + \
                re.findall(r"install_pinned \S+ \S+ ([\w -]+)$", text, re.M):
            names.update(word for word in listed.split() if not word.startswith("-"))
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        build_requires = re.search(r"^requires = \[(.*?)\]$", f.read(), re.M | re.S).group(1)
    names.update(re.findall(r'"([\w-]+)[<>=;"]', build_requires))
    return {canonicalize_name(name) for name in names}


class Lock(unittest.TestCase):
    def test_pip_reads_both_files_as_constraints(self):
        # A constraints file holds named, pinned requirements only: no
        # extras, no URLs, no ranges (requirements.in may leave a name bare).
        for path in (CONSTRAINTS, REQUIREMENTS):
            for requirement in requirements(path):
                with self.subTest(os.path.basename(path), requirement=str(requirement)):
                    self.assertEqual((requirement.extras, requirement.url), (set(), None))
                    specifiers = [(s.operator, "*" in s.version) for s in requirement.specifier]
                    allowed = [[("==", False)], []] if path == REQUIREMENTS else [[("==", False)]]
                    self.assertIn(specifiers, allowed)

    def test_each_version_gets_one_pin_per_package_and_every_hand_pin(self):
        locked, wanted = requirements(CONSTRAINTS), requirements(REQUIREMENTS)
        for version in SUPPORTED:
            for machine in MACHINES:
                with self.subTest(version=version, machine=machine):
                    names = [canonicalize_name(r.name) for r in locked if applies(r, version, machine)]
                    self.assertEqual(sorted(n for n in set(names) if names.count(n) > 1), [])
                    pins = {canonicalize_name(r.name): str(r.specifier) for r in locked if applies(r, version, machine)}
                    for requirement in wanted:
                        if applies(requirement, version, machine):
                            name = canonicalize_name(requirement.name)
                            self.assertIn(name, pins)
                            if requirement.specifier:
                                self.assertEqual(pins[name], str(requirement.specifier), name)

    def test_everything_the_commands_install_is_chosen_by_hand(self):
        # pip's constraints leave an unlisted package free: each name
        # installed must be in requirements.in, and so in the lock.
        chosen = {canonicalize_name(r.name) for r in requirements(REQUIREMENTS)}
        installed = installed_names()
        self.assertTrue({"auditwheel", "meson-python", "numpy", "matplotlib", "pytest"} <= installed, installed)
        self.assertEqual(sorted(installed - chosen), [])


@unittest.skipIf(os.environ.get("TARNIVOLE_IN_SID"), "locks with the host's interpreters")
@pytest.mark.edges
@pytest.mark.build_machine
@pytest.mark.release_build
@pytest.mark.index
class Compiled(unittest.TestCase):
    def test_the_lock_is_what_uv_compiles_from_the_pins(self):
        # A pin changed without locking again leaves a lock that uv, keeping
        # every version it can, no longer gives.
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "constraints.txt")
            proc = subprocess.run(["bash", os.path.join(ROOT, "scripts", "setup.sh"), "lock_tools", out],
                                  capture_output=True, text=True)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(CONSTRAINTS) as committed, open(out) as compiled:
                self.assertEqual(committed.read().splitlines(), compiled.read().splitlines())


if __name__ == "__main__":
    unittest.main()
