# Hand-written: reads the project's own table of failure cases.
"""The failure table: the rows of failures.json beside this file, each a way
of making an import of tarnivole.ray fail, with what the import then
raises. Every test of those failures reads its cases here, and a test checks
the README's table against it, so that a case is added, or changed, in one
place.

A row's fields (only title, readers and exception are always there):

  title           its id: a subtest's title; the C-level test's name is it
                  with every run of characters other than letters and
                  digits made one "_", and none at either end
  when            the README's words for the case; rows with the same words
                  are one row of the README's table
  readers         who takes the row (READERS)
  note            why the row is as it is
  package         the source of tarnivole_train.py as a list of lines, or
                  null for no package at all; absent where the readers make
                  the case themselves
  setup           statements run first, at module level
  after_create    statements run on the created module, `module`, before
                  its exec slot runs
  fake_version    what the interpreter reports as its version (a stand-in
                  version query is preloaded), with {A.B} as below
  python_args     the interpreter's options
  exception       the exception's type name
  exception_note  what the README says after it, in parentheses
  message         a string is the module's own message, where "…" stands for
                  any text, {X.Y} for the version the module was built for
                  and {A.B} for the one after it; an object {"by", "text"}
                  is a message the module passes on: by "trigger" (the
                  package's or the set-up's own code), "codec", or
                  "interpreter" (its own words, which may change between
                  versions: the text is what 3.10 to 3.15 say, and a reader
                  that can run the interpreter's own from-import compares
                  with what it says instead)
  entry           the line of the module's traceback entry, or null for none
  exports         the package's names whose references are counted
  set             the names the alias holds after the failure (none if
                  absent)
  since           the first version the row applies to, "X.Y"
  not_on          {implementation: why}: the interpreters (by
                  sys.implementation.name) the row does not apply to, and
                  why the case cannot happen there
  stable_abi      {"message": text}: the message where the module under
                  test is the stable-ABI build (STABLE_ABI), which is built
                  for 3.10 and every later version: there {X.Y} is 3.10 and
                  {A.B} the version before it
"""

import importlib.machinery
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PATH = os.path.join(HERE, "failures.json")

# The module's traceback entry: its file and function.
FILE = "tarnivole/ray.cpp"
FUNCTION = "init tarnivole.ray"
ANY = "\u2026"
BY = ("trigger", "codec", "interpreter")

# The readers, where each one's test is (tests/behaviour/ unless said), and
# what each needs of a row besides its exception.
READERS = {
    "readme": "test_failure_table.py: the README's table (when, exception, message, entry)",
    "import": "test_import.py, FailedImports: a whole import in a fresh interpreter (package, setup, message, entry)",
    "references": "test_robustness.py, References, and test_memcheck.py: the references one exec keeps, through "
                  "tests/support/ownership.py (package, setup, after_create, exports, set)",
    "smoke": "scripts/smoke.py, run on every released wheel (package, message, entry)",
    "frozen": "tests/packaging/test_frozen.py: a frozen application without the package, made by the reader "
              "(message, entry)",
    "c_import": "c/import_test.cpp, FailureTable/ImportFailure.<title>: the C-level import of the package "
                "(package, setup, message)",
    "c_star": "c/import_test.cpp, FailureTable/StarImportFailure.<title>: the C-level star import of the imported "
              "package (package, after_create, message, set)",
    "subinterpreters": "test_import.py, SecondInterpreter, and test_robustness.py, Concurrency: an import in a "
                       "subinterpreter, made by the reader (message)",
    "reinit": "test_import.py, ModuleTableAndReinitialisation: the exec slot run on another module object by the "
              "reader (message)",
    "version filters": "test_import.py, VersionMismatch: the version mismatch under each warning filter "
                       "(fake_version, python_args, message)",
}
# Readers that run the row's package: the row must say what it is.
NEEDS_PACKAGE = ("import", "references", "smoke", "c_import", "c_star", "version filters")



def _abi3_file():
    """Whether the module file this interpreter would import is ray.abi3.so:
    the first file the import system would take, looked for along sys.path
    without importing anything."""
    for folder in sys.path:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if os.path.isfile(os.path.join(folder or ".", "tarnivole", "ray" + suffix)):
                return suffix == ".abi3.so"
    return False


# The module file is the stable-ABI wheel's, ray.abi3.so; and the module is
# the stable-ABI build: that file, or as the test command's pass says
# (TARNIVOLE_STABLE_ABI=1), which holds too for the module a build makes by
# itself for a CPython newer than it lists, which keeps the interpreter's
# own suffix.
ABI3_FILE = _abi3_file()
STABLE_ABI = ABI3_FILE or os.environ.get("TARNIVOLE_STABLE_ABI") == "1"

# The versions a message's placeholders stand for, as this interpreter sees
# them: a version-specific module is built for the interpreter that runs the
# tests, and the other version is the one after it; the stable-ABI module is
# built for 3.10 and later, and the other version is the one before 3.10.
VERSIONS = ({"X.Y": "3.10", "A.B": "3.9"} if STABLE_ABI else
            {"X.Y": "%d.%d" % sys.version_info[:2], "A.B": "%d.%d" % (sys.version_info[0], sys.version_info[1] + 1)})


