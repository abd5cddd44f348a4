# Hand-written: no mutation tool for C++ comes from Debian or the package index; this plants faults in the module's source and runs both suites.
"""Mutation run: how many small faults planted in the module's sources the tests catch.

Each mutant is one small change at one place of tarnivole/ray.cpp,
runtime/*.cpp or runtime/*.h:

  compare   a comparison flipped: == and !=, < and >=, > and <=
  constant  an integer literal changed: 0 -> 1, 1 -> 0, -1 -> 0, n -> n+1
  return    an error code changed: "return -1;" <-> "return 0;"
  negate    a condition negated: if (X) -> if (!(X)), while (X) -> while (!(X))
  refcount  a whole Py_INCREF, Py_XINCREF, Py_DECREF, Py_XDECREF or Py_CLEAR
            statement deleted

Comments, string and character literals, preprocessor lines, static_assert
and template arguments are never changed, nor code in a PY_VERSION_HEX branch
that the chosen interpreter does not compile.

A sample of the mutants is run one at a time in a scratch copy of the tracked
files (WORK/src), rebuilt incrementally in WORK/build, and tested until a step
fails: the C-level test binary, then the end-to-end tests of the module's
behaviour against the mutant's shared object, copied into the venv. A mutant
is "killed" when a step fails or times out, "survived" when every step
passes, "equivalent" when its shared object is byte-identical to the
unmutated one (no test is run), and "not compiled" when the build fails; a
mutant that is not compiled is replaced by another from the sample order.

Before the sample the unmutated build is tested the same way (it must pass,
and its times set the per-step timeouts). Progress is one line per mutant;
the summary lists every survivor with its diff, and WORK/results.json holds
every result.

Usage (normally through scripts/mutate.sh, which prepares the venv):

  python3 scripts/mutate.py --list [--interpreter PY]
  python3 scripts/mutate.py --interpreter PY --venv DIR [--count N] [--seed S]
                            [--kind KIND]... [--file PATH]... [--mutant ID]... [--no-sweep]
                            [--skip-baseline] [--unit-timeout S] [--e2e-timeout S]

--count N     mutants to run (default 100); --seed S repeats a sample of the
              same sources (default: a fresh seed, printed first)
--kind KIND   only mutants of this kind (repeatable)
--file PATH   only mutants of this source, e.g. runtime/star_fast.cpp (repeatable)
--mutant ID   run exactly this mutant, by the id --list and results.json show
              (repeatable; --count and --seed are then ignored)
--no-sweep    skip the end-to-end allocation sweeps (TARNIVOLE_SWEEP=0)
"""

import argparse
import bisect
import functools
import hashlib
import json
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

SOURCE_GLOBS = (("tarnivole", ("ray.cpp",)), ("runtime", (".cpp", ".h")))
KINDS = ("compare", "constant", "return", "negate", "refcount")

# The Python tests run against each mutant: those of the module's behaviour,
# with as many generated hostile packages as the coverage command takes.
E2E_SELECTION = ("tests/behaviour",)
E2E_ENV = {"TARNIVOLE_HOSTILE_CASES": "100"}


# ---------------------------------------------------------------------------
# Lexing and mutant enumeration

PUNCTUATORS = sorted("""
>>= <<= <=> ->* ... :: -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= .* ##
{ } [ ] ( ) ; : ? . , + - * / % ^ & | ~ ! = < > #
""".split(), key=len, reverse=True)

INT_LITERAL = re.compile(r"(0[xX][0-9a-fA-F']+|0[bB][01']+|[0-9][0-9']*)([uUlLzZ]*)\Z")
PP_NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|[0-9a-zA-Z_.']|'[0-9a-zA-Z_])*")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
STRING_PREFIXES = {"L", "u", "U", "u8", "R", "LR", "uR", "UR", "u8R"}

