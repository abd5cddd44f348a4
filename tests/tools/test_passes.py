"""The test command's table of passes (tests/passes.py table): what it says
and how it exits when a step failed, when a step the plan named never ran
(make starts nothing after a step it needs failed), and when a pattern
matched no test. A run that skipped a pass must not end as a clean one."""

import argparse
import contextlib
import io
import json
import os
import tempfile
import unittest

from distribution import load_script

passes = load_script("passes", "tests")


def setup_row(name, status=0):
    return {"name": name, "seconds": 1.0, "started": 0.0, "ended": 1.0, "cpu": 1.0, "status": status,
            "pass": False}


def pass_row(name, passed=3, failed=0, unmatched=()):
    return {"name": name, "seconds": 2.0, "started": 0.0, "ended": 2.0, "cpu": 2.0, "status": 1 if failed else 0,
            "pass": True, "passed": passed, "failed": failed, "skipped": 1, "unmatched": list(unmatched)}


class Table(unittest.TestCase):
    # (case, rows written, steps planned, patterns, exit status, lines expected in the output)
    CASES = [
        ("every step ran and passed", [setup_row("set-up: a"), pass_row("p 1")], ["set-up: a", "p 1"], [],
         0, ["3 passed, 0 failed, 1 skipped"]),
        ("a failed set-up step", [setup_row("set-up: a", 2), pass_row("p 1")], ["set-up: a", "p 1"], [],
         1, ["set-up step failed: set-up: a (its output is above)", "3 passed, 0 failed, 1 skipped"]),
        ("a planned pass that never ran", [setup_row("set-up: a", 2), pass_row("p 1")],
         ["set-up: a", "p 1", "p 2"], [], 1, ["not run: p 2 (a step it needs failed)"]),
        ("a failed test", [pass_row("p 1", failed=1)], ["p 1"], [], 1, ["3 passed, 1 failed, 1 skipped"]),
        ("no test passed", [pass_row("p 1", passed=0)], ["p 1"], [], 1, ["0 passed, 0 failed, 1 skipped"]),
        ("a pattern no pass matched", [pass_row("p 1", unmatched=["Nothing"]), pass_row("p 2", unmatched=["Nothing"])],
         ["p 1", "p 2"], ["Nothing"], 1, ['no test matches "Nothing" in any pass']),
        ("a pattern one pass matched", [pass_row("p 1", unmatched=["Some"]), pass_row("p 2")], ["p 1", "p 2"],
         ["Some"], 0, ["6 passed, 0 failed, 2 skipped"]),
    ]

    def test_each_outcome_is_said_and_sets_the_exit_status(self):
        for case, rows, planned, patterns, status, lines in self.CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as results:
                for i, row in enumerate(rows):
                    with open(os.path.join(results, f"{i}.json"), "w") as f:
                        json.dump(row, f)
                with open(os.path.join(results, "planned"), "w") as f:
                    f.write("".join(name + "\n" for name in planned))
                output = io.StringIO()
                with contextlib.redirect_stdout(output):
                    returned = passes.table(argparse.Namespace(results=results, patterns=patterns))
                printed = output.getvalue().splitlines()
                self.assertEqual(returned, status, output.getvalue())
                for line in lines:
                    self.assertIn(line, printed)
                self.assertRegex(printed[-1], r"^\d+ passed, \d+ failed, \d+ skipped$")


if __name__ == "__main__":
    unittest.main()
