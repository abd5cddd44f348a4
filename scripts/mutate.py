# Hand-written: universalmutator writes the mutants and runs a command on each; it picks no seeded sample across files, tells no unchanged object code or failed build from a survivor, and names no survivor's line.
"""The mutation run, around universalmutator (through scripts/mutate.sh,
which sets up the tool, the build tools and the venv).

The tool's `mutate` writes every mutant of each source (tarnivole/ray.cpp,
runtime/*) into WORK/mutants; the seed orders them. The tool's
`analyze_mutants` puts each mutant in turn, in that order, into the scratch
copy of the checkout (WORK/src), runs `mutate.py judge` on it and ends that
after a timeout, until COUNT of them compiled. The judge rebuilds
(WORK/build) and gives the verdict:

  not compiling  the module or the C-level test binary does not build;
  equivalent     both are byte-identical to the unmutated build's (no test runs);
  killed         the C-level tests, then the behaviour tests against the
                 mutant's shared object (each stopping at its first
                 failure), fail or run out of time;
  survived       they pass.

The unmutated build passes the same tests first; their time sets the
timeout. WORK/results.json holds every verdict; the summary names each
survivor by file, line and change.
"""

import argparse
import difflib
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

SOURCES = (("tarnivole", ("ray.cpp",)), ("runtime", (".cpp", ".h")))
VERDICTS = ("killed", "equivalent", "not compiling", "survived")


def source_files(root):
    """The module's own sources, relative to root, in a fixed order."""
    return [f"{folder}/{name}" for folder, endings in SOURCES
            for name in sorted(os.listdir(os.path.join(root, folder))) if name.endswith(endings)]


def generate(tool, src, files, mutants):
    """The tool's mutants of each file: (file, mutant) in the files' order,
    then the tool's numbering."""
    found = []
    for name in files:
        folder = os.path.join(mutants, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with open(folder + ".log", "w") as log:
            subprocess.run([os.path.join(tool, "mutate"), os.path.join(src, name), "--noCheck", "--mutantDir", folder],
                           stdout=log, stderr=subprocess.STDOUT, cwd=folder, check=True)
        found += [(name, m) for m in sorted(os.listdir(folder), key=lambda m: int(m.split(".")[-2]))]
    return found


def order(candidates, seed):
    """The candidates in the order the seed gives them."""
    return random.Random(seed).sample(candidates, len(candidates))


def change(original, mutated):
    """(line, removed lines, added lines) where `mutated` first differs from
    `original`, the line counted in `original`."""
    a, b = original.splitlines(), mutated.splitlines()
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes():
        if tag != "equal":
            return i1 + 1, [s.strip() for s in a[i1:i2]], [s.strip() for s in b[j1:j2]]
    return None


def describe(state, name, mutant):
    with open(os.path.join(state["src"], name)) as f, open(os.path.join(state["mutants"], name, mutant)) as g:
        return change(f.read(), g.read())


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def first_failure(junit):
    """The first failing test a JUnit file names, or ""."""
    try:
        cases = ET.parse(junit).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        return ""
    failed = (c for c in cases if c.find("failure") is not None or c.find("error") is not None)
    return next((".".join(filter(None, [c.get("classname"), c.get("name")])) for c in failed), "")


def run_tests(state, log):
    """Runs the state's tests in order up to the first that fails: (its
    name, the failing test or how it ended), or None."""
    for name, command, junit, env in state["tests"]:
        if junit and os.path.exists(junit):
            os.remove(junit)
        with open(log, "a") as out:
            done = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, cwd=state["cwd"],
                                  env=dict(os.environ, **env))
        if done.returncode != 0:
            how = f"signal {-done.returncode}" if done.returncode < 0 else f"exit {done.returncode}"
            return name, (junit and first_failure(junit)) or how
    return None


def install(state):
    # A new file renamed over the old: a process still mapping it keeps its own.
    for source, target in state["install"]:
        shutil.copyfile(source, target + ".new")
        os.replace(target + ".new", target)


