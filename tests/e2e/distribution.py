"""What every artifact of the project says of itself (the metadata of its
wheels and sdist), and the project's tools under scripts/ loaded as modules
for the tests that check them."""

import email.parser
import importlib.util
import os
import sys
import sysconfig
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORTED = ("3.10", "3.11", "3.12", "3.13", "3.14", "3.15")
# What a wheel installs besides the module itself: the stub and the typing
# marker, and PyInstaller's hook with the entry point that names its folder.
PAYLOAD = ["tarnivole/_pyinstaller/__init__.py", "tarnivole/_pyinstaller/hook-tarnivole.ray.py",
           "tarnivole/py.typed", "tarnivole/ray.pyi"]
ENTRY_POINTS = "[pyinstaller40]\nhook-dirs = tarnivole._pyinstaller:get_hook_dirs\n"

# A debug interpreter (3.14 and 3.15 have Debian's) runs the module built for
# its release interpreter, whose file suffix lacks the debug "d"; what builds
# or links against the interpreter itself is checked by the release passes.
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")
MODULE_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX").replace(f"{sys.abiflags}-", "-", 1) if DEBUG_INTERPRETER \
    else sysconfig.get_config_var("EXT_SUFFIX")
release_build_only = unittest.skipIf(DEBUG_INTERPRETER, "builds with the release interpreter; the debug pass "
                                                        "runs the module the release pass built")


def load_script(name):
    """scripts/NAME.py as a module."""
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, "scripts", name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check_metadata(test, text):
    """Checks, in `test`, a wheel's METADATA or an sdist's PKG-INFO."""
    metadata = email.parser.Parser().parsestr(text)
    test.assertEqual(metadata["Name"], "tarnivole-ray")
    test.assertEqual(metadata["Version"], "0.1.0")
    test.assertTrue(metadata["Summary"])
    test.assertEqual(metadata["License"], "MIT")
    test.assertEqual(metadata["Requires-Python"], ">=3.10")
    classifiers = metadata.get_all("Classifier")
    test.assertEqual(sorted(c for c in classifiers if c.startswith("Programming Language :: Python :: 3.")),
                     [f"Programming Language :: Python :: {v}" for v in SUPPORTED])
    test.assertIn("License :: OSI Approved :: MIT License", classifiers)
    test.assertEqual(metadata["Description-Content-Type"], "text/markdown")
    with open(os.path.join(ROOT, "README.md")) as f:
        test.assertEqual(metadata.get_payload().strip(), f.read().strip())
