"""Runs the passes of a test plan and ends with one summary line.

The plan (written by scripts/test.sh) has one pass per line, tab-separated:

    NAME  RUNNER  PATH  [KEY=VALUE ...]

RUNNER is "unit" (PATH is a GoogleTest binary) or "e2e" (PATH is the python
of a venv holding the module; it runs the suite with pytest where the venv
has it, else with tests/e2e/run.py, the same tests, selection and report
without the package index). The KEY=VALUE pairs
are added to the pass's environment. Each pass streams its output as it
goes and ends with a line "NAME: N passed, N failed, N skipped (T s)"; the
run ends with the only line of the form "N passed, N failed, N skipped".

Usage: python tests/run_all.py PLAN [PATTERN...]

PATTERNs select tests in every pass: a PATTERN with a wildcard (* ? [) is a
glob over the whole test id, any other is a plain substring of it. A PATTERN
that matches no test in any pass is reported on its own line and fails the run.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def read_plan(path):
    passes = []
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            name, runner, target, *rest = line.rstrip("\n").split("\t")
            env = dict(item.split("=", 1) for item in " ".join(rest).split())
            passes.append({"name": name, "runner": runner, "target": target, "env": env})
    return passes


def gtest_pattern(pattern):
    return pattern if any(c in pattern for c in "*?") else f"*{pattern}*"


def unit_matches(binary, pattern, env):
    out = subprocess.run([binary, "--gtest_list_tests", f"--gtest_filter={gtest_pattern(pattern)}"],
                         env=env, capture_output=True, text=True).stdout
    return any(line.startswith("  ") for line in out.splitlines())


def run_unit(p, patterns, env, report):
    """Returns (passed, failed, skipped, unmatched patterns)."""
    unmatched = [pat for pat in patterns if not unit_matches(p["target"], pat, env)]
    command = [p["target"], f"--gtest_output=json:{report}", "--gtest_brief=1"]
    selected = [pat for pat in patterns if pat not in unmatched]
    if patterns and not selected:
        return 0, 0, 0, unmatched
    if selected:
        command.append("--gtest_filter=" + ":".join(gtest_pattern(pat) for pat in selected))
    proc = subprocess.run(command, env=env)
    if not os.path.exists(report):
        print(f"  {p['target']} exited {proc.returncode} without a report", flush=True)
        return 0, 1, 0, unmatched
    with open(report) as f:
        data = json.load(f)
    failed = data.get("failures", 0) + data.get("errors", 0)
    skipped = 0
    for suite in data.get("testsuites", []):
        for t in suite.get("testsuite", []):
            if t.get("result") == "SKIPPED":
                skipped += 1
                message = " ".join(s.get("message", "") for s in t.get("skipped", [])) or "skipped"
                print(f"  skip    {suite['name']}.{t['name']}: {message.strip()}", flush=True)
    passed = data.get("tests", 0) - failed - data.get("disabled", 0) - skipped
    if proc.returncode != 0 and failed == 0:
        failed = 1
    return passed, failed, skipped, unmatched


def has_pytest(python, env):
    return subprocess.run([python, "-c", "import pytest"], env=env, capture_output=True).returncode == 0


def run_e2e(p, patterns, env, report):
    suite = os.path.join(HERE, "e2e")
    # pytest exits 5 when the patterns select no test of this pass: not a
    # failure (a pattern that matches in no pass fails the run on its own).
    clean_exits = {0}
    if has_pytest(p["target"], env):
        print(f"{p['name']}: pytest", flush=True)
        command = [p["target"], "-m", "pytest", suite, "-p", "no:cacheprovider", "-v", "-s", "-rs",
                   "--report", report, *[f"--pattern={pattern}" for pattern in patterns]]
        clean_exits.add(5)
    else:
        command = [p["target"], os.path.join(suite, "run.py"), "--report", report, "--label", p["name"], *patterns]
    proc = subprocess.run(command, env=env)
    if not os.path.exists(report):
        print(f"  {p['target']} exited {proc.returncode} without a report", flush=True)
        return 0, 1, 0, []
    with open(report) as f:
        data = json.load(f)
    failed = data["failed"] or (1 if proc.returncode not in clean_exits else 0)
    return data["passed"], failed, data["skipped"], data["unmatched"]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    plan, patterns = sys.argv[1], sys.argv[2:]
    totals = [0, 0, 0]
    unmatched_everywhere = None
    for p in read_plan(plan):
        env = dict(os.environ, **p["env"])
        print(f"\n== {p['name']}", flush=True)
        start = time.monotonic()
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "report.json")
            run = run_unit if p["runner"] == "unit" else run_e2e
            passed, failed, skipped, unmatched = run(p, patterns, env, report)
        unmatched_everywhere = (set(unmatched) if unmatched_everywhere is None
                                else unmatched_everywhere & set(unmatched))
        totals = [totals[0] + passed, totals[1] + failed, totals[2] + skipped]
        print(f"{p['name']}: {passed} passed, {failed} failed, {skipped} skipped "
              f"({time.monotonic() - start:.0f} s)", flush=True)
    print()
    for pattern in patterns:
        if unmatched_everywhere and pattern in unmatched_everywhere:
            print(f'no test matches "{pattern}" in any pass', flush=True)
    passed, failed, skipped = totals
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return 1 if failed or not passed or unmatched_everywhere else 0


if __name__ == "__main__":
    sys.exit(main())
