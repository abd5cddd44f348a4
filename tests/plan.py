"""The test command's plan, as data: every step it can run, each with its
target, its name in the table, the steps it needs, its command and its
environment, and for a pass the report its counts are read from. The steps
a run takes follow from the facts the command found (the versions, the
package index) and what it was asked for (--python, --only, --suite,
--quick, patterns).

  python tests/plan.py --run DIR --host X.Y --versions "X.Y ..." --only KINDS
                       --suites SUITES [--quick] [--explicit] [--no-index]
                       [--tools X.Y=DIR]... [--pattern P]...

writes into the run's folder DIR `plan.json`, the steps the run takes, and
`Makefile`, whose targets are those steps with their
prerequisites; each recipe calls `passes.py run PLAN TARGET` (through the
variables TARNIVOLE_PLAN_PYTHON, TARNIVOLE_PASSES and TARNIVOLE_PLAN of its
environment), which reads the
step from plan.json, so no command is written into the makefile, and no
word of it is quoted for a shell. It also writes `planned`, the names of
the steps the passes need, which the table holds to the rows written.
"""

import argparse
import json
import os
import sys
from dataclasses import asdict, dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KINDS = ("c", "python", "pypy", "debug", "sanitized", "aarch64", "clang")
SUITES = ("behaviour", "packaging", "tools")


@dataclass
class Step:
    target: str
    name: str
    needs: list
    command: list
    env: dict = field(default_factory=dict)
    # A pass: the JUnit file its runner writes, and pytest's markers.
    report: str = ""


def sources():
    """python-versions.txt: (version, x86-64 source, AArch64 source) rows."""
    with open(os.path.join(ROOT, "python-versions.txt")) as f:
        return [tuple(line.split()[:3]) for line in f if line.strip() and not line.startswith("#")]


# What each kind of Python pass leaves out, as pytest markers (see
# [tool.pytest.ini_options] in pyproject.toml): the release pass's tests,
# what runs on the oldest and newest versions only, the allocation sweeps,
# what needs the release build or the release interpreter, what needs the
# build machine, what installs from the package index.
PYTHON_PASSES = {
    # kind: (marker expression, on the oldest and newest versions)
    "python": ("not release and not edges and not sweep", "not release"),
    # PyPy's pass takes what the oldest and newest CPython take besides (the
    # sdist through pip and uv, which its tests say cannot be had there), but
    # the sweeps, which rest on CPython's allocator hooks.
    "pypy": ("not release and not sweep",) * 2,
    "release": ("release", "release"),
    "debug": ("not release and not edges and not sweep and not release_interpreter",) * 2,
    # These passes are given no venv of tools.
    "sanitized": ("not release and not edges and not release_build and not index",) * 2,
    "clang": ("not release and not edges and not sweep and not index",) * 2,
    "aarch64": ("not release and not edges and not sweep and not build_machine and not index",) * 2,
}


def selection(kind, edge, facts):
    """The marker expression of a pass of `kind`; `edge` on the oldest and
    newest versions of a run that is not the quick check."""
    expression = PYTHON_PASSES[kind][1 if edge else 0]
    if not facts["index"]:
        expression += " and not index"
    return expression


