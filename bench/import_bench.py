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

Columns: ray/pure and ray/floor are ratios of medians; "own" is the
alias's own cost, ray - floor, in microseconds, and "own/pure" that over
the pure alias's cost. The per-name cost at N names is (self time at N -
self time at 10) / (N - 10). The last lines hold the results to the goals
of the import cost: ray/pure at most 1.0 from 1,000 names, and the alias's
own cost at most 30 us at 10 names. With --stable-abi, the stable-ABI
build of the module is timed in the same runs, and the last lines give its
time over the version-specific build's at 1,000 and 100,000 names, against
the goal of at most 1.10 (printed, never asserted).

Usage: python bench/import_bench.py [--runs 15] [--sizes 10,1000,100000]
                                    [--styles literal,computed] [--scaling]
                                    [--clock] [--json FILE] [--compare LABEL=SO]...
                                    [--stable-abi SO]
--scaling adds 10,000 and 1,000,000 names (literal style) and prints the
per-name cost of the alias and the pure alias at each size. --json also
writes the medians to FILE, for bench/plot.py. --compare times another
build of the module (its shared object SO, in a folder of its own) in the
same interleaved runs, as the alias LABEL: a before-and-after comparison
by one method. --stable-abi SO is --compare stable-abi=SO with the goal of
the stable-ABI build.
"""

import argparse
import importlib.util
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYPY = sys.implementation.name == "pypy"
IMPLEMENTATION = "PyPy" if PYPY else "CPython"
KINDS = ("ray", "pure", "floor")
MODULE = {"ray": "tarnivole.ray", "pure": "tarnivole.ray_py", "floor": "tarnivole.noop"}
# The goals of the import cost, which the last lines of the output check.
GOAL_RATIO_FROM = 1000    # names: from here on, ray/pure at most 1.0
GOAL_OWN_AT_10 = 30.0     # microseconds of the alias's own cost at 10 names
# The stable-ABI build over the version-specific one, at these sizes.
GOAL_STABLE_ABI = 1.10
GOAL_STABLE_ABI_AT = (1000, 100000)
STABLE_ABI = "stable-abi"


def compared(kind):
    """The label of a build given with --compare ("ray:LABEL"), or None."""
    return kind.split(":", 1)[1] if kind.startswith("ray:") else None


def module_of(kind):
    return MODULE["ray"] if compared(kind) else MODULE[kind]


def write_training_package(folder, n, style):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tarnivole_train.py"), "w") as f:
        if style == "literal":
            f.write("__all__ = [\n" + "".join(f"    'name_{i}',\n" for i in range(n)) + "]\n")
            f.write("".join(f"name_{i} = {i}\n" for i in range(n)))
        else:
            f.write(f"__all__ = [f'name_{{i}}' for i in range({n})]\n")
            f.write(f"globals().update((f'name_{{i}}', i) for i in range({n}))\n")


def build_floor(target_dir, defines=()):
    include = sysconfig.get_paths()["include"]
    out = os.path.join(target_dir, "noop" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["c++", "-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden",
                    "-fno-exceptions", "-fno-rtti", "-Wl,--as-needed", f"-I{include}",
                    *(f"-D{d}" for d in defines), os.path.join(HERE, "noop.cpp"), "-o", out], check=True)


def build_fixtures(root, configs, ray_so, floor_defines=(), compare=None):
    """The three modules in one folder, and a package folder per (style,
    size). Each build to compare gets a folder of its own holding the same
    three files, so that finding it costs the same (the finder lists the
    folder, and what it allocates for that moves the page faults of the
    import)."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    COMPARED[:] = list(compare or {})
    aliases = os.path.join(alias_folder(root), "tarnivole")
    os.makedirs(aliases)
    shutil.copy(ray_so, os.path.join(aliases, "ray" + suffix))
    with open(os.path.join(aliases, "ray_py.py"), "w") as f:
        f.write("from tarnivole_train import *\n")
    build_floor(aliases, floor_defines)
    for label, so in (compare or {}).items():
        folder = os.path.join(alias_folder(root, "ray:" + label), "tarnivole")
        os.makedirs(folder)
        shutil.copy(so, os.path.join(folder, "ray" + suffix))
        for name in ("ray_py.py", "noop" + suffix):
            shutil.copy(os.path.join(aliases, name), folder)
    for style, n in configs:
        write_training_package(package_folder(root, style, n), n, style)
    subprocess.run([sys.executable, "-m", "compileall", "-q", root], check=True)


def package_folder(root, style, n):
    return os.path.join(root, f"pkg-{style}-{n}")


def alias_folder(root, kind="ray"):
    """The folder of the three modules (aliases-0), or of a build to compare
    (aliases-1, aliases-2, ...): names of one length, since the length of a
    path moves what the import allocates, and with it its page faults."""
    label = compared(kind)
    return os.path.join(root, f"aliases-{0 if label is None else COMPARED.index(label) + 1}")