FLIPPED = {"==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=", "<=": ">"}
TEMPLATE_OPENERS = {"static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "bit_cast", "template"}
REFCOUNT_MACROS = {"Py_INCREF", "Py_DECREF", "Py_XDECREF", "Py_XINCREF", "Py_CLEAR"}
# Tokens after which a "-" is a sign, not a subtraction.
SIGN_CONTEXT = {"(", "[", "{", ",", "=", "return", "case", "?", ":", "==", "!=", "<", ">", "<=", ">=",
                "&&", "||", "!", "+=", "-=", "*=", "/=", "|=", "&="}


@dataclass
class Token:
    kind: str  # id, num or punct
    text: str
    start: int
    end: int
    version_dependent: bool = False  # in a version branch whose condition was not understood


@dataclass
class Mutant:
    file: str
    line: int
    column: int
    kind: str
    start: int
    end: int
    before: str
    after: str
    version_dependent: bool = False

    @property
    def id(self):
        return f"{self.file}:{self.line}:{self.column}:{self.kind}"

    def apply(self, text):
        return text[:self.start] + self.after + text[self.end:]

    def diff(self, text):
        """(old lines, new lines) of the lines the change touches."""
        first = text.rfind("\n", 0, self.start) + 1
        last = text.find("\n", self.end)
        last = len(text) if last < 0 else last
        old = text[first:last]
        new = old[:self.start - first] + self.after + old[self.end - first:]
        return old.split("\n"), new.split("\n")

    def describe(self):
        return f"{self.file}:{self.line} {self.kind}: {shorten(self.before)} -> {shorten(self.after) or '(deleted)'}"


def shorten(text, width=60):
    text = " ".join(text.split())
    return text if len(text) <= width else text[:width - 3] + "..."


class VersionConditions:
    """Which preprocessor branches the target interpreter compiles.

    Only conditions made of PY_VERSION_HEX (and the PY_*_VERSION numbers),
    integer literals, comparisons, !, && and || are decided. Any other
    condition, header guards included, is taken as compiled; a version
    condition that cannot be decided marks its code as version-dependent.
    """

    VERSION_MACROS = ("PY_VERSION_HEX", "PY_MAJOR_VERSION", "PY_MINOR_VERSION", "PY_MICRO_VERSION")

    def __init__(self, hexversion):
        self.hexversion = hexversion
        self.stack = []  # per open #if: [branch state, any branch taken, any undecided]

    def values(self):
        h = self.hexversion
        return {"PY_VERSION_HEX": h, "PY_MAJOR_VERSION": h >> 24, "PY_MINOR_VERSION": (h >> 16) & 0xFF,
                "PY_MICRO_VERSION": (h >> 8) & 0xFF}

    def evaluate(self, expression):
        """True or False when decided, "unknown" for an undecidable version
        condition, None for a condition unrelated to the version."""
        names = IDENTIFIER.findall(re.sub(r"0[xX][0-9a-fA-F]+|[0-9]+", " ", expression))
        if not any(n in self.VERSION_MACROS for n in names):
            return None
        if self.hexversion is None or any(n not in self.VERSION_MACROS for n in names):
            return "unknown"
        python = []
        for token in re.findall(r"0[xX][0-9a-fA-F]+[uUlL]*|[0-9]+[uUlL]*|[A-Za-z_]\w*|&&|\|\||[<>=!]=|[<>()!]|\S",
                                expression):
            if token == "&&":
                python.append(" and ")
            elif token == "||":
                python.append(" or ")
            elif token == "!":
                python.append(" not ")
            elif re.match(r"[0-9]", token):
                python.append(str(int(token.rstrip("uUlL"), 0)))
            elif token in self.VERSION_MACROS or token in ("<", ">", "<=", ">=", "==", "!=", "(", ")"):
                python.append(token)
            else:
                return "unknown"
        try:
            return bool(eval("".join(python), {"__builtins__": {}}, self.values()))
        except Exception:
            return "unknown"

    def directive(self, line):
        m = re.match(r"\s*#\s*(\w+)\s*(.*)", line, re.S)
        if not m:
            return
        name, rest = m.group(1), re.sub(r"//.*|/\*.*?\*/", " ", m.group(2).replace("\\\n", " "))
        if name in ("if", "ifdef", "ifndef"):
            value = self.evaluate(rest) if name == "if" else None
            self.stack.append([value, value is True, value == "unknown"])
        elif name in ("elif", "else") and self.stack:
            frame = self.stack[-1]
            if frame[1]:
                value = False
            elif name == "else":
                value = "unknown" if frame[2] else (True if frame[0] is not None else None)
            else:
                value = self.evaluate(rest)
                if frame[2] and value is not None:
                    value = "unknown"
            frame[0] = value
            frame[1] = frame[1] or value is True
            frame[2] = frame[2] or value == "unknown"
        elif name == "endif" and self.stack:
            self.stack.pop()

    def compiled(self):
        return all(frame[0] is not False for frame in self.stack)

    def undecided(self):
        return any(frame[0] == "unknown" for frame in self.stack)


def tokenize(text, hexversion=None):
    """The tokens of compiled code: no comments, no preprocessor lines, none
    of a branch the target interpreter does not compile."""
    conditions = VersionConditions(hexversion)
    tokens = []
    i, n = 0, len(text)
    line_start = True  # only whitespace since the last newline
    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == "#" and line_start:
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                # A block comment opened on the line (not inside a line
                # comment) can hide the newline.
                line_comment = text.find("//", j, k)
                block = text.find("/*", j, k if line_comment < 0 else line_comment)
                if block >= 0 and text.find("*/", block, k) < 0:
                    closing = text.find("*/", block)
                    j = n if closing < 0 else closing + 2
                    continue
                break
            conditions.directive(text[i:k])
            i = k
            continue
        line_start = False
        m = IDENTIFIER.match(text, i)
        if m:
            word = m.group()
            j = m.end()
            if word in STRING_PREFIXES and j < n and text[j] in "\"'":
                i = skip_literal(text, j, word.endswith("R"))
                continue
            tokens.append(Token("id", word, i, j))
        elif c in "\"'":
            i = skip_literal(text, i, False)
            continue
        else:
            m = PP_NUMBER.match(text, i)
            if m:
                tokens.append(Token("num", m.group(), i, m.end()))
            else:
                punct = next((p for p in PUNCTUATORS if text.startswith(p, i)), c)
                tokens.append(Token("punct", punct, i, i + len(punct)))
        token = tokens[-1]
        if not conditions.compiled():
            tokens.pop()
        else:
            token.version_dependent = conditions.undecided()
        i = token.end
    return tokens


def skip_literal(text, quote_at, raw):
    """End of the string or character literal whose quote is at `quote_at`."""
    quote = text[quote_at]
    if raw and quote == '"':
        paren = text.find("(", quote_at)
        closing = ")" + text[quote_at + 1:paren] + '"'
        end = text.find(closing, paren)
        return len(text) if end < 0 else end + len(closing)
    i = quote_at + 1
    while i < len(text) and text[i] != quote and text[i] != "\n":
        i += 2 if text[i] == "\\" else 1
    return i + 1


def matching(tokens, i, opening, closing):
    """Index of the token that closes the bracket at tokens[i], or None."""
    depth = 0
    for j in range(i, len(tokens)):
        if tokens[j].text == opening:
            depth += 1
        elif tokens[j].text == closing:
            depth -= 1
            if depth == 0:
                return j
    return None


def skipped_tokens(tokens):
    """Indices of tokens never mutated: static_assert arguments and template
    argument lists (whose angle brackets are not comparisons)."""
    skipped = set()
    for i, t in enumerate(tokens):
        if t.text == "static_assert" and i + 1 < len(tokens) and tokens[i + 1].text == "(":
            j = matching(tokens, i + 1, "(", ")")
            skipped.update(range(i, (j if j is not None else len(tokens) - 1) + 1))
        elif t.text in TEMPLATE_OPENERS and i + 1 < len(tokens) and tokens[i + 1].text == "<":
            depth, j = 0, i + 1
            while j < len(tokens):
                text = tokens[j].text
                depth += text.count("<") if text in ("<", "<<") else 0
                depth -= {">": 1, ">>": 2}.get(text, 0)
                if depth <= 0:
                    break
                j += 1
            skipped.update(range(i + 1, min(j, len(tokens) - 1) + 1))
    return skipped


def next_constant(literal):
    """The mutated text of an integer literal, or None (not an integer)."""
    m = INT_LITERAL.match(literal)
    if not m:
        return None
    digits, suffix = m.groups()
    plain = digits.replace("'", "")
    value = int(plain, 8) if re.fullmatch(r"0[0-7]+", plain) else int(plain, 0)
    if value == 0:
        new = 1
    elif value == 1:
        new = 0
    else:
        new = value + 1
    if digits[:2] in ("0x", "0X"):
        text = format(new, "X" if any(ch in "ABCDEF" for ch in digits) else "x")
        return digits[:2] + text.zfill(len(digits) - 2) + suffix
    if digits[:2] in ("0b", "0B"):
        return digits[:2] + format(new, "b") + suffix
    return str(new) + suffix


def enumerate_mutants(path, text, hexversion=None):
    """Every mutant of one source file, in source order."""
    tokens = tokenize(text, hexversion)
    skipped = skipped_tokens(tokens)
    line_starts = [0] + [m.end() for m in re.finditer("\n", text)]
    mutants = []

    def add(kind, start, end, after, token):
        line = bisect.bisect_right(line_starts, start)
        mutants.append(Mutant(path, line, start - line_starts[line - 1] + 1, kind, start, end,
                              text[start:end], after, token.version_dependent))

    def text_at(i):
        return tokens[i].text if 0 <= i < len(tokens) else ""

    for i, t in enumerate(tokens):
        if i in skipped:
            continue
        prev, nxt = text_at(i - 1), text_at(i + 1)
        if t.kind == "punct" and t.text in FLIPPED:
            add("compare", t.start, t.end, FLIPPED[t.text], t)
        elif t.kind == "num":
            is_return = prev == "return" and text_at(i + 1) == ";"
            is_signed = prev == "-" and text_at(i - 2) in SIGN_CONTEXT and i - 1 not in skipped
            if is_signed:
                # "-1" is one literal here; -1 -> 0, other negatives like any literal.
                if t.text == "1" and not (text_at(i - 2) == "return" and nxt == ";"):
                    add("constant", tokens[i - 1].start, t.end, "0", t)
                elif t.text != "1" and next_constant(t.text) is not None:
                    add("constant", t.start, t.end, next_constant(t.text), t)
            elif is_return and t.text == "0":
                add("return", t.start, t.end, "-1", t)
            elif next_constant(t.text) is not None:
                add("constant", t.start, t.end, next_constant(t.text), t)
        elif t.text == "-" and nxt == "1" and text_at(i + 2) == ";" and prev == "return":
            add("return", t.start, tokens[i + 1].end, "0", t)
        elif t.kind == "id" and t.text in ("if", "while") and nxt == "(":
            close = matching(tokens, i + 1, "(", ")")
            if close is not None:
                start, end = tokens[i + 1].start, tokens[close].end
                add("negate", start, end, "(!" + text[start:end] + ")", t)
        elif t.kind == "id" and t.text in REFCOUNT_MACROS and nxt == "(":
            close = matching(tokens, i + 1, "(", ")")
            if close is None or text_at(close + 1) != ";" or prev not in (";", "{", "}", ")", "else", ":"):
                continue
            # In a block the statement goes; as the body of an if, else or
            # label it becomes an empty statement, so the body stays one.
            after = "" if prev in (";", "{", "}") else ";"
            add("refcount", t.start, tokens[close + 1].end, after, t)
    return mutants


def source_files(root):
    """The module's own sources, relative to root, in a fixed order."""
    found = []
    for folder, endings in SOURCE_GLOBS:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.endswith(endings):
                found.append(f"{folder}/{name}")
    return found


def all_mutants(root, hexversion=None):
    mutants, texts = [], {}
    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8", newline="") as f:
            texts[path] = f.read()
        mutants.extend(enumerate_mutants(path, texts[path], hexversion))
    return mutants, texts


# ---------------------------------------------------------------------------
# Running

@dataclass
class Step:
    failed: bool
    seconds: float
    timed_out: bool = False
    test: str = ""
    detail: str = ""


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_step(command, log_path, timeout, env=None, cwd=None, first_failure=None):
    """Runs a test command in its own process group, its output into
    log_path. `first_failure(line)` returns a test id at the first failing
    test, which ends the step at once."""
    started = time.monotonic()
    deadline = started + timeout
    lines = queue.Queue()
    failed_test, timed_out = "", False
    with open(log_path, "w") as log:
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                text=True, errors="replace", start_new_session=True)

        def read():
            for line in proc.stdout:
                lines.put(line)
            lines.put(None)

        # A reader thread, so that a test that hangs mid-line cannot hold
        # the timeout up.
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            while True:
                remaining = deadline - time.monotonic()
                try:
                    line = lines.get(timeout=max(remaining, 0))
                except queue.Empty:
                    timed_out = True
                    break
                if line is None:
                    break
                log.write(line)
                if first_failure:
                    failed_test = first_failure(line) or ""
                    if failed_test:
                        break
            if not timed_out and not failed_test:
                try:
                    proc.wait(timeout=max(deadline - time.monotonic(), 1))
                except subprocess.TimeoutExpired:
                    timed_out = True
        finally:
            if proc.poll() is None:
                kill_group(proc)
                proc.wait()
            # The pipe ends once the group is gone; a process that left the
            # group may hold it open, and then the reader is left behind.
            reader.join(timeout=5)
            if not reader.is_alive():
                proc.stdout.close()
    seconds = time.monotonic() - started
    if timed_out:
        return Step(True, seconds, timed_out=True, detail=f"timeout after {timeout:.0f} s")
    if failed_test:
        return Step(True, seconds, test=failed_test)
    if proc.returncode != 0:
        detail = f"signal {-proc.returncode}" if proc.returncode < 0 else f"exit {proc.returncode}"
        return Step(True, seconds, detail=detail)
    return Step(False, seconds)


