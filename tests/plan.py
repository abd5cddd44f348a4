"""The test command's plan, as data: every step it can run, each with its
target, its name in the table, the steps it needs, its command and its
environment, and for a pass the report its counts are read from. The steps
a run takes follow from the facts the command found (the versions, the
package index) and what it was asked for (--python, --only, --suite,
--quick, patterns).

  python tests/plan.py --run DIR --host X.Y --versions "X.Y ..." [--pypy "pypyX.Y ..."]
                       [--only KINDS] [--suites SUITES] [--quick] [--explicit]
                       [--no-index] [--tools VERSION=DIR]... [--pattern P]...

writes into the run's folder DIR `plan.json`, the steps the run takes, and
`Makefile`, whose targets are those steps with their prerequisites. Each
recipe calls `passes.py run PLAN TARGET` (through the variables
TARNIVOLE_PLAN_PYTHON, TARNIVOLE_PASSES and TARNIVOLE_PLAN of its
environment), which reads the step from plan.json: no command is written
into the makefile, and no word of it is quoted for a shell. It also writes
`planned`, the names of the steps the passes need, which the table holds to
the rows written.
"""

import argparse
import json
import os
import sys
from dataclasses import asdict, dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from architectures import ARCHITECTURES  # noqa: E402
from distribution import supported_versions  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The kinds of pass (--only): an emulated architecture's passes are a kind
# named after it (architectures.txt's first column).
KINDS = ("c", "python", "pypy", "debug", "sanitized", *ARCHITECTURES, "clang", "abi3")
SUITES = ("behaviour", "packaging", "tools")


@dataclass
class Step:
    target: str
    name: str
    needs: list
    command: list
    env: dict = field(default_factory=dict)
    # A pass's: the JUnit file its runner writes.
    report: str = ""


SETUP_SH = os.path.join(ROOT, "scripts", "setup.sh")

# What each kind of Python pass leaves out, as pytest markers (see
# [tool.pytest.ini_options] in pyproject.toml): the release pass's tests,
# what runs on the oldest and newest versions only, the allocation sweeps,
# what needs the release build or the release interpreter, what installs
# from the package index.
SELECTIONS = {
    # kind: (marker expression, on the oldest and newest versions)
    "python": ("not release and not edges and not sweep", "not release"),
    # PyPy's pass takes what the oldest and newest CPython take besides (the
    # sdist through pip and uv, which its tests say cannot be had there), but
    # the sweeps, which rest on CPython's allocator hooks.
    "pypy": ("not release and not sweep",) * 2,
    "release": ("release",) * 2,
    "debug": ("not release and not edges and not sweep and not release_interpreter",) * 2,
    # These passes are given no venv of tools.
    "sanitized": ("not release and not edges and not release_build and not index",) * 2,
    "clang": ("not release and not edges and not sweep and not index",) * 2,
    # What runs on the build machine alone is skipped there, saying why
    # (tests/conftest.py).
    "emulated": ("not release and not edges and not sweep and not index",) * 2,
    # The stable-ABI module on every version: what the oldest and newest take.
    "abi3": ("not release",) * 2,
    # The module built for a CPython taken as unlisted: what any version takes.
    "unlisted": ("not release and not edges and not sweep",) * 2,
}

