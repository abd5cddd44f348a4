"""The installed shared object and the build: exported symbols, needed
libraries, wheel contents, and the refusal of interpreters other than 3.10."""

import importlib.metadata
import importlib.util
import os
import shutil
import subprocess
import tempfile
import unittest

import elf

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def installed_so():
    return importlib.util.find_spec("tarnivole.ray").origin


# A sanitizer build needs its runtimes; these checks are for the release build.
@unittest.skipIf(os.environ.get("TARNIVOLE_SANITIZED"), "sanitizer build")
class SharedObject(unittest.TestCase):
    def test_exports_exactly_the_entry_point_and_the_flag(self):
        self.assertEqual(elf.exported_symbols(installed_so()), elf.EXPORTS)

    def test_needs_only_the_c_library(self):
        needed = elf.needed_libraries(installed_so())
        self.assertTrue(needed <= elf.ALLOWED_NEEDED, needed)

    def test_flag_is_a_four_byte_object(self):
        out = subprocess.run(["readelf", "--dyn-syms", "-W", installed_so()],
                             capture_output=True, text=True, check=True).stdout
        row = next(line for line in out.splitlines() if "__pyx_module_is_main_tarnivole__ray" in line)
        self.assertEqual(row.split()[2:4], ["4", "OBJECT"])

    def test_installed_files_are_the_module_stub_and_marker(self):
        files = importlib.metadata.files("tarnivole-ray")
        payload = sorted(str(f) for f in files if ".dist-info" not in str(f))
        self.assertEqual(len(payload), 3, payload)
        self.assertEqual([payload[0], payload[2]], ["tarnivole/py.typed", "tarnivole/ray.pyi"])
        self.assertRegex(payload[1], r"^tarnivole/ray\.cpython-310-[^/]+\.so$")
        # The parent is a namespace package: nothing else under tarnivole/.
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(installed_so()), "__init__.py")))


@unittest.skipUnless(shutil.which("meson"), "meson not installed")
class ConfigureRefusesOtherInterpreters(unittest.TestCase):
    def test_non_310_interpreter_stops_the_build(self):
        other = "/usr/bin/python3"
        if not os.path.exists(other):
            self.skipTest("no second interpreter")
        with tempfile.TemporaryDirectory() as build:
            native = os.path.join(build, "native.ini")
            with open(native, "w") as f:
                f.write(f"[binaries]\npython = '{other}'\n")
            proc = subprocess.run(["meson", "setup", os.path.join(build, "b"), ROOT,
                                   "--native-file", native], capture_output=True, text=True)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("tarnivole.ray is built only for CPython 3.10", proc.stdout + proc.stderr)


if __name__ == "__main__":
    unittest.main()