# The labels of the builds to compare, in the order given (build_fixtures).
COMPARED = []


def child_env(root, style, n, kind="ray"):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([package_folder(root, style, n), alias_folder(root, kind)])
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


PREAMBLE = "import tarnivole_train, tarnivole, zlib\n"


def measure_self(root, kind, style, n):
    module = module_of(kind)
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", PREAMBLE + f"import {module}\n"],
                          env=child_env(root, style, n, kind), capture_output=True, text=True, check=True)
    pattern = re.compile(r"import time:\s+(\d+) \|\s+(\d+) \|\s+" + re.escape(module) + r"\s*$")
    for line in proc.stderr.splitlines():
        m = pattern.match(line)
        if m:
            return int(m.group(1))
    raise RuntimeError(f"no importtime line for {module}:\n{proc.stderr[-2000:]}")


CLOCK_CHILD = PREAMBLE + """
import time
start = time.perf_counter_ns()
import {name}
print((time.perf_counter_ns() - start) / 1000)
"""


def measure_clock(root, kind, style, n):
    proc = subprocess.run([sys.executable, "-c", CLOCK_CHILD.format(name=module_of(kind))],
                          env=child_env(root, style, n, kind), capture_output=True, text=True, check=True)
    return float(proc.stdout.strip())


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
# alias makes exactly one. Timed alone, on the stream the alias passes (taken
# from its call in a process of its own), after the same preamble: a first
# and a second call, and the page faults of the first.
STREAM_CHILD = PREAMBLE + """
real = zlib.decompress
seen = []
zlib.decompress = lambda data: seen.append(bytes(data)) or real(data)
import tarnivole.ray
print(seen[0].hex())
"""
DECOMPRESS_CHILD = PREAMBLE + """
import resource, sys, time
blob = memoryview(bytes.fromhex(sys.argv[1]))
f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
t0 = time.perf_counter_ns(); zlib.decompress(blob); t1 = time.perf_counter_ns()
f1 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
zlib.decompress(blob); t2 = time.perf_counter_ns()
print((t1 - t0) / 1000, (t2 - t1) / 1000, f1 - f0)
"""


def alias_stream(root, style, n):
    return subprocess.run([sys.executable, "-c", STREAM_CHILD], env=child_env(root, style, n),
                          capture_output=True, text=True, check=True).stdout.strip()


def measure_decompress(root, style, n, stream):
    out = subprocess.run([sys.executable, "-c", DECOMPRESS_CHILD, stream], env=child_env(root, style, n),
                         capture_output=True, text=True, check=True).stdout
    return tuple(map(float, out.split()))


def run(configs, runs, root, kinds=KINDS, samples=None, measure=measure_self):
    """Medians of `runs` interleaved rounds; the samples themselves, in round
    order, go into `samples` if given."""
    samples = {} if samples is None else samples
    for _ in range(runs):  # interleaved: every configuration once per round, its kinds in a random order
        for style, n in configs:
            for kind in random.sample(list(kinds), len(kinds)):
                samples.setdefault((kind, style, n), []).append(measure(root, kind, style, n))
    return {key: statistics.median(values) for key, values in samples.items()}


def cheaper_from(med, kind, style, sizes):
    """The smallest size from which `kind` is no slower than the pure alias
    at every size measured, or None."""
    found = None
    for n in sorted(sizes, reverse=True):
        if med[(kind, style, n)] > med[("pure", style, n)]:
            break
        found = n
    return found


