"""Smoke test of an installed tarnivole.ray, run by the interpreter it is
installed for: the names of a small training package come through as the
same objects, and a failure row (an __all__ naming a missing attribute)
gives its exception with the entry at line 7. Each check runs in a fresh
interpreter in a folder holding the package. Prints one line; exits 1 on a
mismatch.

Usage: python scripts/smoke.py
"""

import os
import platform
import subprocess
import sys
import tempfile

PACKAGE = "__all__ = ['Model', 'train']\nclass Model:\n    pass\ndef train(model):\n    return 'trained'\n"
NAMES = """
import tarnivole.ray as ray, tarnivole_train as package
print(all(getattr(ray, n) is getattr(package, n) for n in package.__all__), ray.train(ray.Model()), ray.__test__)
"""
FAILURE = """
import traceback
try:
    import tarnivole.ray
except AttributeError as exc:
    print(exc, [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
                if f.filename == "tarnivole/ray.cpp"])
"""
EXPECTED = {
    "names": "True trained {}",
    "failure": "module 'tarnivole_train' has no attribute 'gone' [('tarnivole/ray.cpp', 7, 'init tarnivole.ray')]",
}


def run(package, code):
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "tarnivole_train.py"), "w") as f:
            f.write(package)
        proc = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    return (proc.stdout + proc.stderr).strip()


def main():
    seen = {"names": run(PACKAGE, NAMES), "failure": run("__all__ = ['a', 'gone']\na = 1\n", FAILURE)}
    wrong = {k: v for k, v in seen.items() if v != EXPECTED[k]}
    where = f"CPython {platform.python_version()} on {platform.machine()}"
    if wrong:
        print(f"{where}: FAILED {wrong}")
        return 1
    print(f"{where}: names and objects ok, failure row ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