# The set-up steps: target -> (name, needs, the routine of scripts/setup.sh
# and its arguments). In the templates, {v} is the version, {run} the run's
# folder; a need "{sid}" is the sid root for its versions (and nothing for
# the others), "{builds}" what a build needs (the sid root, or on the host
# sid's meson-python), "{tools}" the venv of tools where the index can be
# reached. A need "NAME@oldest" is step NAME for the oldest supported version,
# whichever version needs it.
SETUP = {
    "sid-root": ("set-up: Debian sid root", [], ["ensure_sid_root"]),
    "host-build-tools": ("set-up: meson-python for the host's builds", [], ["host_build_tools"]),
    "pytest-{v}": ("set-up: pytest {v}", ["{sid}"], ["pytest_for", "{v}"]),
    "tools-{v}": ("set-up: tools {v}", ["{sid}"], ["versioned", "tools_venv", "{v}"]),
    "module-{v}": ("set-up: module {v}", ["{builds}"], ["versioned", "test_venv", "{v}", "{run}/venv-{v}"]),
    "c-build-{v}": ("set-up: C-level tests {v}", ["{builds}"], ["versioned", "unit_build", "{v}", "{run}/unit-{v}"]),
    "debug-module-{v}": ("set-up: debug interpreter {v}", ["module-{v}", "pytest-{v}"],
                         ["versioned", "debug_venv", "{v}", "{run}/debug-venv-{v}", "{run}/wheels/venv-{v}"]),
    # The stable-ABI module, built once against the oldest version's headers
    # (3.10's, the limited API it is for), and that one wheel installed into
    # a venv of each version, of each debug interpreter and, built against
    # the oldest AArch64 interpreter's headers, of one emulated version.
    "stable-abi-wheel": ("set-up: stable-ABI wheel ({v})", ["{builds}"],
                         ["versioned", "stable_abi_wheel", "{v}", "{run}/stable-abi-wheel"]),
    "stable-abi-venv-{v}": ("set-up: stable-ABI venv {v}", ["stable-abi-wheel@oldest", "{sid}"],
                            ["versioned", "wheel_test_venv", "{v}", "{run}/stable-abi-venv-{v}",
                             "{run}/stable-abi-wheel"]),
    "stable-abi-debug-venv-{v}": ("set-up: stable-ABI venv {v}-dbg", ["stable-abi-wheel@oldest", "pytest-{v}", "{sid}"],
                                  ["versioned", "debug_venv", "{v}", "{run}/stable-abi-debug-venv-{v}",
                                   "{run}/stable-abi-wheel"]),
    "aarch64-stable-abi-venv-{v}": ("set-up: AArch64 stable-ABI venv {v}", ["{sid}", "host-build-tools"],
                                    ["emulated_stable_abi_setup", "aarch64", "{v}",
                                     "{run}/aarch64/stable-abi-venv-{v}"]),
    # The module as the sdist builds it on a CPython newer than the newest
    # listed: version {v}, built from a copy of the tree that lists only the
    # versions before it (the stable-ABI module, by the build's own choice).
    "unlisted-wheel-{v}": ("set-up: wheel {v} as unlisted", ["{builds}"],
                           ["versioned", "unlisted_wheel", "{v}", "{run}/unlisted-{v}"]),
    "unlisted-venv-{v}": ("set-up: venv {v} as unlisted", ["unlisted-wheel-{v}", "{sid}"],
                          ["versioned", "wheel_test_venv", "{v}", "{run}/unlisted-venv-{v}",
                           "{run}/unlisted-{v}/wheel"]),
    # The sanitized builds at -O1, as the sanitizers advise: they find the
    # same, and the C-level tests build in 30 seconds instead of 75.
    "asan-c-build-{v}": ("set-up: sanitized C-level tests {v}", ["{builds}"],
                         ["versioned", "unit_build", "{v}", "{run}/asan-{v}", "--native-file", "{run}/sanitize.ini"]),
    "asan-module-{v}": ("set-up: sanitized module {v}", ["{builds}"],
                        ["versioned", "test_venv", "{v}", "{run}/asan-venv-{v}",
                         "--config-settings=setup-args=--native-file={run}/sanitize.ini"]),
    # The module and the C-level tests as Clang builds them, warnings as errors.
    "clang-build-{v}": ("set-up: Clang builds {v}", ["{builds}"],
                        ["clang_builds", "{v}", "{run}/clang.ini", "{run}/clang-unit-{v}", "{run}/clang-venv-{v}"]),
}
# Each emulated architecture's (architectures.txt): its interpreter, the
# module's wheel built for it and an emulated venv holding it; and the
# C-level tests, cross-built. {arch} is the architecture.
EMULATED_SETUP = {
    "{arch}-{v}": ("set-up: {arch} {v}", ["{sid}", "host-build-tools"],
                   ["emulated_setup", "{arch}", "{v}", "{run}/{arch}/venv-{v}"]),
    "{arch}-c-build-{v}": ("set-up: {arch} C-level tests {v}", ["{arch}-{v}"],
                           ["emulated_c_setup", "{arch}", "{v}", "{run}/{arch}/unit-{v}"]),
}

SANITIZERS = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1", "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}

