# Hand-written: compares builds of this module with and without each fast path, which no benchmark library builds.
"""What each fast path of the star import saves: the alias built with every
fast path against builds with one of them turned off (the build option
TARNIVOLE_FAST_PATHS, see runtime/star_import.h), on package shapes that real
packages have and on real packages placed in the module table as
tarnivole_train. Run by the interpreter to measure; `bash scripts/bench.sh
--fast-paths` builds the variants, installs the real packages (pinned in
tools/constraints.txt) and runs it.

Shapes, each a training package written here:
  lazy-submodules   a package whose __getattr__ imports ten of its submodules
                    on first use, named in __all__ with twenty functions and
                    __version__ (as SciPy)
  large-all-hook    a package with an __all__ of 500 names in hash order,
                    __version__ among them, ten lazily imported submodules,
                    __getattr__ and __dir__ (as NumPy)
  non-ascii         a module of 200 names, one in ten not ASCII
  dict-changes      a module of 300 names whose __getattr__ supplies ten more,
                    spread through __all__, and stores each in its globals
                    when asked, so that its dict changes while its names are
                    read
  literal           a module of 1,000 plain names, all in its dict (as
                    requests or Django's modules)
Real packages, where importable: numpy, scipy, pandas, and the standard
library's os and asyncio. Each is imported first, then put in the module
table as tarnivole_train.

Each child imports the package, the parent package and zlib first, with one
BLAS thread, a fixed hash seed and the cyclic garbage collector off, so that
instruction counts repeat. For
each shape and variant:
  own    instructions of the alias's own work: its star import, and what
         does not depend on the package, measured once with an empty
         package: loading its shared object beyond what loading the trivial
         extension takes, its create slot, and its exec slot less the import
         of the package (the import function that the module calls with the
         from-list ["*"] imports a package's lazily loaded submodules, which
         the pure alias pays too). Counted by function rather than for the
         whole process, since importing some packages (pandas) does not take
         the same instructions twice, and the alias's functions are told from
         those of a package's extension modules by their file
  star   instructions of the star import alone (inclusive)
  time   -X importtime self time of the alias minus the trivial extension's
         (the submodules imported on the way are not in it), medians of
         --runs interleaved runs (microseconds)
and, for every variant but the first, what turning its path off costs: the
share of that variant's own cost the path saves, (own - own of the first)
/ own, in instructions and in time.

Usage: python bench/fast_paths.py --variant LABEL=SO [--variant LABEL=SO]...
                                  [--runs 15] [--shapes a,b,...] [--no-time]
The first variant is the reference, normally the module with every path.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import callgrind_phases  # noqa: E402
import import_bench  # noqa: E402

REAL = ("numpy", "scipy", "pandas", "os", "asyncio")
QUIET_ENV = {"PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def lines(names):
    return "".join(f"    {n!r},\n" for n in names)


def lazy_package(functions, submodules, extra_all, order=None):
    """{relative path: source} of a package that imports its submodules on
    first use through __getattr__, listing them in __all__."""
    names = functions + submodules + extra_all
    if order:
        names = order(names)
    init = ("import importlib as _importlib\n__version__ = '1.0'\n"
            + "".join(f"def {f}():\n    return {f!r}\n" for f in functions)
            + f"_submodules = {set(submodules)!r}\n"
            + "__all__ = [\n" + lines(names) + "]\n"
            + "def __getattr__(name):\n"
            + "    if name in _submodules:\n"
            + "        return _importlib.import_module('.' + name, __name__)\n"
            + "    raise AttributeError(f'module {__name__!r} has no attribute {name!r}')\n"
            + "def __dir__():\n    return __all__\n")
    files = {"tarnivole_train/__init__.py": init}
    files.update({f"tarnivole_train/{s}.py": f"VALUE = {s!r}\n" for s in submodules})
    return files


def hash_order(names):
    return list(set(names))


def module(source):
    return {"tarnivole_train.py": source}


def non_ascii(n):
    names = [("\u00e9" if i % 10 == 0 else "") + f"name_{i}" for i in range(n)]
    return module("__all__ = [\n" + lines(names) + "]\n" + "".join(f"{x} = {i}\n" for i, x in enumerate(names)))


def dict_changes(n, hooked):
    names = [f"name_{i}" for i in range(n)]
    extra = [f"late_{i}" for i in range(hooked)]
    listed = list(names)
    for i, x in enumerate(extra):
        listed.insert((i + 1) * n // (hooked + 1), x)
    return module("__all__ = [\n" + lines(listed) + "]\n" + "".join(f"{x} = {i}\n" for i, x in enumerate(names))
                  + "def __getattr__(name):\n    if name.startswith('late_'):\n"
                    "        globals()[name] = value = len(name)\n        return value\n"
                    "    raise AttributeError(name)\n")


def literal(n):
    names = [f"name_{i}" for i in range(n)]
    return module("__all__ = [\n" + lines(names) + "]\n" + "".join(f"{x} = {i}\n" for i, x in enumerate(names)))


# The package for measuring the load alone.
EMPTY = "empty"

SHAPES = {
    EMPTY: lambda: module("__all__ = []\n"),
    "lazy-submodules": lambda: lazy_package([f"func_{i}" for i in range(20)], [f"sub_{i}" for i in range(10)],
                                            ["__version__"]),
    "large-all-hook": lambda: lazy_package([f"func_{i}" for i in range(489)], [f"sub_{i}" for i in range(10)],
                                           ["__version__"], order=hash_order),
    "non-ascii": lambda: non_ascii(200),
    "dict-changes": lambda: dict_changes(300, 10),
    "literal": lambda: literal(1000),
}


def preamble(shape):
    # The cyclic collector is off for what is measured: otherwise a collection
    # that one build's allocations happen to trigger and another's not (over
    # all of NumPy's objects, say) would count as a difference of the paths.
    if shape in SHAPES:
        return "import gc, tarnivole_train, tarnivole, zlib\ngc.disable()\n"
    return f"import gc, sys, {shape} as _p\nsys.modules['tarnivole_train'] = _p\nimport tarnivole, zlib\ngc.disable()\n"


def importable(name):
    return subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True).returncode == 0


def build(root, variants, shapes):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    floor = os.path.join(root, "floor")
    os.makedirs(floor)
    import_bench.build_floor(floor)
    for label, so in variants.items():
        folder = os.path.join(root, "variants", label, "tarnivole")
        os.makedirs(folder)
        shutil.copy(so, os.path.join(folder, "ray" + suffix))
        shutil.copy(os.path.join(floor, "noop" + suffix), folder)
    for shape in shapes:
        folder = os.path.join(root, "pkg", shape)
        os.makedirs(folder)
        for rel, source in (SHAPES[shape]() if shape in SHAPES else {}).items():
            path = os.path.join(folder, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(source)
    subprocess.run([sys.executable, "-m", "compileall", "-q", root], check=True)


def env_for(root, label, shape):
    env = dict(os.environ, **QUIET_ENV)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(root, "pkg", shape), os.path.join(root, "variants", label)])
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def own_functions(text):
    """The lines of callgrind_annotate's listing that are the alias's own."""
    return "\n".join(line for line in text.splitlines() if "/tarnivole/ray" in line)


def star_instructions(root, label, shape):
    """Instructions of the star import of `shape`'s package."""
    code = preamble(shape) + "import tarnivole.ray\nimport os\nos._exit(0)\n"
    _, text = callgrind_phases.run_callgrind(env_for(root, label, shape), code, os.path.join(root, "cg.out"))
    return callgrind_phases.inclusive(own_functions(text), callgrind_phases.PHASES["star"])


