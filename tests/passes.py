# Hand-written: make runs the steps and pytest and meson test report them; no tool puts their times, CPU and counts in one table.
"""Runs each step of the test command's plan (tests/plan.py), and prints what
they did as one table. (What no library does: make runs the steps at once,
pytest and meson test run the tests and write JUnit reports, and this reads
the reports into one row per pass, with its time and CPU, so that the
command ends with one line of counts.)

  python tests/passes.py run PLAN.json TARGET
  python tests/passes.py table RUN [PATTERN...]
  python tests/passes.py list RUN

`run` runs the step TARGET of the plan, its output going where this one's
goes, in a folder of its own, RUN/steps/TARGET, that holds its home and its
temporary folder (scripts/setup.sh's in_private_home), and writes what it did
to RUN/results: its wall time and the CPU time of its processes, its exit
status, and, for a pass, the counts from its JUnit report. A step without a
report (a build, a download) is a row of set-up. It exits with the step's
status.

`table` prints every row written to RUN/results, set-up first, a row "not
run" for each step named in RUN/planned (one name a line) that wrote none
(make runs no step after one it needs failed), then the line "N passed, N
failed, N skipped", and a line for each PATTERN that no test of any pass
matched. It exits 1 when a test or a step failed or did not run, when no
test passed, or when a PATTERN matched nothing.

`list` prints the plan in RUN, step by step, with what each needs and runs.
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def slug(name):
    return re.sub(r"[^A-Za-z0-9.]+", "-", name).strip("-")


def matches(pattern, test_id):
    if any(c in pattern for c in "*?"):
        return fnmatch.fnmatchcase(test_id, pattern)
    return pattern in test_id


def test_id(case):
    """The id of a JUnit test case, as the patterns name it: Suite.Test for
    the C-level tests, module.Class.test for pytest's (whose class name
    starts with the package path of the module)."""
    parts = case.get("classname", "").split(".")
    modules = [i for i, part in enumerate(parts) if part.startswith("test_")]
    return ".".join(parts[modules[-1] if modules else 0:] + [case.get("name", "")])


def junit_counts(path, patterns):
    """The counts of a JUnit file and the patterns none of its cases
    matches. A test counts once: failed when any report of it failed (a
    subtest's included), skipped when it was skipped, else passed; an
    expected failure counts as none of these."""
    outcomes = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        test = test_id(case)
        skipped = case.find("skipped")
        if case.find("failure") is not None or case.find("error") is not None:
            outcome = "failed"
        elif skipped is not None and skipped.get("type") == "pytest.xfail":
            continue
        elif skipped is not None:
            outcome = "skipped"
        else:
            outcome = "passed"
        previous = outcomes.get(test)
        if previous is None or ["passed", "skipped", "failed"].index(outcome) > \
                ["passed", "skipped", "failed"].index(previous):
            outcomes[test] = outcome
    counts = {k: sum(1 for o in outcomes.values() if o == k) for k in ("passed", "failed", "skipped")}
    return counts, [p for p in patterns if not any(matches(p, i) for i in outcomes)]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(args):
    with open(args.plan) as f:
        plan = json.load(f)
    step = plan["steps"][args.target]
    folder = os.path.join(plan["run"], "steps", args.target)
    results = os.path.join(plan["run"], "results")
    os.makedirs(folder, exist_ok=True)
    os.makedirs(results, exist_ok=True)
    report = step["report"]
    if report and os.path.exists(report):
        os.unlink(report)  # a report left by an earlier run is not this one's
    start, cpu, started = time.monotonic(), cpu_seconds(), time.time()
    # make's jobserver is not this command's to use (a build tool run by it
    # would find the descriptors closed and say so).
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env.update(step["env"])
    if report:
        # What the tests import (the test modules themselves) leaves no
        # bytecode beside the sources.
        env["PYTHONDONTWRITEBYTECODE"] = "1"
    command = ["bash", os.path.join(ROOT, "scripts", "setup.sh"), "in_private_home", folder, *step["command"]]
    status = subprocess.run(command, env=env).returncode
    row = {"name": step["name"], "seconds": round(time.monotonic() - start, 1), "started": started,
           "ended": time.time(), "cpu": round(cpu_seconds() - cpu, 1), "status": status, "pass": bool(report)}
    if report:
        counts, unmatched = {"passed": 0, "failed": 0, "skipped": 0}, list(plan["patterns"])
        if os.path.exists(report):
            counts, unmatched = junit_counts(report, plan["patterns"])
        # pytest exits 5 when the patterns leave no test of this pass: not a
        # failure (a pattern that matches in no pass fails the run on its own).
        if status not in (0, 5) and counts["failed"] == 0:
            counts["failed"] = 1
        row.update(counts, unmatched=unmatched)
    with open(os.path.join(results, slug(args.target) + ".json"), "w") as f:
        json.dump(row, f)
    # A pass that the patterns leave without a test has not failed: make goes
    # on, and the table says whether any pass matched.
    return 0 if report and status == 5 and plan["patterns"] else status


def table(args):
    rows = []
    results = os.path.join(args.run, "results")
    for name in sorted(os.listdir(results) if os.path.isdir(results) else []):
        if name.endswith(".json"):
            with open(os.path.join(results, name)) as f:
                rows.append(json.load(f))
    rows.sort(key=lambda r: r["name"])
    planned = []
    if os.path.exists(os.path.join(args.run, "planned")):
        with open(os.path.join(args.run, "planned")) as f:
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


def listing(args):
    """The plan in RUN: each step, set-up first, with the steps it needs, and
    for a pass what it runs (its suites and marker expression, or its
    C-level tests)."""
    with open(os.path.join(args.run, "plan.json")) as f:
        steps = json.load(f)["steps"]
    for target, step in sorted(steps.items(), key=lambda item: (bool(item[1]["report"]), item[1]["name"])):
        needs = ", ".join(steps[n]["name"] for n in step["needs"]) or "nothing"
        print(f"{step['name']}  (needs {needs})")
        command = step["command"]
        if "pytest" in command:
            at = command.index("pytest")
            paths = [os.path.relpath(p, ROOT) for p in command[at + 1:] if p.startswith(os.path.join(ROOT, "tests"))]
            print(f"    pytest {' '.join(paths)} -m \"{command[command.index('-m', at + 1) + 1]}\"")
        elif "meson" in command:
            print("    meson test: the C-level tests")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="what", required=True)
    r = commands.add_parser("run")
    r.add_argument("plan")
    r.add_argument("target")
    t = commands.add_parser("table")
    t.add_argument("run")
    t.add_argument("patterns", nargs="*")
    p = commands.add_parser("list")
    p.add_argument("run")
    args = parser.parse_args()
    return {"run": run, "table": table, "list": listing}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
