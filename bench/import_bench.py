# Hand-written: pyperf times statements in one interpreter; this times a fresh interpreter's import of three modules side by side.
"""Import-cost benchmark for tarnivole.ray, run by the interpreter to measure
(the python of a venv holding the module; scripts/bench.sh runs it for every
supported version).

Three modules sit in one folder, so that finding each costs the same:
  ray     the compiled alias tarnivole.ray (the venv's shared object, copied)
  pure    a pure-Python alias, tarnivole/ray_py.py holding
          `from tarnivole_train import *`, with cached bytecode
  floor   a trivial extension module whose exec does nothing: the cost of
          loading any shared object
and training packages of two styles:
  literal   `__all__ = ["name_0", ...]` and `name_0 = 0`, ... written out, as
            packages are written: the names are interned constants
  computed  __all__ and the globals made by comprehensions at run time: the
            names are new strings that the alias must intern
Each child interpreter imports the training package, the parent package and
"zlib" first, then one of the three modules; what is measured is that last
import: its `-X importtime` self time (median of interleaved runs), and the
peak memory tracemalloc sees during it. PyPy has neither: there (and on
CPython with --clock, to compare) the time is that of the import statement,
read from the clock in the child, which also counts finding the module (the
same for the three, which lie in one folder), and no memory is measured.

Columns: ray/pure and ray/floor are ratios of medians; "own/pure" is the
alias's own cost, ray - floor, over the pure alias's cost. The per-name
cost at N names is (self time at N - self time at 10) / (N - 10).

Usage: python bench/import_bench.py [--runs 15] [--sizes 10,1000,100000]
                                    [--styles literal,computed] [--scaling]
                                    [--clock] [--json FILE]
--scaling adds 10,000 and 1,000,000 names (literal style) and prints the
per-name cost of the alias and the pure alias at each size. --json also
writes the medians to FILE, for bench/plot.py.
"""

import argparse
import importlib.util
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = ("ray", "pure", "floor")
PYPY = sys.implementation.name == "pypy"
IMPLEMENTATION = "PyPy" if PYPY else "CPython"
MODULE = {"ray": "tarnivole.ray", "pure": "tarnivole.ray_py", "floor": "tarnivole.noop"}


def write_training_package(folder, n, style):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tarnivole_train.py"), "w") as f:
        if style == "literal":
            f.write("__all__ = [\n" + "".join(f"    'name_{i}',\n" for i in range(n)) + "]\n")
            f.write("".join(f"name_{i} = {i}\n" for i in range(n)))
        else:
            f.write(f"__all__ = [f'name_{{i}}' for i in range({n})]\n")
            f.write(f"globals().update((f'name_{{i}}', i) for i in range({n}))\n")


def build_floor(target_dir):
    include = sysconfig.get_paths()["include"]
    out = os.path.join(target_dir, "noop" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["c++", "-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden",
                    "-fno-exceptions", "-fno-rtti", "-Wl,--as-needed", f"-I{include}",
                    os.path.join(HERE, "noop.cpp"), "-o", out], check=True)


def build_fixtures(root, configs, ray_so):
    """The three modules in one folder, and a package folder per (style, size)."""
    aliases = os.path.join(root, "aliases", "tarnivole")
    os.makedirs(aliases)
    shutil.copy(ray_so, os.path.join(aliases, "ray" + sysconfig.get_config_var("EXT_SUFFIX")))
    with open(os.path.join(aliases, "ray_py.py"), "w") as f:
        f.write("from tarnivole_train import *\n")
    build_floor(aliases)
    for style, n in configs:
        write_training_package(package_folder(root, style, n), n, style)
    subprocess.run([sys.executable, "-m", "compileall", "-q", root], check=True)


def package_folder(root, style, n):
    return os.path.join(root, f"pkg-{style}-{n}")


def child_env(root, style, n):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([package_folder(root, style, n), os.path.join(root, "aliases")])
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


PREAMBLE = "import tarnivole_train, tarnivole, zlib\n"


CLOCK_CHILD = PREAMBLE + """
import time
start = time.perf_counter_ns()
import {name}
print((time.perf_counter_ns() - start) / 1000)
"""


def measure_clock(root, kind, style, n):
    proc = subprocess.run([sys.executable, "-c", CLOCK_CHILD.format(name=MODULE[kind])],
                          env=child_env(root, style, n), capture_output=True, text=True, check=True)
    return float(proc.stdout.strip())


def measure_self(root, kind, style, n):
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", PREAMBLE + f"import {MODULE[kind]}\n"],
                          env=child_env(root, style, n), capture_output=True, text=True, check=True)
    pattern = re.compile(r"import time:\s+(\d+) \|\s+(\d+) \|\s+" + re.escape(MODULE[kind]) + r"\s*$")
    for line in proc.stderr.splitlines():
        m = pattern.match(line)
        if m:
            return int(m.group(1))
    raise RuntimeError(f"no importtime line for {MODULE[kind]}:\n{proc.stderr[-2000:]}")


MEMORY_CHILD = PREAMBLE + """
import tracemalloc
tracemalloc.start()
import {name}
print(tracemalloc.get_traced_memory()[1])
"""


def measure_memory(root, kind, style, n):
    proc = subprocess.run([sys.executable, "-c", MEMORY_CHILD.format(name=MODULE[kind])],
                          env=child_env(root, style, n), capture_output=True, text=True, check=True)
    return int(proc.stdout.strip())