# The passes, in the order of the table. Each row: the target, its name, the
# kind of pass (--only), the versions it runs on, what it needs, and what it
# runs: the C-level tests of a build folder, or pytest with the python of a
# venv of the run (pytest's selection is the kind's, and its suites those
# asked for, but for a build or interpreter other than CPython's release
# ones the tools' tests, which check the project's scripts and nothing of the
# pass's module), with an environment of its own. The versions: "each"
# CPython, the oldest and newest ("edges"), the newest on the host
# ("host"), the sid root's ("sid"), PyPy's, an emulated architecture's
# ("arch:NAME"); "release" is the newest host version in a run of every
# version and kind.
PASSES = [
    ("c-{v}", "c {v}", "c", "edges", ["c-build-{v}"], {"c": "{run}/unit-{v}"}),
    ("python-{v}", "python {v}", "python", "each", ["module-{v}", "pytest-{v}", "{tools}"],
     {"python": "{run}/venv-{v}/bin/python", "env": {"TARNIVOLE_WHEELS": "{run}/wheels/venv-{v}", "{tools}": ""}}),
    # The release (every wheel, the emulated architectures' too), the other
    # commands as a newcomer runs them: once, beside the other passes, once the
    # sid root and the emulated interpreters and their wheels are there.
    ("release-{v}", "release {v}", "python", "release", ["module-{v}", "pytest-{v}", "{tools}", "sid-root", "emulated"],
     {"python": "{run}/venv-{v}/bin/python", "selection": "release", "suites": ["packaging", "tools"],
      "env": {"{tools}": ""}}),
    ("debug-{v}", "python {v}-dbg", "debug", "sid", ["debug-module-{v}", "{tools}"],
     {"python": "{run}/debug-venv-{v}/bin/python", "env": {"{tools}": ""}}),
    ("asan-c-{v}", "sanitized c {v}", "sanitized", "edges", ["asan-c-build-{v}"],
     {"c": "{run}/asan-{v}", "env": SANITIZERS}),
    ("asan-{v}", "sanitized python {v}", "sanitized", "edges", ["asan-module-{v}", "pytest-{v}"],
     {"python": "{run}/asan-venv-{v}/bin/python", "env": SANITIZERS,
      "runner": ["bash", SETUP_SH, "with_sanitizers", "{v}"]}),
    ("clang-c-{v}", "clang c {v}", "clang", "host", ["clang-build-{v}"], {"c": "{run}/clang-unit-{v}"}),
    ("clang-{v}", "clang python {v}", "clang", "host", ["clang-build-{v}", "pytest-{v}"],
     {"python": "{run}/clang-venv-{v}/bin/python", "suites": ["behaviour"]}),
    ("pypy-{v}", "python {v}", "pypy", "pypy", ["module-{v}", "pytest-{v}", "{tools}"],
     {"python": "{run}/venv-{v}/bin/python", "env": {"TARNIVOLE_WHEELS": "{run}/wheels/venv-{v}", "{tools}": ""}}),
    # Each emulated architecture's (the kind named after it), emulated on the
    # host whatever the version: the C-level tests, and the suites of tests/
    # that architectures.txt names for it.
    ("{arch}-c-{v}", "{arch} c {v}", "{arch}", "arch:{arch}", ["{arch}-c-build-{v}"],
     {"c": "{run}/{arch}/unit-{v}", "runner": [], "tests": "c"}),
    ("{arch}-python-{v}", "{arch} python {v}", "{arch}", "arch:{arch}", ["{arch}-{v}", "pytest-{v}"],
     {"python": "{run}/{arch}/venv-{v}/bin/python", "runner": [], "selection": "emulated", "tests": "suites",
      "env": {"TARNIVOLE_EMULATED": "1", "TARNIVOLE_HOSTILE_CASES": "100"}}),
    # The stable-ABI module, one file built against the oldest version's
    # headers: the behaviour suite on every version (with the sweeps), under
    # the debug interpreters, and emulated on the newest AArch64 version
    # (built against the oldest AArch64 interpreter's headers); and the
    # module the build makes on its own for a version taken as unlisted (the
    # newest of the run).
    ("stable-abi-{v}", "stable-ABI python {v}", "abi3", "stable-abi", ["stable-abi-venv-{v}", "pytest-{v}", "{tools}"],
     {"python": "{run}/stable-abi-venv-{v}/bin/python", "suites": ["behaviour"],
      "env": {"TARNIVOLE_STABLE_ABI": "1", "{tools}": ""}}),
    ("stable-abi-debug-{v}", "stable-ABI python {v}-dbg", "abi3", "stable-abi-sid",
     ["stable-abi-debug-venv-{v}", "{tools}"],
     {"python": "{run}/stable-abi-debug-venv-{v}/bin/python", "suites": ["behaviour"], "selection": "debug",
      "env": {"TARNIVOLE_STABLE_ABI": "1", "{tools}": ""}}),
    ("aarch64-stable-abi-{v}", "stable-ABI aarch64 python {v}", "abi3", "stable-abi-aarch64",
     ["aarch64-stable-abi-venv-{v}", "pytest-{v}"],
     {"python": "{run}/aarch64/stable-abi-venv-{v}/bin/python", "runner": [], "suites": ["behaviour"],
      "selection": "emulated",
      "env": {"TARNIVOLE_EMULATED": "1", "TARNIVOLE_HOSTILE_CASES": "100", "TARNIVOLE_STABLE_ABI": "1"}}),
    ("unlisted-{v}", "python {v} as unlisted", "abi3", "newest", ["unlisted-venv-{v}", "pytest-{v}", "{tools}"],
     {"python": "{run}/unlisted-venv-{v}/bin/python", "suites": ["behaviour"], "selection": "unlisted",
      "env": {"TARNIVOLE_STABLE_ABI": "1", "{tools}": ""}}),
]