class Plan:
    def __init__(self, facts):
        self.facts = facts
        self.run = facts["run"]
        self.steps = {}
        self.passes = []
        rows = sources()
        self.sid = [v for v, x86_64, _ in rows if x86_64 == "sid"]
        self.aarch64 = [v for v, _, aarch64 in rows if aarch64 != "-"]
        self.versions = facts["versions"]
        self.edges = sorted({self.versions[0], self.versions[-1]}, key=self.versions.index) if self.versions else []

    def wants(self, kind):
        return kind in self.facts["only"]

    def setup(self, *args):
        """The command of a set-up step: a routine of scripts/setup.sh."""
        return ["bash", os.path.join(ROOT, "scripts", "setup.sh"), "quietly", *args]

    def runner(self, version):
        """What runs a program of version's build: in the sid root for its
        versions, else nothing."""
        if version in self.sid:
            return ["bash", os.path.join(ROOT, "scripts", "setup.sh"), "in_sid"]
        return []

    def add(self, step, is_pass=False):
        if step.target not in self.steps:
            self.steps[step.target] = step
            if is_pass:
                self.passes.append(step.target)
        return step.target

    # Set-up steps, each made once however many steps need it.
    def sid_root(self, version):
        if version not in self.sid:
            return []
        return [self.add(Step("sid-root", "set-up: Debian sid root", [], self.setup("ensure_sid_root")))]

    def host_build_tools(self):
        return [self.add(Step("host-build-tools", "set-up: meson-python for the host's builds", [],
                              self.setup("host_build_tools")))]

    def builds(self, version):
        """What a build of version needs: the sid root, or on the host sid's
        meson-python."""
        return self.sid_root(version) if version in self.sid else self.host_build_tools()

    def pytest(self, version):
        return [self.add(Step(f"pytest-{version}", f"set-up: pytest {version}", self.sid_root(version),
                              self.setup("pytest_for", version)))]

    def tools(self, version):
        if not self.facts["index"]:
            return []
        return [self.add(Step(f"tools-{version}", f"set-up: tools {version}", self.sid_root(version),
                              self.setup("versioned", "tools_venv", version)))]

    def tools_env(self, version):
        return {"TARNIVOLE_TOOLS": self.facts["tools"][version]} if self.facts["index"] else {}

    def module(self, version):
        """The venv of the module built for version: what the Python passes
        of the release interpreter run in."""
        return [self.add(Step(f"module-{version}", f"set-up: module {version}", self.builds(version),
                              self.setup("versioned", "test_venv", version, self.venv("venv", version))))]

    def venv(self, name, version):
        return os.path.join(self.run, f"{name}-{version}")

    def c_build(self, target, name, version, folder, *options):
        return [self.add(Step(target, name, self.builds(version),
                              self.setup("versioned", "unit_build", version, folder, *options)))]

    # Passes.
    def python_pass(self, target, name, kind, version, python, needs, env=(), suites=None, runner=None):
        """A pass of the Python tests in `suites` (default: those asked for,
        but in a pass of another build or interpreter than CPython's release
        ones, the tools' tests, which check the project's own scripts and
        nothing of the pass's module) with interpreter `python` of `version`,
        run through `runner` (default: the version's)."""
        report = os.path.join(self.run, "reports", f"{target}.xml")
        if suites is None:
            suites = [s for s in self.facts["suites"] if kind in ("python", "release") or s != "tools"]
        if not suites:
            return
        paths = [os.path.join(ROOT, "tests", s) for s in suites]
        edge = version in self.edges and not self.facts["quick"]
        command = [*(self.runner(version) if runner is None else runner), python, "-m", "pytest", *paths,
                   "-m", selection(kind, edge, self.facts), f"--junitxml={report}",
                   *[f"--pattern={p}" for p in self.facts["patterns"]]]
        self.add(Step(target, name, needs, command, dict(env), report), is_pass=True)

    def c_pass(self, target, name, version, folder, needs, env=()):
        command = [*self.runner(version), "meson", "test", "-C", folder, "--no-rebuild", "--print-errorlogs"]
        patterns = self.facts["patterns"]
        if patterns:
            globs = [p if any(c in p for c in "*?") else f"*{p}*" for p in patterns]
            command.append("--test-args=--gtest_filter=" + ":".join(globs))
        self.add(Step(target, name, needs, command, dict(env),
                      os.path.join(folder, "meson-logs", "testlog.junit.xml")), is_pass=True)

    def build(self):
        facts, run = self.facts, self.run
        host = facts["host"]
        sanitize = os.path.join(run, "sanitize.ini")
        clang = os.path.join(run, "clang.ini")
        sanitizers = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
                      "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}
        for v in self.versions:
            edge = v in self.edges
            if self.wants("c") and edge:
                folder = os.path.join(run, f"unit-{v}")
                needs = self.c_build(f"c-build-{v}", f"set-up: C-level tests {v}", v, folder)
                self.c_pass(f"c-{v}", f"c {v}", v, folder, needs)
            if self.wants("python"):
                self.python_pass(f"python-{v}", f"python {v}", "python", v, self.python(v, "venv"),
                                 self.module(v) + self.pytest(v) + self.tools(v),
                                 dict(self.tools_env(v), TARNIVOLE_WHEELS=os.path.join(run, "wheels", f"venv-{v}")))
                # The release (every wheel, AArch64's too) and the other
                # commands are checked once, in a run of every version and
                # kind: a pass of their own with the newest host version,
                # beside the others, once the sid root and the AArch64
                # interpreters are there.
                release_suites = [s for s in ("packaging", "tools") if s in facts["suites"]]
                if v == host and not facts["explicit"] and self.wants("aarch64") and release_suites:
                    needs = self.module(v) + self.pytest(v) + self.tools(v) + self.sid_root(self.sid[-1])
                    needs += [f"aarch64-{a}" for a in self.aarch64]
                    self.python_pass(f"release-{v}", f"release {v}", "release", v, self.python(v, "venv"), needs,
                                     self.tools_env(v), suites=release_suites)
            if self.wants("debug") and v in self.sid:
                needs = [self.add(Step(f"debug-module-{v}", f"set-up: debug interpreter {v}",
                                       self.module(v) + self.pytest(v),
                                       self.setup("versioned", "debug_venv", v, self.venv("debug-venv", v),
                                                  self.venv("venv", v))))]
                self.python_pass(f"debug-{v}", f"python {v}-dbg", "debug", v, self.python(v, "debug-venv"),
                                 needs + self.tools(v), self.tools_env(v))
            if self.wants("sanitized") and edge:
                folder = os.path.join(run, f"asan-{v}")
                needs = self.c_build(f"asan-c-build-{v}", f"set-up: sanitized C-level tests {v}", v, folder,
                                     "--native-file", sanitize)
                self.c_pass(f"asan-c-{v}", f"sanitized c {v}", v, folder, needs, sanitizers)
                needs = [self.add(Step(f"asan-module-{v}", f"set-up: sanitized module {v}", self.builds(v),
                                       self.setup("versioned", "test_venv", v, self.venv("asan-venv", v),
                                                  f"--config-settings=setup-args=--native-file={sanitize}")))]
                self.python_pass(f"asan-{v}", f"sanitized python {v}", "sanitized", v,
                                 self.python(v, "asan-venv"), needs + self.pytest(v), sanitizers,
                                 runner=["bash", os.path.join(ROOT, "scripts", "setup.sh"), "with_sanitizers", v])
            if self.wants("clang") and v == host:
                # The module and the C-level tests as Clang builds them,
                # warnings as errors, with the behaviour tests against it.
                folder = os.path.join(run, f"clang-unit-{v}")
                needs = [self.add(Step(f"clang-build-{v}", f"set-up: Clang builds {v}", self.builds(v),
                                       self.setup("clang_builds", v, clang, folder, self.venv("clang-venv", v))))]
                self.c_pass(f"clang-c-{v}", f"clang c {v}", v, folder, needs)
                self.python_pass(f"clang-{v}", f"clang python {v}", "clang", v, self.python(v, "clang-venv"),
                                 needs + self.pytest(v), suites=["behaviour"])
        # PyPy (in the sid root): its module, tools and pytest, and one pass
        # of the behaviour and packaging tests.
        for v in facts["pypy"] if self.wants("pypy") else []:
            self.python_pass(f"pypy-{v}", f"python {v}", "pypy", v, self.python(v, "venv"),
                             self.module(v) + self.pytest(v) + self.tools(v),
                             dict(self.tools_env(v), TARNIVOLE_WHEELS=os.path.join(run, "wheels", f"venv-{v}")))
        if self.wants("aarch64"):
            for v in self.aarch64:
                if facts["explicit"] and v not in self.versions:
                    continue
                venv = os.path.join(run, "aarch64", f"venv-{v}")
                needs = [self.add(Step(f"aarch64-{v}", f"set-up: AArch64 {v}",
                                       self.sid_root(v) + self.host_build_tools(),
                                       self.setup("aarch64_setup", v, venv)))]
                # Emulated on the host, whatever the version.
                self.python_pass(f"aarch64-python-{v}", f"aarch64 python {v}", "aarch64", v,
                                 os.path.join(venv, "bin", "python"), needs + self.pytest(v),
                                 {"TARNIVOLE_EMULATED": "1", "TARNIVOLE_HOSTILE_CASES": "100"}, runner=[])
        return self

    def python(self, version, name):
        return os.path.join(self.venv(name, version), "bin", "python")

    def order(self):
        """The passes, the longest chains first (the release's and the
        emulated passes), so that no long pass is left running alone at the
        end."""
        first = [t for t in self.passes if t.startswith("release-")]
        first += [t for t in self.passes if t.startswith("aarch64-")]
        return first + [t for t in self.passes if t not in first]

    def needed(self):
        """Every step the passes need, each once, in a stable order."""
        seen, pending = [], list(reversed(self.order()))
        while pending:
            target = pending.pop()
            if target not in seen:
                seen.append(target)
                pending.extend(reversed(self.steps[target].needs))
        return seen

    def makefile(self):
        lines = [".DEFAULT_GOAL := all", f"all: {' '.join(self.order())}"]
        for target in self.needed():
            lines += [f"{target}: {' '.join(self.steps[target].needs)}",
                      '\t@"$$TARNIVOLE_PLAN_PYTHON" "$$TARNIVOLE_PASSES" run "$$TARNIVOLE_PLAN" ' + target]
        lines.append(f".PHONY: all {' '.join(self.needed())}")
        return "\n".join(lines) + "\n"


