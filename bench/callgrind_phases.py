"""Instruction counts of one import of tarnivole.ray, split by phase.

Timings on shared machines are noisy; instruction counts under
`valgrind --tool=callgrind` are repeatable. For each training-package size
this runs one interpreter that imports the training package, the parent
package and "zlib", then the alias, and reports the instructions of:
  load     dlopen of the shared object (mapping, relocations, symbol binding)
  create   the create slot
  set-up   exec minus the three phases below (state, version check, table)
  strings  the string table (inflate, decode, intern, hash)
  import   the import of the training package
  star     the star import
and, for comparison, the total extra instructions of importing the
pure-Python alias and a trivial extension module instead.

Usage: python bench/callgrind_phases.py [--sizes 10,1000] [--ray-so PATH]
"""

import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import import_bench  # noqa: E402

PHASES = {
    "load": r"_dl_open\b",
    "create": r"__pyx_pymod_create\b",
    "exec": r"__pyx_pymod_exec_ray\b",
    "strings": r"__Pyx_InitConstants\b",
    "import": r"__Pyx__Import\b",
    "star": r"__pyx_import_star\b",
}


def callgrind(root, n, code, out):
    env = import_bench.child_env(root, n)
    env["PYTHONHASHSEED"] = "0"  # the same dict layouts, so the same counts, on every run
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    sys.executable, "-c", code], env=env,
                   capture_output=True, check=True)
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                          capture_output=True, text=True, check=True).stdout
    total = int(re.search(r"([\d,]+) \(100\.0+%\)\s+PROGRAM TOTALS", text).group(1).replace(",", ""))
    return total, text


def inclusive(text, pattern):
    """Largest inclusive count of a function matching `pattern` (0 if absent)."""
    best = 0
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([\d. ]+%\)\s+\S*?:?(.*)", line)
        if m and re.search(pattern, m.group(2)):
            best = max(best, int(m.group(1).replace(",", "")))
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10,1000")
    parser.add_argument("--ray-so")
    args = parser.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    sizes = [int(s) for s in args.sizes.split(",")]
    ray_so = args.ray_so or importlib.util.find_spec("tarnivole.ray").origin
    base = "import tarnivole_train, tarnivole, zlib\n"
    print("instructions of one import (callgrind), training package, parent and zlib imported first")
    print(f"{'names':>7} | {'load':>8} {'create':>7} {'set-up':>7} {'strings':>8} {'import':>7} {'star':>9}"
          f" | {'ray':>9} {'pyalias':>9} {'noop':>8}")
    with tempfile.TemporaryDirectory(prefix="tarnivole-cg-") as root:
        import_bench.build_fixtures(root, sizes, ray_so)
        for n in sizes:
            out = os.path.join(root, f"cg.{n}")
            baseline, _ = callgrind(root, n, base, out + ".base")
            totals = {}
            for kind in ("ray", "pyalias", "noop"):
                total, text = callgrind(root, n, base + f"import {import_bench.MODULE[kind]}\n", f"{out}.{kind}")
                totals[kind] = total - baseline
                if kind == "ray":
                    counts = {k: inclusive(text, p) for k, p in PHASES.items()}
            setup = counts["exec"] - counts["strings"] - counts["import"] - counts["star"]
            print(f"{n:>7} | {counts['load']:>8,} {counts['create']:>7,} {setup:>7,} {counts['strings']:>8,}"
                  f" {counts['import']:>7,} {counts['star']:>9,} | {totals['ray']:>9,} {totals['pyalias']:>9,}"
                  f" {totals['noop']:>8,}")


if __name__ == "__main__":
    main()