def judge(state, log):
    """The verdict on the source as it stands in the scratch copy."""
    for command in state["build"]:
        built = subprocess.run(command, capture_output=True, text=True, errors="replace")
        with open(log, "a") as out:
            out.write(built.stdout + built.stderr)
        if built.returncode != 0:
            text = re.sub(r"\x1b\[[0-9;]*m", "", built.stdout + built.stderr)  # the compiler's colours
            return {"verdict": "not compiling", "detail": next(iter(re.findall(r"error: .*", text)), "")[:300]}
    if all(sha256(path) == digest for path, digest in state["outputs"].items()):
        return {"verdict": "equivalent"}
    install(state)
    failed = run_tests(state, log)
    return {"verdict": "killed", "by": failed[0], "detail": failed[1]} if failed else {"verdict": "survived"}


def judge_command(state_path):
    """`mutate.py judge STATE` as analyze_mutants runs it, on the mutant its
    CURRENT_MUTANT_SOURCE names: the verdict into the state's folder, one
    line of output, and exit status 1 when killed, as the tool counts it."""
    with open(state_path) as f:
        state = json.load(f)
    mutant = os.path.relpath(os.environ["CURRENT_MUTANT_SOURCE"], state["mutants"])
    key = os.path.join(state["verdicts"], mutant.replace("/", "_"))
    started = time.monotonic()
    verdict = dict(judge(state, key + ".log"), seconds=round(time.monotonic() - started, 1))
    with open(key + ".part", "w") as f:
        json.dump(verdict, f)
    os.replace(key + ".part", key + ".json")
    what = f" by {verdict['by']} ({verdict['detail']})" if "by" in verdict else ""
    print(f"VERDICT {mutant}: {verdict['verdict']}{what} ({verdict['seconds']:.0f} s)", flush=True)
    return int(verdict["verdict"] == "killed")


