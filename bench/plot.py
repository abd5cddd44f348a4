# Hand-written: the figure's layout; matplotlib draws it.
"""Draws the import-cost figure from the medians bench/import_bench.py
writes with --json, one file per interpreter (CPython's versions, PyPy's):
import time against the
number of names, log-log, a panel per version, a line each for the alias,
the pure-Python alias and the shared-object floor, solid for the literal
training packages and dashed for the computed ones. The figure states when
and on what machine the figures were taken. scripts/bench.sh --plot FILE
runs the benchmark and this.

Usage: python bench/plot.py --out FILE RESULT.json...
"""

import argparse
import datetime
import json
import math
import os
import platform

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

KINDS = {"ray": ("tarnivole.ray", "tab:blue"), "pure": ("pure-Python alias", "tab:orange"),
         "floor": ("shared-object floor", "tab:gray")}
STYLES = {"literal": ("-", "o"), "computed": ("--", "s")}


def machine():
    """The processor, the number of cores and the system, in a few words."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    system = platform.system()
    if os.path.exists("/etc/debian_version"):
        with open("/etc/debian_version") as f:
            system = "Debian " + f.read().strip()
    return f"{model}, {os.cpu_count()} cores, {system}"


def draw(results, out, when):
    columns = min(3, len(results))
    rows = math.ceil(len(results) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.4 * rows + 0.9),
                             sharex=True, sharey=True, squeeze=False)
    for ax, result in zip(axes.flat, results):
        for kind, (label, colour) in KINDS.items():
            for style, (line, marker) in STYLES.items():
                points = sorted((m["names"], m["us"]) for m in result["medians"]
                                if m["kind"] == kind and m["style"] == style)
                if points:
                    ax.plot(*zip(*points), line, marker=marker, markersize=3.5, color=colour,
                            label=f"{label}, {style}")
        ax.set_xscale("log")
        ax.set_yscale("log")
        timer = " (clock)" if result.get("timer") == "clock" else ""
        ax.set_title(f"{result.get('implementation', 'CPython')} {result['python']}{timer}", fontsize=10)
        ax.grid(True, which="major", linewidth=0.5, alpha=0.5)
    for ax in axes.flat[len(results):]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.set_xlabel("names in the training package")
    for ax in axes[:, 0]:
        ax.set_ylabel("import time (µs)")
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=8, frameon=False)
    runs = sorted({r["runs"] for r in results})
    clocked = " (clock: the import statement's time, where there is no -X importtime)" \
        if any(r.get("timer") == "clock" for r in results) else ""
    fig.suptitle("Importing tarnivole.ray: -X importtime self time" + clocked + ", median of "
                 f"{'/'.join(map(str, runs))} fresh interpreters per point", fontsize=11 if not clocked else 9)
    fig.text(0.5, 0.935, f"measured {when} on {machine()} by bash scripts/bench.sh --plot",
             ha="center", fontsize=8, color="dimgray")
    fig.tight_layout(rect=(0, 0.07, 1, 0.93))
    fig.savefig(out, dpi=90, metadata={"Software": None})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("results", nargs="+")
    args = parser.parse_args()
    results = []
    for path in args.results:
        with open(path) as f:
            results.append(json.load(f))
    # CPython's versions in order, then PyPy's.
    results.sort(key=lambda r: (r["version"].startswith("pypy"),
                                tuple(map(int, r["version"].removeprefix("pypy").split(".")))))
    draw(results, args.out, datetime.date.today().isoformat())
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
