"""The README's commands, each held to the test that runs it as a user
would (the embedding host's output, which the README shows, is compared
line for line by test_commands). A command added to one of its shell blocks
without a test that runs it fails here."""

import os
import re
import unittest

from distribution import ROOT

# A command of the README's shell blocks -> the test file that runs it, and
# the text by which that file runs it.
RUN_BY = {
    "bash scripts/demo.sh": ("tests/tools/test_commands.py", '"scripts/demo.sh"'),
    # The test command is what CI runs (.ci/run); the tests are its passes.
    "bash scripts/test.sh": (".ci/run", "exec bash scripts/test.sh"),
    "python -m build": ("tests/packaging/test_install.py", '"-m", "build"'),
    "pip install dist/tarnivole_ray-0.1.0.tar.gz": ("tests/packaging/test_install.py",
                                                    '"pip", "install", "-q", self.sdist'),
    "pip wheel --config-settings=setup-args=-Dpython.allow_limited_api=true dist/tarnivole_ray-0.1.0.tar.gz":
        ("tests/packaging/test_install.py", '"pip", "wheel", "-q", STABLE_ABI_SETTING'),
}


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def shell_commands(text):
    """Each command line of the ```sh blocks, without its comment."""
    commands = []
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M):
        for line in block.splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                commands.append(line)
    return commands


class Readme(unittest.TestCase):
    def test_every_shell_command_is_run_by_a_test(self):
        commands = shell_commands(read("README.md"))
        self.assertTrue(commands)
        for command in commands:
            with self.subTest(command):
                self.assertIn(command, RUN_BY, "a README command that no test runs")
                path, text = RUN_BY[command]
                self.assertIn(text, read(path), f"{path} no longer runs {command!r}")


if __name__ == "__main__":
    unittest.main()
