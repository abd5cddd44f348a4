"""Import-cost benchmark for tarnivole.ray.

Compares, in fresh interpreters and interleaved run by run:
  ray     the compiled alias tarnivole.ray (installed in this venv)
  pyalias a pure-Python alias, tarnivole/ray_py.py holding
          `from tarnivole_train import *`, with cached bytecode
  noop    a trivial extension module that does nothing (the floor)
for training packages of 10, 1,000 and 100,000 names, with "zlib" imported
beforehand and not. The training package and the parent package are imported
first, so what is measured is the alias's own cost:
  self    the `-X importtime` self time of the alias's import
  load    loading the file and creating the module object, timed in the process
  exec    the exec phase alone (loader.exec_module), timed in the process
Prints medians with the interquartile range, the ratios to the pure-Python
alias, per-name costs, and the peak extra memory at 100,000 names.

Usage: python bench/import_bench.py [--runs 21] [--sizes 10,1000,100000]
"""

import argparse
import importlib.util
import os
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = ("ray", "pyalias", "noop")
MODULE = {"ray": "tarnivole.ray", "pyalias": "tarnivole.ray_py", "noop": "tarnivole.noop"}


def write_training_package(folder, n):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tarnivole_train.py"), "w") as f:
        f.write(f"__all__ = [f'name_{{i}}' for i in range({n})]\n")
        f.write(f"globals().update((f'name_{{i}}', i) for i in range({n}))\n")


def build_noop(target_dir):
    include = sysconfig.get_paths()["include"]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    out = os.path.join(target_dir, "noop" + suffix)
    subprocess.run(["c++", "-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden",
                    "-fno-exceptions", "-fno-rtti", "-Wl,--as-needed", f"-I{include}",
                    os.path.join(HERE, "noop.cpp"), "-o", out], check=True)


def build_fixtures(root, sizes, ray_so):
    # All three aliases sit in one folder, so finding each costs the same;
    # the compiled alias is the installed shared object (or --ray-so), copied.
    aliases = os.path.join(root, "aliases", "tarnivole")
    os.makedirs(aliases)
    shutil.copy(ray_so, os.path.join(aliases, "ray" + sysconfig.get_config_var("EXT_SUFFIX")))
    with open(os.path.join(aliases, "ray_py.py"), "w") as f:
        f.write("from tarnivole_train import *\n")
    build_noop(aliases)
    for n in sizes:
        write_training_package(os.path.join(root, f"pkg{n}"), n)
    subprocess.run([sys.executable, "-m", "compileall", "-q", root], check=True)


def child_env(root, n):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(root, f"pkg{n}"), os.path.join(root, "aliases")])
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


PREAMBLE = "import tarnivole_train, tarnivole\n"


def measure_self(root, kind, n, zlib_first):
    code = PREAMBLE + ("import zlib\n" if zlib_first else "") + f"import {MODULE[kind]}\n"
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", code], env=child_env(root, n),
                          capture_output=True, text=True, check=True)
    pattern = re.compile(r"import time:\s+(\d+) \|\s+(\d+) \|\s+" + re.escape(MODULE[kind]) + r"\s*$")
    for line in proc.stderr.splitlines():
        m = pattern.match(line)
        if m:
            return int(m.group(1))
    raise RuntimeError(f"no importtime line for {MODULE[kind]}:\n{proc.stderr[-2000:]}")


PHASES_CHILD = """
import importlib.util, time
spec = importlib.util.find_spec({name!r})
start = time.perf_counter_ns()
module = importlib.util.module_from_spec(spec)
created = time.perf_counter_ns()
spec.loader.exec_module(module)
done = time.perf_counter_ns()
print((created - start) / 1000, (done - created) / 1000)
"""


def measure_phases(root, kind, n, zlib_first):
    """(load and create, exec) in microseconds, timed inside the process."""
    code = PREAMBLE + ("import zlib\n" if zlib_first else "") + PHASES_CHILD.format(name=MODULE[kind])
    proc = subprocess.run([sys.executable, "-c", code], env=child_env(root, n),
                          capture_output=True, text=True, check=True)
    load, exec_ = proc.stdout.split()
    return float(load), float(exec_)


