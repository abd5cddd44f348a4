# Hand-written: profilers sample or count instructions; this reads the time and page faults of each step of one import in a fresh process.
"""Where the alias's import time goes: the time and page faults of each of
its steps, in fresh interpreters, beside the trivial extension and the
pure-Python alias (see import_bench.py for the three modules and the
training packages). Run by the interpreter to measure, with a build of the
module made with TARNIVOLE_PHASE_CLOCK (runtime/phase_clock.h), which
leaves the monotonic clock and the process's page-fault count at each step
in the module; `bash scripts/bench.sh --phases` builds it and runs this.

Each child imports the training package, the parent package and zlib
first, as import_bench.py's do, then reads the clock and the fault count
(from /proc/self/stat: importing a module to read it would load a shared
object first, and with it the symbol tables the modules' own loading
reads), imports one of the three modules and reads them again. Printed per size, medians
of interleaved runs: each step's time in microseconds (less what one mark
of the clock costs, measured in the same process) and its page faults,
and the import's whole time and faults per module. The steps:
  load      from the import statement to the end of the dynamic loader's
            work (finding the file, mapping and relocating it); for the
            trivial extension the same
  create    the interpreter's module set-up up to the create slot, and the
            create slot
  exec      from the create slot's return to exec (the import system)
  set-up    exec's state, __builtins__, version check and empty constants
  inflate   zlib imported, decompress looked up and the view made
  call      the one zlib.decompress call
  strings   the table decoded, interned and hashed
  register  the module-table entry
  import    the import of the training package
  star      the star import
  test      __test__, and from there to the end of the import
The figures include the marks' own cache and TLB misses, so the steps
together are a little above the plain import's time, which the last
columns give for all three modules.

Usage: python bench/phase_times.py --ray-so PATH [--runs 21] [--sizes 10,100,1000]
                                   [--styles literal] [--compare LABEL=PATH]...
--compare times another phase-clock build of the module in the same
interleaved runs (a row of its own, LABEL), for a before-and-after
comparison step by step.
"""

import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import import_bench  # noqa: E402

# runtime/phase_clock.h's steps, in its order.
STEPS = ["loaded", "init", "create_begin", "create_end", "exec_begin", "setup_end", "inflate_begin",
         "inflate_end", "strings_end", "register_end", "import_end", "star_end", "exec_end", "mark_cost"]
# Printed phases: (name, first step, last step); "start" is the child's
# clock before the import statement, "end" after it.
PHASES = [("load", "start", "loaded"), ("create", "loaded", "create_end"), ("exec", "create_end", "exec_begin"),
          ("set-up", "exec_begin", "setup_end"), ("inflate", "setup_end", "inflate_begin"),
          ("call", "inflate_begin", "inflate_end"), ("strings", "inflate_end", "strings_end"),
          ("register", "strings_end", "register_end"), ("import", "register_end", "import_end"),
          ("star", "import_end", "star_end"), ("test", "star_end", "end")]
FLOOR_PHASES = [("load", "start", "loaded"), ("rest", "loaded", "end")]

# gc, os, sys and time are built into every interpreter here.
CHILD = import_bench.PREAMBLE + """import gc, os, sys, time
collections = []
gc.callbacks.append(lambda phase, info: collections.append(info["generation"]) if phase == "start" else None)
name = sys.argv[1]
def faults():
    fd = os.open("/proc/self/stat", os.O_RDONLY)
    stat = os.read(fd, 1024)
    os.close(fd)
    return int(stat.rsplit(b")", 1)[1].split()[7])  # minflt, the 10th field
f0 = faults()
t0 = time.monotonic_ns()
__import__(name)
t1 = time.monotonic_ns()
f1 = faults()
marks = getattr(sys.modules[name], "__phase_clock__", b"")
print(t0, f0, t1, f1, len(collections), marks.hex())
"""


def measure(root, kind, style, n):
    """{point: (ns, faults)} for one import, and the collections it ran."""
    out = subprocess.run([sys.executable, "-c", CHILD, import_bench.module_of(kind)],
                         env=import_bench.child_env(root, style, n, kind), capture_output=True, text=True,
                         check=True).stdout.split()
    t0, f0, t1, f1, gcs = map(int, out[:5])
    points = {"start": (t0, f0), "end": (t1, f1)}
    raw = bytes.fromhex(out[5]) if len(out) > 5 else b""
    for step, ns, faults in struct.iter_unpack("qqq", raw):
        points[STEPS[step]] = (ns, faults)
    return points, gcs