def fixed_instructions(root, label):
    """Instructions of the alias's own work but its star import, which do
    not depend on the package: loading its shared object beyond what loading
    the trivial extension takes, its create slot, and its exec slot less the
    import of the package and the star import. Measured with an empty
    package, in a process that loads no other extension module, whose
    functions could share the alias's names."""
    env = env_for(root, label, EMPTY)
    out = os.path.join(root, "cg.out")
    texts = [callgrind_phases.run_callgrind(env, preamble(EMPTY) + f"import {module}\nimport os\nos._exit(0)\n",
                                            out)[1] for module in ("tarnivole.ray", "tarnivole.noop")]
    load = [callgrind_phases.inclusive(text, callgrind_phases.PHASES["load"]) for text in texts]
    phase = {name: callgrind_phases.inclusive(own_functions(texts[0]), pattern)
             for name, pattern in callgrind_phases.PHASES.items()}
    return load[0] - load[1] + phase["create"] + phase["exec"] - phase["import"] - phase["star"]


def self_time(root, label, shape, module):
    code = preamble(shape) + f"import {module}\n"
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", code], env=env_for(root, label, shape),
                          capture_output=True, text=True, check=True)
    pattern = re.compile(r"import time:\s+(\d+) \|\s+(\d+) \|\s+" + re.escape(module) + r"\s*$")
    for line in proc.stderr.splitlines():
        m = pattern.match(line)
        if m:
            return int(m.group(1))
    raise RuntimeError(f"no importtime line for {module}:\n{proc.stderr[-2000:]}")