MEMORY_CHILD = """
import tracemalloc
import tarnivole_train, tarnivole, zlib
tracemalloc.start()
import {name}
print(tracemalloc.get_traced_memory()[1])
"""


def measure_memory(root, kind, n):
    code = MEMORY_CHILD.format(name=MODULE[kind])
    proc = subprocess.run([sys.executable, "-c", code], env=child_env(root, n),
                          capture_output=True, text=True, check=True)
    return int(proc.stdout.strip())


def summary(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return statistics.median(values), q[0], q[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--sizes", default="10,1000,100000")
    parser.add_argument("--ray-so", help="measure this build of the module instead of the installed one")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    configs = [(kind, n, z) for n in sizes for z in (True, False) for kind in KINDS]
    metrics = ("self", "load", "exec")
    samples = {(metric, c): [] for metric in metrics for c in configs}
    with tempfile.TemporaryDirectory(prefix="tarnivole-bench-") as root:
        build_fixtures(root, sizes, args.ray_so or importlib.util.find_spec("tarnivole.ray").origin)
        for _ in range(args.runs):  # interleaved: every config once per round
            for c in configs:
                samples[("self", c)].append(measure_self(root, *c))
                load, exec_ = measure_phases(root, *c)
                samples[("load", c)].append(load)
                samples[("exec", c)].append(exec_)
        memory = {kind: measure_memory(root, kind, max(sizes)) for kind in ("ray", "pyalias")}

    print(f"import cost of the alias itself, microseconds: median [25%-75%] over {args.runs} fresh interpreters")
    print(f"{'names':>7} {'zlib':>5} {'metric':>5} | " + " | ".join(f"{k:^22}" for k in KINDS)
          + " | ray/pyalias | ray-noop")
    medians = {}
    for n in sizes:
        for z in (True, False):
            for metric in metrics:
                cells = []
                for kind in KINDS:
                    med, lo, hi = summary(samples[(metric, (kind, n, z))])
                    medians[(metric, kind, n, z)] = med
                    cells.append(f"{med:8.1f} [{lo:6.1f}-{hi:6.1f}]")
                ratio = medians[(metric, "ray", n, z)] / medians[(metric, "pyalias", n, z)]
                over = medians[(metric, "ray", n, z)] - medians[(metric, "noop", n, z)]
                print(f"{n:>7} {'yes' if z else 'no':>5} {metric:>5} | " + " | ".join(cells)
                      + f" | {ratio:11.2f} | {over:8.1f}")
    if len(sizes) > 1:
        lo_n, hi_n = min(sizes), max(sizes)
        print("\nper-name cost (exec, zlib imported), nanoseconds per name between "
              f"{lo_n} and {hi_n} names:")
        for kind in ("ray", "pyalias"):
            per = (medians[("exec", kind, hi_n, True)] - medians[("exec", kind, lo_n, True)]) * 1000 / (hi_n - lo_n)
            print(f"  {kind:8} {per:7.1f}")
        mid = sorted(sizes)[len(sizes) // 2]
        if lo_n < mid < hi_n:
            for kind in ("ray", "pyalias"):
                a = (medians[("exec", kind, mid, True)] - medians[("exec", kind, lo_n, True)]) / (mid - lo_n)
                b = (medians[("exec", kind, hi_n, True)] - medians[("exec", kind, mid, True)]) / (hi_n - mid)
                print(f"  {kind:8} slope {lo_n}->{mid}: {a * 1000:7.1f} ns/name, {mid}->{hi_n}: {b * 1000:7.1f} ns/name")
    print(f"\npeak extra traced memory during the import at {max(sizes)} names: "
          + ", ".join(f"{k} {v / 1024:.0f} KiB" for k, v in memory.items()))


if __name__ == "__main__":
    main()
