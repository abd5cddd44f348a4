# Hand-written: counts references and blocks a debug interpreter keeps per import; no library audits an extension module's import.
"""Reference and memory audit of repeated imports of tarnivole.ray next to a
pure-Python alias, for the interpreter that runs this script: a debug build
of CPython (sys.gettotalrefcount), with the module installed.

Each sequence of tests/behaviour/test_audit.py runs in a fresh interpreter:
warm-up runs, then runs each followed by a clearing of the interpreter's
caches and a full collection. Printed per sequence: the change of
sys.gettotalrefcount() and sys.getallocatedblocks() per import attempt, for
the alias and the pure alias, and for a failing alias what releasing the
references the state keeps by design frees per attempt. The test explains
the figures and checks them.

Usage: python bench/refaudit.py [--runs 12] [--warmups 4]
e.g.   builddir/sid-bin/builddir_debug-venv-3.15_bin_python bench/refaudit.py
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))

import test_audit  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=test_audit.RUNS)
    parser.add_argument("--warmups", type=int, default=test_audit.WARMUPS)
    args = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit(f"{sys.executable} is not a debug build: it has no sys.gettotalrefcount()")
    print(f"{sys.executable} (Python {sys.version.split()[0]}), {args.warmups} warm-up runs, {args.runs} runs")
    for title, row in test_audit.ROWS.items():
        results = {target: test_audit.run_row(row, target, runs=args.runs, warmups=args.warmups)
                   for target in ("tarnivole.ray", "pure_alias") if target != "pure_alias" or row.get("pure", True)}
        print(" ", test_audit.summary(title, row, results["tarnivole.ray"], results.get("pure_alias")))
        for target, r in results.items():
            steady = len(set(r["refs"])) == 1 and len(set(r["blocks"])) == 1
            if not steady:
                print(f"    {target}: not the same every run: refs {r['refs']}, blocks {r['blocks']}")


if __name__ == "__main__":
    main()