def phases(points, table, mark):
    """{phase: (us, faults)} of one import: each span less one mark's cost
    where a mark ends it."""
    result = {}
    for name, first, last in table:
        if first in points and last in points:
            ns = points[last][0] - points[first][0] - (mark if last != "end" and first != "start" else 0)
            result[name] = (ns / 1000, points[last][1] - points[first][1])
    start, end = points["start"], points["end"]
    result["total"] = ((end[0] - start[0]) / 1000, end[1] - start[1])
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ray-so", required=True, help="the module built with TARNIVOLE_PHASE_CLOCK")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--sizes", default="10,100,1000")
    parser.add_argument("--styles", default="literal")
    parser.add_argument("--compare", action="append", default=[], metavar="LABEL=PATH")
    args = parser.parse_args()
    configs = [(style, int(n)) for style in args.styles.split(",") for n in args.sizes.split(",")]
    compare = dict(c.split("=", 1) for c in args.compare)
    aliases = ["ray"] + [f"ray:{label}" for label in compare]
    kinds = aliases + ["pure", "floor"]
    version = "%d.%d" % sys.version_info[:2]
    samples = {}
    collections = {}
    with tempfile.TemporaryDirectory(prefix="tarnivole-phases-") as root:
        import_bench.build_fixtures(root, configs, args.ray_so, floor_defines=["TARNIVOLE_PHASE_CLOCK"],
                                    compare=compare)
        for _ in range(args.runs):
            for style, n in configs:
                for kind in random.sample(kinds, len(kinds)):
                    points, gcs = measure(root, kind, style, n)
                    if kind != "pure" and "mark_cost" not in points:
                        sys.exit(f"every build of the module, and the trivial extension, must be built with "
                                 f"TARNIVOLE_PHASE_CLOCK ({kind} is not)")
                    alias = kind in aliases
                    mark = points["mark_cost"][0] - points["exec_end" if alias else "exec_begin"][0] \
                        if kind != "pure" else 0
                    table = PHASES if alias else {"floor": FLOOR_PHASES, "pure": []}[kind]
                    samples.setdefault((kind, style, n), []).append((phases(points, table, mark), mark))
                    collections[(kind, style, n)] = max(collections.get((kind, style, n), 0), gcs)

    print(f"CPython {version}: the alias's import step by step, medians of {args.runs} fresh interpreters: "
          "microseconds / page faults (one mark of the clock, subtracted: "
          f"{statistics.median(m for k, v in samples.items() if k[0] == 'ray' for _, m in v) / 1000:.2f} us)")
    names = [name for name, _, _ in PHASES]
    print(f"{'names':>7} {'style':>8} {'build':>8} | " + " ".join(f"{name:>9}" for name in names)
          + " | " + " ".join(f"{kind:>9}" for kind in import_bench.KINDS) + f" | {'floor load':>10}")
    for style, n in configs:
        def median(kind, phase):
            runs = [p[phase] for p, _ in samples[(kind, style, n)] if phase in p]
            return statistics.median(us for us, _ in runs), statistics.median(f for _, f in runs)
        for alias in aliases:
            cells = [median(alias, name) for name in names]
            totals = [median(kind, "total") for kind in [alias, "pure", "floor"]]
            load = median("floor", "load")
            print(f"{n:>7,} {style:>8} {import_bench.compared(alias) or 'ray':>8} | "
                  + " ".join(f"{us:>5.1f}/{f:<3.0f}" for us, f in cells)
                  + " | " + " ".join(f"{us:>5.0f}/{f:<3.0f}" for us, f in totals)
                  + f" | {load[0]:>6.1f}/{load[1]:<3.0f}")
    ran = sorted({count for count in collections.values()})
    print("collections by the cyclic garbage collector during the import, most in one run: "
          + ", ".join(f"{kind} {max(c for k, c in collections.items() if k[0] == kind)}" for kind in kinds)
          + ("" if ran != [0] else " (none at any size)"))


if __name__ == "__main__":
    main()