def paired(samples, kind, other, style, n):
    """The median of kind - other over the rounds: each pair ran back to back,
    so a drift of the machine's speed moves both."""
    return statistics.median(a - b for a, b in zip(samples[(kind, style, n)], samples[(other, style, n)]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--sizes", default="10,1000,100000")
    parser.add_argument("--styles", default="literal,computed")
    parser.add_argument("--scaling", action="store_true")
    parser.add_argument("--ray-so", help="measure this build of the module instead of the installed one")
    parser.add_argument("--compare", action="append", default=[], metavar="LABEL=SO",
                        help="time this other build of the module too, as LABEL")
    parser.add_argument("--stable-abi", metavar="SO",
                        help="time the stable-ABI build of the module too, against its goal")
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
    compare = dict(c.split("=", 1) for c in args.compare)
    if args.stable_abi:
        compare[STABLE_ABI] = args.stable_abi
    kinds = ["ray"] + [f"ray:{label}" for label in compare] + ["pure", "floor"]
    version = ("pypy" if PYPY else "") + "%d.%d" % sys.version_info[:2]

    with tempfile.TemporaryDirectory(prefix="tarnivole-bench-") as root:
        build_fixtures(root, sorted(set(configs + scaling)), ray_so, compare=compare)
        samples = {}
        med = run(configs, args.runs, root, kinds, samples, measure)
        big = max(sizes)
        memory = {} if PYPY else {(kind, style): measure_memory(root, kind, style, big)
                                  for style in styles for kind in ("ray", "pure")}
        stream = alias_stream(root, styles[0], sizes[0])
        decompress = [measure_decompress(root, styles[0], sizes[0], stream) for _ in range(args.runs)]
        scaled = run(scaling, max(3, args.runs // 3), root, measure=measure) if scaling else {}

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"version": version, "implementation": IMPLEMENTATION, "python": platform.python_version(),
                       "runs": args.runs, "timer": "clock" if clock else "importtime",
                       "medians": [{"kind": kind, "style": style, "names": n, "us": med[(kind, style, n)]}
                                   for style, n in configs for kind in KINDS]}, f, indent=1)
    timer = "the import statement's time by the clock" if clock else "-X importtime self time"
    print(f"{IMPLEMENTATION} {platform.python_version()}: import of the alias, {timer} in microseconds, "
          f"median of {args.runs} interleaved fresh interpreters (zlib imported first)")
    others = "".join(f" | {label:>10} {'/pure':>6} {'/ray':>6} {'own':>6} {'ray-it':>6}" for label in compare)
    print(f"{'names':>9} {'style':>9} | {'ray':>9} {'pure':>9} {'floor':>9} | {'ray/pure':>8} {'ray/floor':>9}"
          f" {'own':>6} {'own/pure':>8}" + others)
    for style, n in configs:
        r, p, f = (med[(k, style, n)] for k in KINDS)
        row = (f"{n:>9,} {style:>9} | {r:>9,.0f} {p:>9,.0f} {f:>9,.0f} | {r / p:>8.2f} {r / f:>9.2f}"
               f" {r - f:>6.0f} {(r - f) / p:>8.2f}")
        for label in compare:
            c = med[(f"ray:{label}", style, n)]
            row += (f" | {c:>10,.0f} {c / p:>6.2f} {c / r:>6.2f} {c - f:>6.0f}"
                    f" {paired(samples, 'ray', f'ray:{label}', style, n):>+6.0f}")
        print(row)
    if compare:
        print("(/ray: that build's time over the alias's; ray-it: the median of the alias's time less that build's,"
              " run by run)")
    if memory:
        print(f"\npeak traced memory during the import at {big:,} names (KiB): " + ", ".join(
            f"{style}: ray {memory[('ray', style)] / 1024:,.0f}, pure {memory[('pure', style)] / 1024:,.0f}"
            f" ({memory[('ray', style)] / memory[('pure', style)]:.2f}x)" for style in styles))
    else:
        print("\nno memory figures: PyPy has no tracemalloc")
    first, second, faults = (statistics.median(d[i] for d in decompress) for i in range(3))
    print(f"the one zlib.decompress call, on the alias's stream ({len(stream) // 2} bytes) after the same preamble: "
          f"{first:.1f} us and {faults:.0f} page faults as the process's first, {second:.1f} us after that")
    for label, kind in [("ray", "ray")] + [(label, f"ray:{label}") for label in compare]:
        for style in styles:
            cheaper = cheaper_from(med, kind, style, sizes)
            print(f"{label}, {style}: the cheaper of the two aliases "
                  + (f"from {cheaper:,} names on (of the sizes measured)" if cheaper else "at none of the sizes measured"))
        ratios = [(style, n, med[(kind, style, n)] / med[("pure", style, n)])
                  for style, n in configs if n >= GOAL_RATIO_FROM]
        own = [(style, med[(kind, style, 10)] - med[("floor", style, 10)]) for style in styles if 10 in sizes]
        if ratios:
            worst = max(r for _, _, r in ratios)
            print(f"goal, {label}: ray/pure <= 1.0 from {GOAL_RATIO_FROM:,} names: "
                  f"{'met' if worst <= 1.0 else 'not met'} (" +
                  ", ".join(f"{style} {n:,}: {r:.2f}" for style, n, r in ratios) + ")")
        if own:
            print(f"goal, {label}: own cost at 10 names <= {GOAL_OWN_AT_10:.0f} us: "
                  f"{'met' if max(o for _, o in own) <= GOAL_OWN_AT_10 else 'not met'} (" +
                  ", ".join(f"{style} {o:.0f} us" for style, o in own) + ")")
    if STABLE_ABI in compare:
        ratios = [(style, n, med[(f"ray:{STABLE_ABI}", style, n)] / med[("ray", style, n)])
                  for style, n in configs if n in GOAL_STABLE_ABI_AT]
        if ratios:
            print(f"goal, stable-abi: stable-ABI / version-specific <= {GOAL_STABLE_ABI:.2f} at "
                  + " and ".join(f"{n:,}" for n in GOAL_STABLE_ABI_AT) + " names: "
                  + ("met" if max(r for _, _, r in ratios) <= GOAL_STABLE_ABI else "not met") + " ("
                  + ", ".join(f"{style} {n:,}: {r:.2f}" for style, n, r in ratios) + ")")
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