GTEST_FAILED = re.compile(r"\[  FAILED  \] ([\w/]+\.[\w/]+)")
# pytest -v's line of a test (or subtest) that failed: PATH::Class::test
# then the outcome; the test is named as module.Class.test.
E2E_FAILED = re.compile(r"^(?:\S+/)?(\w+)\.py::(\S+?)(?:\[.*\]|\(.*\))? (?:SUB)?(?:FAILED|ERROR|XPASS)\b")


def unit_failure(line):
    m = GTEST_FAILED.search(line)
    return m.group(1) if m else None


def e2e_failure(line):
    m = E2E_FAILED.match(line)
    return f"{m.group(1)}.{m.group(2).replace('::', '.')}" if m else None


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


class Workspace:
    """The scratch source copy, its build, and the venv the mutant goes into."""

    def __init__(self, args):
        self.root = os.path.abspath(args.root)
        self.work = os.path.abspath(args.work)
        self.src = os.path.join(self.work, "src")
        self.build = os.path.join(self.work, "build")
        self.logs = os.path.join(self.work, "logs")
        self.interpreter = args.interpreter
        self.venv_python = os.path.join(os.path.abspath(args.venv), "bin", "python")
        self.jobs = args.jobs
        self.installed_so = None
        self.installed_backup = os.path.join(self.work, "installed-ray.so")

    def sync_sources(self):
        """Copies the tracked files into src where they differ, so files a
        previous run left mutated are restored and ninja sees every change."""
        listed = subprocess.run(["git", "-C", self.root, "ls-files", "-z"], capture_output=True, check=True).stdout
        for name in filter(None, listed.decode().split("\0")):
            source = os.path.join(self.root, name)
            if not os.path.isfile(source):
                continue
            target = os.path.join(self.src, name)
            with open(source, "rb") as f:
                data = f.read()
            if os.path.isfile(target):
                with open(target, "rb") as f:
                    if f.read() == data:
                        continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
            shutil.copymode(source, target)

    def configure(self):
        native = os.path.join(self.work, "native.ini")
        wanted = f"[binaries]\npython = '{self.interpreter}'\n"
        current = open(native).read() if os.path.exists(native) else None
        if current != wanted:
            with open(native, "w") as f:
                f.write(wanted)
            if os.path.isdir(self.build):
                shutil.rmtree(self.build)  # configured for another interpreter
        if not os.path.isfile(os.path.join(self.build, "build.ninja")):
            run(["meson", "setup", self.build, self.src, "--native-file", native, "-Dtests=true"],
                stdout=subprocess.DEVNULL)

    def ninja(self, check=True):
        command = ["ninja", "-C", self.build] + (["-j", str(self.jobs)] if self.jobs else [])
        proc = subprocess.run(command, capture_output=True, text=True)
        if check and proc.returncode != 0:
            sys.exit(f"the unmutated build failed:\n{proc.stdout[-3000:]}{proc.stderr[-3000:]}")
        return proc

    @functools.cached_property
    def ext_suffix(self):
        return subprocess.run([self.interpreter, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                              capture_output=True, text=True, check=True).stdout.strip()

    def built_so(self):
        return os.path.join(self.build, "tarnivole", "ray" + self.ext_suffix)

    def unit_binary(self):
        return os.path.join(self.build, "tests", "behaviour", "c", "unit_tests")

    def find_installed(self):
        code = "import importlib.util; print(importlib.util.find_spec('tarnivole.ray').origin)"
        proc = subprocess.run([self.venv_python, "-c", code], capture_output=True, text=True)
        if proc.returncode != 0 or not proc.stdout.strip():
            sys.exit(f"tarnivole.ray is not installed in the venv of {self.venv_python}:\n{proc.stderr}")
        self.installed_so = proc.stdout.strip()
        shutil.copyfile(self.installed_so, self.installed_backup)

    def install(self, so_path):
        # A new file renamed over the old: processes still mapping it keep theirs.
        temporary = self.installed_so + ".mutant"
        shutil.copyfile(so_path, temporary)
        os.replace(temporary, self.installed_so)

    def restore_installed(self):
        if self.installed_so and os.path.exists(self.installed_backup):
            self.install(self.installed_backup)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_tests(ws, name, timeouts, sweep):
    """Runs the unit binary, then the end-to-end tests against the built
    shared object, stopping at the first failure. Returns the failing step's
    name or None, the seconds of each step run, and the last Step."""
    times = {}
    unit = run_step([ws.unit_binary(), "--gtest_brief=1", "--gtest_fail_fast=1"],
                    os.path.join(ws.logs, f"{name}-unit.log"), timeouts["unit"], cwd=ws.build,
                    first_failure=unit_failure)
    times["unit"] = round(unit.seconds, 1)
    if unit.failed:
        return "unit", times, unit
    ws.install(ws.built_so())
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    if not sweep:
        env["TARNIVOLE_SWEEP"] = "0"
    env.update(E2E_ENV)
    e2e = run_step([ws.venv_python, "-m", "pytest", *[os.path.join(ws.src, path) for path in E2E_SELECTION],
                    "-p", "no:cacheprovider", "-v", "-x"],
                   os.path.join(ws.logs, f"{name}-e2e.log"), timeouts["e2e"], env=env, cwd=ws.work,
                   first_failure=e2e_failure)
    times["e2e"] = round(e2e.seconds, 1)
    return ("e2e" if e2e.failed else None), times, e2e


def outcome_text(result):
    if result["outcome"] == "killed":
        what = result.get("test") or result.get("detail") or ""
        return f"killed by {result['by']}" + (f" ({what})" if what else "")
    if result["outcome"] == "equivalent":
        return f"equivalent ({result['detail']})"
    return result["outcome"]


def summarise(results):
    counts = {k: 0 for k in ("killed", "survived", "equivalent", "not compiled")}
    for r in results:
        counts[r["outcome"]] += 1
    return counts


def write_results(path, header, results):
    data = dict(header, summary=summarise(results), mutants=results)
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        json.dump(data, f, indent=1)
    os.replace(temporary, path)


def choose(mutants, args):
    if args.mutant:
        by_id = {m.id: m for m in mutants}
        missing = [i for i in args.mutant if i not in by_id]
        if missing:
            sys.exit(f"no such mutant: {', '.join(missing)} (see --list)")
        return [by_id[i] for i in args.mutant], len(args.mutant)
    order = list(mutants)
    random.Random(args.seed).shuffle(order)
    return order, args.count


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Mutation run over the module's sources (see the module docstring).")
    parser.add_argument("--root", default=os.path.dirname(here), help="the project's checkout (default: this one)")
    parser.add_argument("--work", help="scratch folder (default: ROOT/builddir/mutate)")
    parser.add_argument("--interpreter", help="the CPython the build is configured with (and whose version decides "
                                              "the PY_VERSION_HEX branches)")
    parser.add_argument("--venv", help="venv holding the installed module; its shared object is replaced by each mutant's")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--kind", action="append", choices=KINDS)
    parser.add_argument("--file", action="append", metavar="PATH",
                        help="only the mutants of this source, relative to the root (repeatable)")
    parser.add_argument("--mutant", action="append", metavar="ID")
    parser.add_argument("--list", action="store_true", help="print every candidate and stop")
    parser.add_argument("--no-sweep", dest="sweep", action="store_false")
    parser.add_argument("--skip-baseline", action="store_true",
                        help="do not test the unmutated build first (then the timeouts are the fixed ones)")
    parser.add_argument("--unit-timeout", type=float, help="seconds (default: 4x the unmutated run, at least 120)")
    parser.add_argument("--e2e-timeout", type=float, help="seconds (default: 4x the unmutated run, at least 300)")
    parser.add_argument("--jobs", type=int, help="ninja's -j")
    args = parser.parse_args(argv)
    args.work = args.work or os.path.join(args.root, "builddir", "mutate")

    hexversion = None
    if args.interpreter:
        hexversion = int(subprocess.run([args.interpreter, "-c", "import sys; print(sys.hexversion)"],
                                        capture_output=True, text=True, check=True).stdout)
    if args.file:
        unknown = sorted(set(args.file) - set(source_files(args.root)))
        if unknown:
            parser.error(f"not a source of the module: {', '.join(unknown)} (sources: "
                         f"{', '.join(source_files(args.root))})")

    def wanted_mutant(m):
        return (not args.kind or m.kind in args.kind) and (not args.file or m.file in args.file)

    if args.list:
        mutants = [m for m in all_mutants(args.root, hexversion)[0] if wanted_mutant(m)]
        for m in mutants:
            print(f"{m.id}: {shorten(m.before)} -> {shorten(m.after) or '(deleted)'}")
        kinds = ", ".join(f"{sum(m.kind == k for m in mutants)} {k}" for k in KINDS)
        where = f"for Python {hexversion >> 24}.{(hexversion >> 16) & 0xFF}" if hexversion else "in every version branch"
        print(f"{len(mutants)} candidates {where}: {kinds}")
        return 0

    if not args.interpreter or not args.venv:
        parser.error("--interpreter and --venv are needed to run mutants")
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    ws = Workspace(args)
    os.makedirs(ws.logs, exist_ok=True)
    for old in os.listdir(ws.logs):
        os.remove(os.path.join(ws.logs, old))
    # The mutants are those of the copy, which is what gets built.
    ws.sync_sources()
    mutants, texts = all_mutants(ws.src, hexversion)
    mutants = [m for m in mutants if wanted_mutant(m)]
    print(f"seed {args.seed} (--seed {args.seed} repeats this sample); {len(mutants)} candidates", flush=True)
    ws.configure()
    started = time.monotonic()
    ws.ninja()
    baseline_sha = sha256(ws.built_so())
    ws.find_installed()
    print(f"unmutated build ready ({time.monotonic() - started:.0f} s)", flush=True)

    timeouts = {"unit": args.unit_timeout or 600, "e2e": args.e2e_timeout or 3600}
    header = {"seed": args.seed, "interpreter": args.interpreter, "files": args.file or "all",
              "python": f"{hexversion >> 24}.{(hexversion >> 16) & 0xFF}", "candidates": len(mutants),
              "sweep": args.sweep, "e2e_selection": list(E2E_SELECTION)}
    results_path = os.path.join(ws.work, "results.json")
    results = []
    order, wanted = choose(mutants, args)
    try:
        if not args.skip_baseline:
            killer, times, step = run_tests(ws, "unmutated", timeouts, args.sweep)
            if killer:
                sys.exit(f"the unmutated build fails {killer} ({step.test or step.detail}); "
                         f"see {os.path.join(ws.logs, 'unmutated-' + killer + '.log')}")
            print(f"unmutated build passes: unit {times['unit']} s, e2e {times['e2e']} s", flush=True)
            header["baseline_seconds"] = times
            timeouts = {"unit": args.unit_timeout or max(120, 4 * times["unit"]),
                        "e2e": args.e2e_timeout or max(300, 4 * times["e2e"])}
        header["timeouts"] = timeouts

        done = 0
        for m in order:
            if done == wanted:
                break
            path = os.path.join(ws.src, m.file)
            original = texts[m.file]
            started = time.monotonic()
            old, new = m.diff(original)
            result = {"id": m.id, "file": m.file, "line": m.line, "kind": m.kind, "before": m.before,
                      "after": m.after, "diff": {"-": old, "+": new}}
            print(f"[{done + 1}/{wanted}] {m.describe()} ...", end=" ", flush=True)
            try:
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(m.apply(original))
                build_started = time.monotonic()
                build = ws.ninja(check=False)
                result["build_seconds"] = round(time.monotonic() - build_started, 1)
                if build.returncode != 0:
                    result.update(outcome="not compiled")
                    error = next((line for line in build.stdout.splitlines() if "error:" in line), "")
                    result["detail"] = error.strip()[-300:]
                elif sha256(ws.built_so()) == baseline_sha:
                    why = ("not compiled for this version" if m.version_dependent else "same object code")
                    result.update(outcome="equivalent", detail=why)
                else:
                    killer, times, step = run_tests(ws, f"mutant-{done + 1:03d}", timeouts, args.sweep)
                    result["step_seconds"] = times
                    if killer:
                        result.update(outcome="killed", by=killer, test=step.test,
                                      detail=step.detail, timed_out=step.timed_out)
                    else:
                        result.update(outcome="survived")
            finally:
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(original)
            result["seconds"] = round(time.monotonic() - started, 1)
            results.append(result)
            if result["outcome"] == "not compiled":
                print("not compiled, replaced by another", flush=True)
            else:
                done += 1
                print(f"{outcome_text(result)} ({result['seconds']:.0f} s)", flush=True)
            write_results(results_path, header, results)
    except KeyboardInterrupt:
        print("\ninterrupted; the results so far:")
    finally:
        ws.restore_installed()
        write_results(results_path, header, results)

    print_summary(results, wanted, results_path)
    return 0


def print_summary(results, wanted, results_path):
    counts = summarise(results)
    tested = [r for r in results if r["outcome"] != "not compiled"]
    not_here = sum(r.get("detail") == "not compiled for this version" for r in tested)
    print()
    print(f"{len(tested)} mutants: {counts['killed']} killed, {counts['survived']} survived, "
          f"{counts['equivalent']} equivalent by object code"
          + (f" ({not_here} of them not compiled for this version)" if not_here else "")
          + f"; {counts['not compiled']} not compiled (replaced)")
    if tested:
        build = sum(r.get("build_seconds", 0) for r in tested) / len(tested)
        print(f"mean {sum(r['seconds'] for r in tested) / len(tested):.0f} s per mutant ({build:.0f} s of it building)")
    survivors = [r for r in results if r["outcome"] == "survived"]
    if survivors:
        print("\nsurvivors (equivalent, or a missing test?):")
        for r in survivors:
            print(f"  {r['file']}:{r['line']} {r['kind']}")
            for sign in "-+":
                for line in r["diff"][sign]:
                    print(f"    {sign} {line.strip() or '(empty line)'}")
    if len(tested) < wanted:
        print(f"\nonly {len(tested)} of the {wanted} mutants asked for were run")
    print(f"\nresults: {results_path}")


if __name__ == "__main__":
    sys.exit(main())