def write(facts):
    plan = Plan(facts).build()
    run = facts["run"]
    with open(os.path.join(run, "sanitize.ini"), "w") as f:
        f.write("[built-in options]\nb_sanitize = 'address,undefined'\nb_lundef = false\noptimization = '1'\n"
                "cpp_args = ['-fno-sanitize-recover=undefined', '-fno-omit-frame-pointer']\n")
    with open(os.path.join(run, "clang.ini"), "w") as f:
        f.write("[binaries]\ncpp = 'clang++'\n[built-in options]\nwerror = true\n")
    steps = {t: asdict(plan.steps[t]) for t in plan.needed()}
    with open(os.path.join(run, "plan.json"), "w") as f:
        json.dump({"run": run, "patterns": facts["patterns"], "steps": steps}, f, indent=1)
    with open(os.path.join(run, "Makefile"), "w") as f:
        f.write(plan.makefile())
    with open(os.path.join(run, "planned"), "w") as f:
        f.write("".join(plan.steps[t].name + "\n" for t in plan.needed()))


def facts(argv):
    """The facts and the choices the test command passes, as plan() reads them."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--run", required=True, help="the run's folder")
    parser.add_argument("--host", required=True, help="the newest version found on the host")
    parser.add_argument("--versions", required=True, help="the CPython versions to test, oldest first")
    parser.add_argument("--pypy", default="", help="the PyPy versions to test (pypyX.Y)")
    parser.add_argument("--only", default=",".join(KINDS), help="the kinds of pass, comma-separated")
    parser.add_argument("--suites", default=",".join(SUITES), help="the folders of tests/, comma-separated")
    parser.add_argument("--quick", action="store_true", help="the check of a change: no sweeps")
    parser.add_argument("--explicit", action="store_true", help="the versions were asked for")
    parser.add_argument("--no-index", dest="index", action="store_false", help="the package index cannot be reached")
    parser.add_argument("--tools", action="append", default=[], metavar="X.Y=DIR",
                        help="the bin folder of version X.Y's venv of tools")
    parser.add_argument("--pattern", dest="patterns", action="append", default=[])
    args = parser.parse_args(argv)
    return {"run": args.run, "host": args.host, "versions": args.versions.split(), "pypy": args.pypy.split(),
            "only": args.only.split(","),
            "suites": args.suites.split(","), "quick": args.quick, "explicit": args.explicit, "index": args.index,
            "tools": dict(t.split("=", 1) for t in args.tools), "patterns": args.patterns}


if __name__ == "__main__":
    write(facts(sys.argv[1:]))
