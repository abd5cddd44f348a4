# Hand-written: callgrind counts instructions; this splits one import's count into the module's phases.
"""Instruction counts of one import of tarnivole.ray, split by phase, next to
the pure-Python alias and the trivial extension (see import_bench.py for the
three modules and the two package styles).

Timings on shared machines are noisy; instruction counts under
`valgrind --tool=callgrind` are repeatable. For each package style and size
this runs interpreters that import the training package, the parent package
and "zlib", then one of the three modules, and end at once (os._exit: the
interpreter's teardown is not part of the import, and it differs by design,
since the alias keeps its module for the life of the process). It reports
the extra instructions of that import, and for the alias its phases:
  load     dlopen of the shared object (mapping, relocations, symbol binding)
           beyond what the trivial extension's takes
  create   the create slot
  set-up   exec minus the three phases below (state, version check, the
           module-table entry, __test__)
  strings  the string table (inflate, decode, intern, hash), and of it
  inflate  importing zlib and the one zlib.decompress call
  import   the import of the training package
  star     the star import, and per name at the largest size

Usage: python bench/callgrind_phases.py [--sizes 10,1000,100000] [--styles literal,computed]
                                        [--ray-so PATH]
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

EXIT = "import os\nos._exit(0)\n"

PHASES = {
    "load": r"_dl_open\b",
    "create": r"__pyx_pymod_create\b",
    "exec": r"__pyx_pymod_exec_ray\b",
    "strings": r"__Pyx_InitConstants\b",
    "inflate": r"__Pyx_DecompressString\b",
    "import": r"__Pyx__Import\b",
    "star": r"__pyx_import_star\b",
}


def callgrind(root, style, n, code, out):
    env = import_bench.child_env(root, style, n)
    env["PYTHONHASHSEED"] = "0"  # the same dict layouts, so the same counts, on every run
    return run_callgrind(env, code, out)


def run_callgrind(env, code, out):
    """(total instructions, callgrind_annotate's inclusive listing) of
    `python -c code` under `env`, its profile written to `out`."""
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", code],
                   env=env, capture_output=True, check=True)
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
    parser.add_argument("--sizes", default="10,1000,100000")
    parser.add_argument("--styles", default="literal,computed")
    parser.add_argument("--ray-so")
    args = parser.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    configs = [(style, int(n)) for style in args.styles.split(",") for n in args.sizes.split(",")]
    ray_so = args.ray_so or importlib.util.find_spec("tarnivole.ray").origin
    print(f"CPython {sys.version_info[0]}.{sys.version_info[1]}: extra instructions of one import (callgrind), "
          "training package, parent and zlib imported first")
    print(f"{'names':>9} {'style':>9} | {'ray':>11} {'pure':>11} {'floor':>9} | {'ray/pure':>8} {'own/pure':>8} |"
          f" {'load':>7} {'create':>6} {'set-up':>6} {'strings':>7} {'inflate':>7} {'import':>7} {'star':>11}"
          f" {'per name':>8}")
    with tempfile.TemporaryDirectory(prefix="tarnivole-cg-") as root:
        import_bench.build_fixtures(root, configs, ray_so)
        for style, n in configs:
            out = os.path.join(root, f"cg.{style}.{n}")
            baseline, _ = callgrind(root, style, n, import_bench.PREAMBLE + EXIT, out + ".base")
            totals = {}
            for kind in import_bench.KINDS:
                total, text = callgrind(root, style, n,
                                        import_bench.PREAMBLE + f"import {import_bench.MODULE[kind]}\n" + EXIT,
                                        f"{out}.{kind}")
                totals[kind] = total - baseline
                if kind == "ray":
                    counts = {k: inclusive(text, p) for k, p in PHASES.items()}
                if kind == "floor":
                    floor_load = inclusive(text, PHASES["load"])
            setup = counts["exec"] - counts["strings"] - counts["import"] - counts["star"]
            r, p, f = totals["ray"], totals["pure"], totals["floor"]
            print(f"{n:>9,} {style:>9} | {r:>11,} {p:>11,} {f:>9,} | {r / p:>8.2f} {(r - f) / p:>8.2f} |"
                  f" {counts['load'] - floor_load:>7,} {counts['create']:>6,} {setup:>6,} {counts['strings']:>7,}"
                  f" {counts['inflate']:>7,} {counts['import']:>7,} {counts['star']:>11,}"
                  f" {counts['star'] / n:>8.0f}", flush=True)


if __name__ == "__main__":
    main()