def times(root, variants, shape, runs):
    samples = {label: [] for label in variants}
    for _ in range(runs):  # interleaved: every variant once per round
        for label in random.sample(list(variants), len(variants)):
            samples[label].append(self_time(root, label, shape, "tarnivole.ray")
                                  - self_time(root, label, shape, "tarnivole.noop"))
    return {label: statistics.median(values) for label, values in samples.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--variant", action="append", required=True, help="LABEL=PATH of a build of the module")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--shapes", default=",".join([s for s in SHAPES if s != EMPTY] + list(REAL)))
    parser.add_argument("--no-time", action="store_true")
    args = parser.parse_args()
    variants = dict(v.split("=", 1) for v in args.variant)
    reference = next(iter(variants))
    shapes = []
    for shape in args.shapes.split(","):
        if shape in SHAPES or importable(shape):
            shapes.append(shape)
        else:
            print(f"{shape}: not importable here, left out")
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    version = "%d.%d" % sys.version_info[:2]
    print(f"CPython {version}: the alias's own cost above the trivial extension, per build "
          f"(instructions by callgrind; self time median of {args.runs} runs, us); "
          f"'saved' is the share of a build's own cost that the reference build ({reference}) does not pay")
    header = f"{'shape':>16} | {'build':>14} | {'own':>13} {'star':>11} {'saved':>7} |"
    print(header + ("" if args.no_time else f" {'time':>7} {'saved':>7}"))
    with tempfile.TemporaryDirectory(prefix="tarnivole-fast-paths-") as root:
        build(root, variants, shapes + [EMPTY])
        fixed = {label: fixed_instructions(root, label) for label in variants}
        for shape in shapes:
            counts = {}
            for label in variants:
                star = star_instructions(root, label, shape)
                counts[label] = (fixed[label] + star, star)
            timed = {} if args.no_time else times(root, variants, shape, args.runs)
            for label in variants:
                own, star = counts[label]
                row = f"{shape:>16} | {label:>14} | {own:>13,} {star:>11,}"
                row += "        " if label == reference else f" {(own - counts[reference][0]) / own:>7.1%}"
                if timed:
                    t = timed[label]
                    saved = "" if label == reference or t <= 0 else f" {(t - timed[reference]) / t:>7.1%}"
                    row += f" | {t:>7.0f}{saved}"
                print(row, flush=True)


if __name__ == "__main__":
    main()