def for_architecture(value, arch):
    """A template of the tables with {arch} filled in."""
    if isinstance(value, str):
        return value.replace("{arch}", arch)
    if isinstance(value, (list, tuple)):
        return type(value)(for_architecture(v, arch) for v in value)
    if isinstance(value, dict):
        return {for_architecture(k, arch): for_architecture(v, arch) for k, v in value.items()}
    return value


# The emulated rows, one set per architecture, each with what the table says
# runs there: the C-level tests where it names "c", pytest over the suites it
# names.
for _arch in ARCHITECTURES.values():
    _suites = [t for t in _arch.tests if t != "c"]
    for _template, _row in EMULATED_SETUP.items():
        SETUP[for_architecture(_template, _arch.arch)] = for_architecture(_row, _arch.arch)
    for _row in [r for r in PASSES if "{arch}" in r[0]]:
        _what = dict(_row[5])
        if _what.pop("tests") == "suites":
            if not _suites:
                continue
            _what["suites"] = _suites
        elif "c" not in _arch.tests:
            continue
        PASSES.append(for_architecture((*_row[:5], _what), _arch.arch))
PASSES = [r for r in PASSES if "{arch}" not in r[0]]


class Plan:
    """The steps of one run, drawn from the tables above for its facts."""

    def __init__(self, facts):
        self.facts = facts
        self.steps = {}
        self.passes = []
        rows = supported_versions() + supported_versions(pypy=True)
        self.sid = [v for v, x86_64, *_ in rows if x86_64 == "sid"]
        versions = facts["versions"]
        self.edges = sorted({versions[0], versions[-1]}, key=versions.index) if versions else []
        # The oldest supported version, whose headers the stable-ABI module is
        # built against: its passes run where the run has that version.
        self.oldest = rows[0][0]

    def versions(self, which):
        facts = self.facts
        if which.startswith("arch:"):
            return [v for v in ARCHITECTURES[which[5:]].versions if not facts["explicit"] or v in facts["versions"]]
        full = not facts["explicit"] and all(arch in facts["only"] for arch in ARCHITECTURES)
        stable_abi = facts["versions"] if self.oldest in facts["versions"] else []
        aarch64 = self.versions("arch:aarch64") if which == "stable-abi-aarch64" else []
        return {"each": facts["versions"], "edges": self.edges,
                "stable-abi": stable_abi, "stable-abi-sid": [v for v in stable_abi if v in self.sid],
                "stable-abi-aarch64": aarch64[-1:] if stable_abi else [],
                "newest": facts["versions"][-1:],
                "host": [v for v in facts["versions"] if v == facts["host"]],
                "sid": [v for v in facts["versions"] if v in self.sid], "pypy": facts["pypy"],
                "release": [facts["host"]] if full and facts["host"] in facts["versions"] else []}[which]

    def fill(self, text, version):
        return text.replace("{v}", version).replace("{run}", self.facts["run"])

    def needs(self, needs, version):
        """The targets of `needs` for `version`, each set-up step added."""
        found = []
        for need in needs:
            need, _, at = need.partition("@")
            if need == "{sid}":
                need = "sid-root" if version in self.sid else None
            elif need == "{builds}":
                need = "sid-root" if version in self.sid else "host-build-tools"
            elif need == "{tools}":
                need = "tools-{v}" if self.facts["index"] else None
            if need == "emulated":  # every emulated architecture's set-up, each version's
                found += [self.setup_step(f"{arch}-{{v}}", v) for arch in ARCHITECTURES
                          for v in self.versions(f"arch:{arch}")]
            elif need is not None:
                found.append(self.setup_step(need, self.oldest if at == "oldest" else version))
        return found

    def setup_step(self, template, version):
        """The target of set-up step `template` (a key of SETUP) for
        `version`, added with what it needs."""
        target = self.fill(template, version)
        if target not in self.steps:
            name, needs, routine = SETUP[template]
            self.steps[target] = Step(target, self.fill(name, version), self.needs(needs, version),
                                      ["bash", SETUP_SH, "quietly", *(self.fill(a, version) for a in routine)])
        return target

    def runner(self, version):
        """What runs a program of version's build: in the sid root for its
        versions."""
        return ["bash", SETUP_SH, "in_sid"] if version in self.sid else []

    def command(self, kind, version, what):
        """A pass's command and its report: the C-level tests, or pytest."""
        patterns = self.facts["patterns"]
        runner = [self.fill(a, version) for a in what["runner"]] if "runner" in what else self.runner(version)
        if "c" in what:
            folder = self.fill(what["c"], version)
            command = [*runner, "meson", "test", "-C", folder, "--no-rebuild", "--print-errorlogs"]
            if patterns:
                globs = [p if any(c in p for c in "*?") else f"*{p}*" for p in patterns]
                command.append("--test-args=--gtest_filter=" + ":".join(globs))
            return command, os.path.join(folder, "meson-logs", "testlog.junit.xml")
        suites = [s for s in what.get("suites", SUITES) if s in self.facts["suites"]]
        if kind not in ("python", "release"):
            suites = [s for s in suites if s != "tools"]
        if not suites:
            return None, None
        report = os.path.join(self.facts["run"], "reports", "{target}.xml")
        edge = version in self.edges and not self.facts["quick"]
        expression = SELECTIONS[what.get("selection", kind)][edge]
        if not self.facts["index"]:
            expression += " and not index"
        return ([*runner, self.fill(what["python"], version), "-m", "pytest",
                 *(os.path.join(ROOT, "tests", s) for s in suites), "-m", expression, f"--junitxml={report}",
                 *(f"--pattern={p}" for p in patterns)], report)

    def env(self, what, version):
        env = {}
        for key, value in what.get("env", {}).items():
            if key == "{tools}":
                if self.facts["index"]:
                    env["TARNIVOLE_TOOLS"] = self.facts["tools"][version]
            else:
                env[key] = self.fill(value, version)
        return env

    def build(self):
        """The passes of the run, version by version (each version's in the
        table's order), with the set-up steps they need."""
        chosen = [(version, row) for row in PASSES if row[2] in self.facts["only"] for version in self.versions(row[3])]
        order = self.facts["versions"] + self.facts["pypy"]
        chosen.sort(key=lambda item: order.index(item[0]) if item[0] in order else len(order))
        for version, (template, name, kind, _, needs, what) in chosen:
            command, report = self.command(kind, version, what)
            if command is None:
                continue
            target = self.fill(template, version)
            command = [a.replace("{target}", target) for a in command]
            self.steps[target] = Step(target, self.fill(name, version), self.needs(needs, version), command,
                                      self.env(what, version), report.replace("{target}", target))
            self.passes.append(target)
        return self

    def order(self):
        """The passes, the longest chains first (the release's and the
        emulated passes), so that no long pass is left running alone at the
        end."""
        first = [t for t in self.passes if t.startswith("release-")]
        first += [t for t in self.passes if t.startswith(tuple(f"{arch}-" for arch in ARCHITECTURES))]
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
