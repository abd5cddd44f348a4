"""tools/lock.py, which writes the resolved part of tools/constraints.txt:
a package resolved alike on every version gets one line, else one per run of
versions with a marker that holds on exactly those versions; what the first
part pins by hand is never repeated. And the file as committed is of that
form."""

import importlib.util
import os
import re
import unittest

from distribution import ROOT, SUPPORTED

spec = importlib.util.spec_from_file_location("lock", os.path.join(ROOT, "tools", "lock.py"))
lock = importlib.util.module_from_spec(spec)
spec.loader.exec_module(lock)


def holds(marker, version):
    """Whether a marker of lock.marker's form holds on CPython `version`."""
    v = tuple(map(int, version.split(".")))
    ops = {"==": v.__eq__, ">=": v.__ge__, "<=": v.__le__}
    return all(ops[op](tuple(map(int, bound.split("."))))
               for op, bound in re.findall(r'python_version (==|>=|<=) "([\d.]+)"', marker))


# (title, {CPython version: {name: version}}, expected lines)
CASES = [
    ("alike everywhere", {"3.10": {"a": "1"}, "3.11": {"a": "1"}, "3.12": {"a": "1"}}, ["a==1"]),
    ("only some versions need it", {"3.10": {"a": "1"}, "3.11": {}, "3.12": {}}, ["a==1"]),
    ("older versions stay behind",
     {"3.10": {"a": "1"}, "3.11": {"a": "2"}, "3.12": {"a": "2"}},
     ['a==1; python_version <= "3.10"', 'a==2; python_version >= "3.11"']),
    ("one version in the middle",
     {"3.10": {"a": "1"}, "3.11": {"a": "2"}, "3.12": {"a": "1"}},
     ['a==1; python_version <= "3.10"', 'a==2; python_version == "3.11"', 'a==1; python_version >= "3.12"']),
    ("a run in the middle",
     {"3.10": {"a": "1"}, "3.11": {"a": "2"}, "3.12": {"a": "2"}, "3.13": {"a": "3"}},
     ['a==1; python_version <= "3.10"', 'a==2; python_version >= "3.11" and python_version <= "3.12"',
      'a==3; python_version >= "3.13"']),
    ("sorted as versions, not as text",
     {"3.9": {"a": "1"}, "3.10": {"a": "2"}}, ['a==1; python_version <= "3.9"', 'a==2; python_version >= "3.10"']),
    ("pinned by hand", {"3.10": {"pinned": "1", "a": "1"}, "3.11": {"pinned": "2", "a": "1"}}, ["a==1"]),
]


class Lock(unittest.TestCase):
    def test_resolved_lines(self):
        for title, resolved, expected in CASES:
            with self.subTest(title):
                lines = lock.body(resolved, {"pinned"}).splitlines()
                self.assertEqual(lines, expected)
                # Each version that resolved the package is pinned by
                # exactly one line, at the version it resolved.
                for python_version, names in resolved.items():
                    for name, version in names.items():
                        if name == "pinned":
                            continue
                        hits = [line.split(";")[0] for line in lines
                                if line.startswith(name + "==") and holds(line.partition(";")[2], python_version)]
                        self.assertEqual(hits, [f"{name}=={version}"], python_version)

    def test_committed_file_pins_each_package_once_per_version(self):
        with open(lock.CONSTRAINTS) as f:
            text = f.read()
        self.assertIn(lock.MARK, text)
        head, pinned = lock.split(text)
        self.assertEqual(head.rstrip("\n"), text.split(lock.MARK)[0].rstrip("\n"))
        self.assertTrue({"build", "mypy", "pytest", "uv", "pyinstaller", "matplotlib", "meson-python"} <= pinned)
        lines = [line for line in text.split(lock.MARK)[1].splitlines() if line]
        for version in SUPPORTED:
            names = [lock.canonical(line.split("==")[0]) for line in lines if holds(line.partition(";")[2], version)]
            self.assertEqual(sorted(set(names)), sorted(names), version)
            self.assertFalse(set(names) & pinned, version)


if __name__ == "__main__":
    unittest.main()