def _lines(value):
    return "" if value is None else "".join(line + "\n" for line in value)


class Row:
    def __init__(self, fields):
        self.fields = fields
        self.title = fields["title"]
        self.when = fields.get("when")
        self.readers = fields["readers"]
        self.has_package = "package" in fields
        self.package = None if fields.get("package") is None else _lines(fields["package"])
        self.setup = _lines(fields.get("setup"))
        self.after_create = _lines(fields.get("after_create"))
        self.python_args = tuple(fields.get("python_args", ()))
        self.exception = fields["exception"]
        self.exception_note = fields.get("exception_note")
        message = fields.get("message", "")
        self.by, self.text = (message["by"], message["text"]) if isinstance(message, dict) else ("module", message)
        self.stable_abi_text = fields.get("stable_abi", {}).get("message")
        self.entry = fields.get("entry")
        self.exports = fields.get("exports", [])
        self.set = fields.get("set", [])
        self.since = tuple(int(n) for n in fields["since"].split(".")) if "since" in fields else None
        self.not_on = fields.get("not_on", {})

    def __repr__(self):
        return f"<failure row {self.title!r}>"

    def applies(self, version=sys.version_info, implementation=sys.implementation.name):
        return (self.since is None or tuple(version[:2]) >= self.since) and implementation not in self.not_on

    @property
    def fake_version(self):
        version = self.fields.get("fake_version")
        return None if version is None else fill(version)

    @property
    def message(self):
        """The message with this interpreter's versions in its placeholders
        ("…" stays: see matches)."""
        return fill(self.stable_abi_text if STABLE_ABI and self.stable_abi_text else self.text)

    def matches(self, message):
        """Whether `message` is the row's, "…" standing for any text."""
        pattern = ".*".join(re.escape(part) for part in self.message.split(ANY))
        return re.fullmatch(pattern, message, re.S) is not None

    def entries(self):
        """The module's traceback entries as the scenarios describe them."""
        return [] if self.entry is None else [[FILE, FUNCTION, self.entry]]

    def expected(self, seen=None):
        """The description ({"type", "message", "entries"}) of the exception
        the row expects. Given the description `seen`, a message that the
        row's pattern matches is taken as it is, so that a comparison shows
        only what differs."""
        message = self.message
        if isinstance(seen, dict) and isinstance(seen.get("message"), str) and self.matches(seen["message"]):
            message = seen["message"]
        return {"type": self.exception, "message": message, "entries": self.entries()}


def fill(text, versions=VERSIONS):
    for name, value in versions.items():
        text = text.replace("{%s}" % name, value)
    return text


def check(fields, titles):
    """Raises ValueError for a row no reader could take as it is."""
    title = fields.get("title")
    if not title or title in titles:
        raise ValueError(f"a row needs a title of its own: {fields}")
    unknown = set(fields.get("readers", ())) - set(READERS)
    if unknown or not fields.get("readers"):
        raise ValueError(f"{title}: readers must be some of {sorted(READERS)}, not {fields.get('readers')}")
    if set(fields["readers"]) == {"readme"}:
        raise ValueError(f"{title}: the README's row needs a test that reads it")
    if "exception" not in fields:
        raise ValueError(f"{title}: no exception")
    message = fields.get("message")
    if isinstance(message, dict) and message.get("by") not in BY:
        raise ValueError(f"{title}: a message object is by one of {BY}")
    if "readme" in fields["readers"] and not fields.get("when"):
        raise ValueError(f"{title}: the README's rows need their words, when")
    if not all(isinstance(why, str) and why for why in fields.get("not_on", {}).values()):
        raise ValueError(f"{title}: not_on gives each interpreter's reason")
    if "package" not in fields and set(fields["readers"]) & set(NEEDS_PACKAGE):
        raise ValueError(f"{title}: readers {sorted(set(fields['readers']) & set(NEEDS_PACKAGE))} run its package")


def load(path=PATH):
    with open(path, encoding="utf-8") as f:
        table = json.load(f)
    rows, titles = [], set()
    for fields in table["rows"]:
        check(fields, titles)
        titles.add(fields["title"])
        rows.append(Row(fields))
    return rows


ROWS = load()


def rows(reader):
    """The rows `reader` takes, in the table's order: those that apply to
    this interpreter, or all of them for the README, which speaks of every
    version."""
    if reader not in READERS:
        raise KeyError(reader)
    return [row for row in ROWS if reader in row.readers and (reader == "readme" or row.applies())]


def row(title, reader):
    """The row `title`, which must name `reader` among its readers."""
    for r in ROWS:
        if r.title == title:
            if reader not in r.readers:
                raise LookupError(f"{title!r} is not read by {reader!r}: its readers are {r.readers}")
            return r
    raise LookupError(f"no row {title!r}")
