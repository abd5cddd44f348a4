# Hand-written: make runs the passes and pytest and meson test report them; no tool puts their times, CPU and counts in one table.
"""Keeps what each step of the test command did, and prints them as one table.
(What no library does: make runs the steps at once, pytest and meson test
run the tests, and this reads both kinds of report into one row per pass,
with its time and CPU, so that the command ends with one line of counts.)

  python tests/passes.py run --name NAME --results DIR [--pytest-report FILE
                             | --junit FILE] [--pattern P]... -- COMMAND...
  python tests/passes.py table DIR [PATTERN...]

`run` runs COMMAND, its output going where this one's goes, and writes what
it did to DIR: its wall time and the CPU time of its processes, its exit
status, and, for a pass, the counts from the report it writes (pytest's, from
tests/conftest.py, or meson test's JUnit file with the C-level tests' cases).
A step without a report (a build, a download) is a row of set-up. It exits
with COMMAND's status.

`table` prints every row written to DIR, set-up first, a row "not run" for
each step named in DIR/planned (one name a line) that wrote none (make runs
no step after one it needs failed), then the line "N passed, N failed, N
skipped", and a line for each PATTERN that no test of any pass matched. It
exits 1 when a test or a step failed or did not run, when no test passed, or
when a PATTERN matched nothing.
"""

import argparse
import fnmatch
import json
import os
import re
import resource
import subprocess
import sys
import time
import xml.etree.ElementTree as ET


def slug(name):
    return re.sub(r"[^A-Za-z0-9.]+", "-", name).strip("-")


def matches(pattern, test_id):
    if any(c in pattern for c in "*?"):
        return fnmatch.fnmatchcase(test_id, pattern)
    return pattern in test_id


def pytest_counts(path):
    with open(path) as f:
        data = json.load(f)
    return {k: data[k] for k in ("passed", "failed", "skipped")}, data["unmatched"]


def junit_counts(path, patterns):
    """Counts of meson test's JUnit file, whose cases are the C-level
    tests' (Suite.Test), and the patterns none of them matches."""
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    ids = []
    for case in ET.parse(path).getroot().iter("testcase"):
        ids.append(f"{case.get('classname')}.{case.get('name')}")
        if case.find("failure") is not None or case.find("error") is not None:
            counts["failed"] += 1
        elif case.find("skipped") is not None:
            counts["skipped"] += 1
        else:
            counts["passed"] += 1
    return counts, [p for p in patterns if not any(matches(p, i) for i in ids)]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(args):
    start, cpu, started = time.monotonic(), cpu_seconds(), time.time()
    for report in (args.pytest_report, args.junit):
        if report and os.path.exists(report):
            os.unlink(report)  # a report left by an earlier run is not this one's
    # make's jobserver is not this command's to use (a build tool run by it
    # would find the descriptors closed and say so).
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    status = subprocess.run(args.command, env=env).returncode
    row = {"name": args.name, "seconds": round(time.monotonic() - start, 1), "started": started, "ended": time.time(),
           "cpu": round(cpu_seconds() - cpu, 1), "status": status, "pass": bool(args.pytest_report or args.junit)}
    if row["pass"]:
        counts, unmatched = {"passed": 0, "failed": 0, "skipped": 0}, list(args.pattern)
        if args.pytest_report and os.path.exists(args.pytest_report):
            counts, unmatched = pytest_counts(args.pytest_report)
        elif args.junit and os.path.exists(args.junit):
            counts, unmatched = junit_counts(args.junit, args.pattern)
        # pytest exits 5 when the patterns leave no test of this pass: not a
        # failure (a pattern that matches in no pass fails the run on its own).
        if status not in (0, 5) and counts["failed"] == 0:
            counts["failed"] = 1
        row.update(counts, unmatched=unmatched)
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, slug(args.name) + ".json"), "w") as f:
        json.dump(row, f)
    return status


def table(args):
    rows = []
    for name in sorted(os.listdir(args.results)):
        if name.endswith(".json"):
            with open(os.path.join(args.results, name)) as f:
                rows.append(json.load(f))
    planned = []
    if os.path.exists(os.path.join(args.results, "planned")):
        with open(os.path.join(args.results, "planned")) as f:
            planned = [line.strip() for line in f if line.strip()]
    done = {r["name"] for r in rows}
    not_run = [name for name in planned if name not in done]
    setup = [r for r in rows if not r["pass"]]
    passes = [r for r in rows if r["pass"]]
    width = max([len(r["name"]) for r in rows] + [len(n) for n in not_run] + [4])
    print(f"\n{'step':<{width}}  {'seconds':>7}  {'CPU s':>7}  {'CPU use':>7}  {'passed':>6}  {'failed':>6}"
          f"  {'skipped':>7}")
    for r in setup + passes:
        use = f"{r['cpu'] / r['seconds']:.2f}" if r["seconds"] else "-"
        counts = (f"{r['passed']:>6}  {r['failed']:>6}  {r['skipped']:>7}" if r["pass"]
                  else f"{'':>6}  {'':>6}  {'':>7}" if r["status"] == 0 else f"{'':>6}  {'FAILED':>6}  {'':>7}")
        print(f"{r['name']:<{width}}  {r['seconds']:>7.0f}  {r['cpu']:>7.0f}  {use:>7}  {counts}")
    for name in not_run:
        print(f"{name:<{width}}  {'-':>7}  {'-':>7}  {'-':>7}  {'':>6}  {'NOT RUN':>6}")
    if rows:
        wall = max(r["ended"] for r in rows) - min(r["started"] for r in rows)
        cpu = sum(r["cpu"] for r in rows)
        print(f"{'all steps':<{width}}  {wall:>7.0f}  {cpu:>7.0f}  {cpu / wall if wall else 0:>7.2f}")
    totals = {k: sum(r[k] for r in passes) for k in ("passed", "failed", "skipped")}
    failed_setup = [r["name"] for r in setup if r["status"] != 0]
    unmatched = [p for p in args.patterns if passes and all(p in r["unmatched"] for r in passes)]
    print()
    for name in failed_setup:
        print(f"set-up step failed: {name} (its output is above)")
    for name in not_run:
        print(f"not run: {name} (a step it needs failed)")
    for pattern in unmatched:
        print(f'no test matches "{pattern}" in any pass')
    print(f"{totals['passed']} passed, {totals['failed']} failed, {totals['skipped']} skipped", flush=True)
    return 1 if totals["failed"] or not totals["passed"] or unmatched or failed_setup or not_run else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="what", required=True)
    r = commands.add_parser("run")
    r.add_argument("--name", required=True)
    r.add_argument("--results", required=True)
    r.add_argument("--pytest-report")
    r.add_argument("--junit")
    r.add_argument("--pattern", action="append", default=[])
    r.add_argument("command", nargs=argparse.REMAINDER)
    t = commands.add_parser("table")
    t.add_argument("results")
    t.add_argument("patterns", nargs="*")
    args = parser.parse_args()
    if args.what == "run":
        if args.command[:1] == ["--"]:
            args.command = args.command[1:]
        return run(args)
    return table(args)


if __name__ == "__main__":
    sys.exit(main())
