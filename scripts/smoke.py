# Hand-written: the smoke test of one installed wheel, from the project's own failure table.
"""Smoke test of an installed tarnivole.ray, run by the interpreter it is
installed for: the names of a small training package come through as the
same objects, and the failure table's smoke rows (tests/failures.json: an
__all__ naming a missing attribute) give their exception, message and
traceback entry. Each check runs in a fresh interpreter in a folder holding
the package. Prints one line; exits 1 on a mismatch.

Usage: python scripts/smoke.py
"""

import importlib.util
import json
import os
import platform
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PACKAGE = "__all__ = ['Model', 'train']\nclass Model:\n    pass\ndef train(model):\n    return 'trained'\n"
NAMES = """
import tarnivole.ray as ray, tarnivole_train as package
print(all(getattr(ray, n) is getattr(package, n) for n in package.__all__), ray.train(ray.Model()), ray.__test__)
"""
FAILURE = """
import json, traceback
try:
    import tarnivole.ray
except BaseException as exc:
    print(json.dumps({"type": type(exc).__name__, "message": str(exc),
                      "entries": [[f.filename, f.name, f.lineno] for f in traceback.extract_tb(exc.__traceback__)
                                  if f.filename == "tarnivole/ray.cpp"]}))
"""


def failure_rows():
    spec = importlib.util.spec_from_file_location("failures", os.path.join(ROOT, "tests", "failures.py"))
    failures = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(failures)
    return failures.rows("smoke")


def run(package, code):
    with tempfile.TemporaryDirectory() as folder:
        if package is not None:
            with open(os.path.join(folder, "tarnivole_train.py"), "w", encoding="utf-8") as f:
                f.write(package)
        proc = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    return (proc.stdout + proc.stderr).strip()


def described(out):
    """The exception the child described, or its output as it is."""
    try:
        return json.loads(out)
    except ValueError:
        return out


def main():
    seen = {"names": run(PACKAGE, NAMES)}
    expected = {"names": "True trained {}"}
    for row in failure_rows():
        seen[row.title] = described(run(row.package, row.setup + FAILURE))
        expected[row.title] = row.expected(seen[row.title])
    wrong = {k: {"expected": expected[k], "seen": v} for k, v in seen.items() if v != expected[k]}
    where = f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()}"
    if wrong:
        print(f"{where}: FAILED {wrong}")
        return 1
    print(f"{where}: names and objects ok, failure row ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