# The first zlib.decompress call of a process is slower than later ones; the
# alias makes exactly one. Timed alone: a first and a second call on a blob
# like the alias's.
DECOMPRESS_CHILD = """
import time, zlib
blob = zlib.compress(b"?*cline_in_tracebacktarnivole_train__main____module____name____qualname__setdefault__test__", 9)
t0 = time.perf_counter_ns(); zlib.decompress(memoryview(blob)); t1 = time.perf_counter_ns()
zlib.decompress(memoryview(blob)); t2 = time.perf_counter_ns()
print((t1 - t0) / 1000, (t2 - t1) / 1000)
"""


def measure_decompress():
    out = subprocess.run([sys.executable, "-c", DECOMPRESS_CHILD], capture_output=True, text=True, check=True).stdout
    return tuple(map(float, out.split()))


def run(configs, runs, root, measure=measure_self):
    samples = {(kind, style, n): [] for style, n in configs for kind in KINDS}
    for _ in range(runs):  # interleaved: every configuration once per round
        for style, n in configs:
            for kind in KINDS:
                samples[(kind, style, n)].append(measure(root, kind, style, n))
    return {key: statistics.median(values) for key, values in samples.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--sizes", default="10,1000,100000")
    parser.add_argument("--styles", default="literal,computed")
    parser.add_argument("--scaling", action="store_true")
    parser.add_argument("--ray-so", help="measure this build of the module instead of the installed one")
    parser.add_argument("--json", help="also write the medians to this file")
    parser.add_argument("--clock", action="store_true",
                        help="time the import statement with the clock, as on PyPy, which has no -X importtime")
    args = parser.parse_args()
    clock = args.clock or PYPY
    measure = measure_clock if clock else measure_self
    sizes = [int(s) for s in args.sizes.split(",")]
    styles = args.styles.split(",")
    configs = [(style, n) for style in styles for n in sizes]
    scaling = [("literal", n) for n in (10, 1000, 10000, 100000, 1000000)] if args.scaling else []
    ray_so = args.ray_so or importlib.util.find_spec("tarnivole.ray").origin
    version = ("pypy" if PYPY else "") + "%d.%d" % sys.version_info[:2]

    with tempfile.TemporaryDirectory(prefix="tarnivole-bench-") as root:
        build_fixtures(root, sorted(set(configs + scaling)), ray_so)
        med = run(configs, args.runs, root, measure)
        big = max(sizes)
        memory = {} if PYPY else {(kind, style): measure_memory(root, kind, style, big)
                                  for style in styles for kind in ("ray", "pure")}
        decompress = [measure_decompress() for _ in range(args.runs)]
        scaled = run(scaling, max(3, args.runs // 3), root, measure) if scaling else {}

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"version": version, "implementation": IMPLEMENTATION, "python": platform.python_version(),
                       "runs": args.runs, "timer": "clock" if clock else "importtime",
                       "medians": [{"kind": kind, "style": style, "names": n, "us": med[(kind, style, n)]}
                                   for style, n in configs for kind in KINDS]}, f, indent=1)
    timer = "the import statement's time by the clock" if clock else "-X importtime self time"
    print(f"{IMPLEMENTATION} {platform.python_version()}: import of the alias, {timer} in microseconds, "
          f"median of {args.runs} interleaved fresh interpreters (zlib imported first)")
    print(f"{'names':>9} {'style':>9} | {'ray':>9} {'pure':>9} {'floor':>9} | {'ray/pure':>8} {'ray/floor':>9}"
          f" {'own/pure':>8}")
    for style, n in configs:
        r, p, f = (med[(k, style, n)] for k in KINDS)
        print(f"{n:>9,} {style:>9} | {r:>9,.0f} {p:>9,.0f} {f:>9,.0f} | {r / p:>8.2f} {r / f:>9.2f}"
              f" {(r - f) / p:>8.2f}")
    if memory:
        print(f"\npeak traced memory during the import at {big:,} names (KiB): " + ", ".join(
            f"{style}: ray {memory[('ray', style)] / 1024:,.0f}, pure {memory[('pure', style)] / 1024:,.0f}"
            f" ({memory[('ray', style)] / memory[('pure', style)]:.2f}x)" for style in styles))
    else:
        print("\nno memory figures: PyPy has no tracemalloc")
    first = statistics.median([d[0] for d in decompress])
    second = statistics.median([d[1] for d in decompress])
    print(f"the one zlib.decompress call: {first:.1f} us as a process's first, {second:.1f} us after that")
    if scaled:
        print("\nscaling, literal style: per-name cost in nanoseconds, (self time at N - at 10) / (N - 10)")
        print(f"{'names':>9} | {'ray':>7} {'pure':>7} | {'ray/pure':>8}")
        r10, p10 = scaled[("ray", "literal", 10)], scaled[("pure", "literal", 10)]
        for _, n in scaling[1:]:
            r, p = scaled[("ray", "literal", n)], scaled[("pure", "literal", n)]
            print(f"{n:>9,} | {(r - r10) * 1000 / (n - 10):>7.0f} {(p - p10) * 1000 / (n - 10):>7.0f} |"
                  f" {(r - r10) / (p - p10):>8.2f}")


if __name__ == "__main__":
    main()
