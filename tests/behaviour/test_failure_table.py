"""The README's table of failures ("Failures you can meet") against the
failure table that the tests read (tests/failures.json): the same cases in
the same order, each with the same exception, message and traceback entry,
so that neither changes alone.

The README says a row's message in its own words: "its own" (and "that
exception") for what the package's or the set-up's own code raises, "the
codec's message", "the interpreter's own" with what the interpreter says,
and otherwise the message, where "…" stands for any text and X.Y and A.B
for the versions. Rows of the failure table with the same words for when
they happen are one row of the README's."""

import os
import re
import unittest

from distribution import ROOT
from scenario import failures

HEADING = "### Failures you can meet"
COLUMNS = ["When", "Exception", "Message", "Traceback entry"]
# The README names the versions in a message as the failure table does.
README_VERSIONS = {"X.Y": "X.Y", "A.B": "A.B"}
INTERPRETERS = re.compile(r"the interpreter's own(?:, e\.g\.|:) `(.*)`")


def readme_table():
    """The cells of the README's table: (header, rows)."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    lines = text[text.index(HEADING) + len(HEADING):].strip().splitlines()
    table = []
    for line in lines:
        if not line.startswith("|"):
            break
        table.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return table[0], table[2:]


def grouped():
    """The failure table's README rows, those with the same words as one."""
    groups = {}
    for row in failures.rows("readme"):
        groups.setdefault(row.when, []).append(row)
    return list(groups.values())


def matches(pattern, message):
    """Whether the README's `pattern` ("…" for any text) covers `message`."""
    return re.fullmatch(".*".join(re.escape(p) for p in pattern.split(failures.ANY)), message, re.S) is not None


def one(values, what, group):
    if len(set(values)) != 1:
        raise AssertionError(f"the rows {[r.title for r in group]} are one README row but differ in {what}: {values}")
    return values[0]


def expected_cells(group, seen):
    """The README's cells for `group`, taking a seen cell where it is one of
    the ways the README may say it."""
    by = one([r.by for r in group], "who words the message", group)
    note = one([r.exception_note for r in group], "the note on the exception", group)
    exception = "that exception" if by == "trigger" else (
        f"`{one([r.exception for r in group], 'exception', group)}`" + (f" ({note})" if note else ""))
    messages = [failures.fill(r.text, README_VERSIONS) for r in group]
    if by == "trigger":
        message = "its own"
    elif by == "codec":
        message = "the codec's message"
    elif by == "interpreter":
        said = INTERPRETERS.fullmatch(seen[2])
        message = seen[2] if said and said.group(1) in messages else f"the interpreter's own, e.g. `{messages[0]}`"
    else:
        pattern = seen[2][1:-1] if len(seen[2]) > 2 and seen[2][0] == seen[2][-1] == "`" else None
        message = seen[2] if pattern and all(matches(pattern, m) for m in messages) else f"`{messages[0]}`"
    line = one([r.entry for r in group], "traceback entry", group)
    ways = ["none"] if line is None else [f"line {line}", f"`{failures.FILE}`, line {line}, `{failures.FUNCTION}`"]
    entry = seen[3] if seen[3] in ways else ways[0]
    return [group[0].when, exception, message, entry]


class ReadmeTable(unittest.TestCase):
    maxDiff = None

    def test_the_readme_lists_the_failure_table_row_by_row(self):
        header, rows = readme_table()
        self.assertEqual(header, COLUMNS)
        groups = grouped()
        self.assertEqual([r[0] for r in rows], [g[0].when for g in groups],
                         "the README's cases, against the failure table's (tests/failures.json)")
        for seen, group in zip(rows, groups):
            with self.subTest(group[0].when):
                self.assertEqual(seen, expected_cells(group, seen))


if __name__ == "__main__":
    unittest.main()