def analyze(tool, state_path, state, picked, timeout, done=0):
    """The tool's analysis of the picked mutants, a source at a time, each
    verdict printed as it comes (numbered after `done`): {(file, mutant):
    verdict}. A mutant the tool had to end has no verdict of the judge's: it
    ran out of time, which kills it."""
    by_file = {}
    for name, mutant in picked:
        by_file.setdefault(name, []).append(mutant)
    command = shlex.join([sys.executable, os.path.abspath(__file__), "judge", state_path])
    verdicts = {}
    for name, mutants in by_file.items():
        runs = os.path.join(state["verdicts"], f"{name.replace('/', '_')}.analysis-{done}")
        os.makedirs(runs)
        with open(os.path.join(runs, "picked"), "w") as f:
            f.write("\n".join(mutants) + "\n")
        # --verbose lets the judge's line through.
        with open(os.path.join(runs, "log"), "w") as log, subprocess.Popen(
                [os.path.join(tool, "analyze_mutants"), os.path.join(state["src"], name), command, "--mutantDir",
                 os.path.join(state["mutants"], name), "--fromFile", "picked", "--noShuffle", "--timeout",
                 str(timeout), "--verbose"],
                cwd=runs, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace") as proc:
            for line in proc.stdout:
                log.write(line)
                if line.startswith(("VERDICT ", "HAD TO TERMINATE")):
                    done += 1
                    what = line.split(" ", 1)[1].strip() if line.startswith("VERDICT") else f"{name}: out of time"
                    print(f"[{done}] {what}", flush=True)
        with open(os.path.join(runs, "killed.txt")) as f:
            killed = f.read().split()
        for mutant in mutants:
            path = os.path.join(state["verdicts"], f"{name}_{mutant}".replace("/", "_") + ".json")
            if os.path.exists(path):
                with open(path) as f:
                    verdicts[name, mutant] = json.load(f)
            elif mutant in killed:
                verdicts[name, mutant] = {"verdict": "killed", "by": "timeout", "detail": f"after {timeout} s"}
            else:
                sys.exit(f"no verdict on {name} {mutant} (analyze_mutants exited {proc.returncode}): see {runs}/log")
    return verdicts


def report(state, picked, verdicts):
    """Each picked mutant's result, with where it changed its source; and
    the summary: the counts, and each survivor."""
    results = []
    for name, mutant in picked:
        line, removed, added = describe(state, name, mutant)
        results.append(dict(verdicts[name, mutant], file=name, mutant=mutant, line=line, removed=removed, added=added))
    counts = {v: sum(r["verdict"] == v for r in results) for v in VERDICTS}
    lines = [f"{len(results) - counts['not compiling']} mutants that compile: {counts['killed']} killed, "
             f"{counts['equivalent']} equivalent by object code, {counts['survived']} survived; "
             f"{counts['not compiling']} more did not compile"]
    for r in sorted((r for r in results if r["verdict"] == "survived"), key=lambda r: (r["file"], r["line"])):
        lines.append(f"survived: {r['file']}:{r['line']} ({r['mutant']})")
        lines += [f"    - {s}" for s in r["removed"]] + [f"    + {s}" for s in r["added"]]
    return results, lines


def run(tool, state, ordered, count):
    """Builds and tests the unmutated source, then judges the mutants in
    their order until `count` of them compiled, each that did not compile
    replaced by the next; (results, summary lines). What the state installs
    is put back."""
    shutil.rmtree(state["verdicts"], ignore_errors=True)
    os.makedirs(state["verdicts"])
    for command in state["build"]:
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    state["outputs"] = {path: sha256(path) for path in state["outputs"]}
    state_path = os.path.join(state["verdicts"], "state.json")
    with open(state_path, "w") as f:
        json.dump(state, f, indent=1)
    backups = [(target, os.path.join(state["verdicts"], f"installed-{i}")) for i, (_, target) in
               enumerate(state["install"])]
    for target, backup in backups:
        shutil.copyfile(target, backup)
    try:
        install(state)
        started = time.monotonic()
        failed = run_tests(state, os.path.join(state["verdicts"], "unmutated.log"))
        if failed:
            sys.exit(f"the unmutated build fails {failed[0]} ({failed[1]}): see {state['verdicts']}/unmutated.log")
        # A rebuild, and four times the tests' time.
        timeout = state.get("timeout") or round(120 + 4 * (time.monotonic() - started))
        print(f"the unmutated build passes the tests; {timeout} s per mutant at most", flush=True)
        verdicts, taken = {}, 0
        while taken < len(ordered):
            compiled = sum(v["verdict"] != "not compiling" for v in verdicts.values())
            if compiled >= count:
                break
            batch = ordered[taken:taken + count - compiled]
            verdicts.update(analyze(tool, state_path, state, batch, timeout, done=taken))
            taken += len(batch)
    finally:
        for target, backup in backups:
            os.replace(backup, target)
    return report(state, ordered[:taken], verdicts)


def sync(root, src):
    """Copies the tracked files into the scratch copy where they differ."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source, target = os.path.join(root, name), os.path.join(src, name)
        if os.path.isfile(source) and not (os.path.isfile(target) and sha256(source) == sha256(target)):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)


def project_state(args, work):
    """This project's scratch copy, builds, their outputs and tests."""
    src, build, verdicts = os.path.join(work, "src"), os.path.join(work, "build"), os.path.join(work, "verdicts")
    native = os.path.join(work, "native.ini")
    if not os.path.exists(native) or open(native).read() != f"[binaries]\npython = '{args.interpreter}'\n":
        with open(native, "w") as f:
            f.write(f"[binaries]\npython = '{args.interpreter}'\n")
        shutil.rmtree(build, ignore_errors=True)  # configured for another interpreter
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        subprocess.run(["meson", "setup", build, src, "--native-file", native, "-Dtests=true"],
                       stdout=subprocess.DEVNULL, check=True)
    venv_python = os.path.join(os.path.abspath(args.venv), "bin", "python")
    spec = "import importlib.util as u, sysconfig as s; print(u.find_spec('tarnivole.ray').origin, s.get_config_var('EXT_SUFFIX'))"
    installed, suffix = subprocess.run([venv_python, "-c", spec], capture_output=True, text=True,
                                       check=True).stdout.split()
    module, unit = os.path.join("tarnivole", "ray" + suffix), os.path.join(build, "tests", "behaviour", "c", "unit_tests")
    ninja = ["ninja", "-C", build] + (["-j", str(args.jobs)] if args.jobs else [])
    behaviour_env = {"PYTHONDONTWRITEBYTECODE": "1", "TARNIVOLE_HOSTILE_CASES": "100"}
    if not args.sweep:
        behaviour_env["TARNIVOLE_SWEEP"] = "0"
    return {
        "src": src, "mutants": os.path.join(work, "mutants"), "verdicts": verdicts, "cwd": build,
        # The module first: most mutants that do not compile stop there.
        "build": [ninja + [module], ninja],
        "outputs": [os.path.join(build, module), unit],
        "install": [[os.path.join(build, module), installed]],
        "tests": [["unit", [unit, "--gtest_brief=1", "--gtest_fail_fast", f"--gtest_output=xml:{verdicts}/unit.xml"],
                   f"{verdicts}/unit.xml", {}],
                  ["behaviour", [venv_python, "-m", "pytest", os.path.join(src, "tests", "behaviour"), "-x", "-q",
                                 "-p", "no:cacheprovider", f"--junitxml={verdicts}/behaviour.xml"],
                   f"{verdicts}/behaviour.xml", behaviour_env]],
    }


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["judge"]:
        return judge_command(argv[1])
    parser = argparse.ArgumentParser(description="The mutation run (see the module docstring and scripts/mutate.sh).")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--work", help="scratch folder (default: ROOT/builddir/mutate)")
    parser.add_argument("--tool", required=True, help="the bin folder of universalmutator's commands")
    parser.add_argument("--interpreter", help="the CPython the build is configured with")
    parser.add_argument("--venv", help="the venv holding the module, whose shared object each mutant's replaces")
    parser.add_argument("--count", type=int, default=100, help="mutants that compile to judge")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--file", action="append", metavar="PATH", help="only this source's mutants (repeatable)")
    parser.add_argument("--list", action="store_true", help="print every candidate and stop")
    parser.add_argument("--no-sweep", dest="sweep", action="store_false", help="no allocation sweeps")
    parser.add_argument("--jobs", type=int, help="ninja's -j")
    args = parser.parse_args(argv)
    work = os.path.abspath(args.work or os.path.join(args.root, "builddir", "mutate"))
    sources = source_files(args.root)
    unknown = sorted(set(args.file or ()) - set(sources))
    if unknown:
        parser.error(f"not a source of the module: {', '.join(unknown)} (sources: {', '.join(sources)})")
    files = [f for f in sources if not args.file or f in args.file]
    sync(args.root, os.path.join(work, "src"))
    listing = {"src": os.path.join(work, "src"), "mutants": os.path.join(work, "mutants")}
    candidates = generate(args.tool, listing["src"], files, listing["mutants"])
    if args.list:
        for name, mutant in candidates:
            line, removed, added = describe(listing, name, mutant)
            print(f"{name}:{line} ({mutant}): {' / '.join(removed) or '(nothing)'} -> {' / '.join(added) or '(nothing)'}")
        print(f"{len(candidates)} candidates")
        return 0
    if not args.interpreter or not args.venv:
        parser.error("--interpreter and --venv are needed to run mutants")
    seed = random.SystemRandom().randrange(1 << 31) if args.seed is None else args.seed
    print(f"seed {seed} (--seed {seed} takes the same ones again): {args.count} of {len(candidates)} mutants",
          flush=True)
    try:
        results, lines = run(args.tool, project_state(args, work), order(candidates, seed), args.count)
    finally:
        sync(args.root, os.path.join(work, "src"))
    path = os.path.join(work, "results.json")
    with open(path, "w") as f:
        json.dump({"seed": seed, "count": args.count, "files": files, "interpreter": args.interpreter,
                   "candidates": len(candidates), "mutants": results}, f, indent=1)
    print("\n" + "\n".join(lines) + f"\n\nresults: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
