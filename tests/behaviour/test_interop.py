"""The tools users point at modules, each on a fresh interpreter, and the
example embedding host that runs the module as the program's main module."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import pytest

import scenario
from distribution import ROOT


PACKAGE = '''
    """Training package for the tools tests."""
    __all__ = ["Model", "train"]

    class Model:
        """A model."""
        def __init__(self, weight=0.0):
            self.weight = weight

    def train(model):
        """Trains the model.

        >>> train(Model()).weight
        1.0
        """
        model.weight += 1.0
        return model
'''


class Tools(unittest.TestCase):
    def test_tools_see_a_well_formed_module(self):
        out = scenario.run("""
            import contextlib, doctest, importlib, importlib.util, inspect, io, pickle, pydoc, sys
            m = import_ray()
            help_text = io.StringIO()
            with contextlib.redirect_stdout(help_text):
                help(m)
            spec = importlib.util.find_spec("tarnivole.ray")
            model = m.Model(2.5)
            copy = pickle.loads(pickle.dumps(model))
            report(
                reload_same=importlib.reload(m) is m,
                spec=[spec.name, spec.origin == m.__file__, spec.parent],
                doctest=list(doctest.testmod(m, verbose=False)),
                members=[n for n, _ in inspect.getmembers(m) if not n.startswith("_")],
                dir_has=all(n in dir(m) for n in ("Model", "train", "__test__")),
                # Like any module without __all__, pydoc lists only what the module
                # defines itself: here its __test__ data.
                pydoc="tarnivole.ray" in pydoc.render_doc(m) and "__test__ = {}" in pydoc.render_doc(m, renderer=pydoc.plaintext),
                help="Help on module tarnivole.ray" in help_text.getvalue(),
                pickled_class=pickle.loads(pickle.dumps(m.Model)) is m.Model,
                pickled_instance=[type(copy) is m.Model, copy.weight],
                module_of_class=m.Model.__module__,
            )
        """, PACKAGE)
        r = out.result
        self.assertTrue(r["reload_same"])
        self.assertEqual(r["spec"], ["tarnivole.ray", True, "tarnivole"])
        self.assertEqual(r["doctest"], [0, 0])  # __test__ is empty; the names belong to the package
        self.assertEqual(r["members"], ["Model", "train"])
        self.assertTrue(r["dir_has"])
        self.assertTrue(r["pydoc"])
        self.assertTrue(r["help"])
        self.assertTrue(r["pickled_class"])
        self.assertEqual(r["pickled_instance"], [True, 2.5])
        self.assertEqual(r["module_of_class"], "tarnivole_train")

    @unittest.skipIf(scenario.PYPY, "PyPy has no -X importtime")
    def test_importtime_lists_the_module(self):
        out = scenario.run("""
            import subprocess, sys
            proc = subprocess.run([sys.executable, "-X", "importtime", "-c", "import tarnivole.ray"],
                                  capture_output=True, text=True)
            lines = [l for l in proc.stderr.splitlines() if l.endswith(("| tarnivole.ray", "|   tarnivole_train"))]
            report(rc=proc.returncode, lines=len(lines))
        """, PACKAGE)
        self.assertEqual(out.result, {"rc": 0, "lines": 2})

    def test_pydoc_command_and_python_m(self):
        out = scenario.run("""
            import subprocess, sys
            doc = subprocess.run([sys.executable, "-m", "pydoc", "tarnivole.ray"], capture_output=True, text=True)
            as_main = subprocess.run([sys.executable, "-m", "tarnivole.ray"], capture_output=True, text=True)
            report(doc=[doc.returncode, "tarnivole.ray" in doc.stdout, "__test__ = {}" in doc.stdout],
                   main=[as_main.returncode, as_main.stderr.strip().splitlines()[-1]])
        """, PACKAGE)
        self.assertEqual(out.result["doc"], [0, True, True])
        # runpy cannot run an extension module: a clear error, not a crash.
        self.assertEqual(out.result["main"][0], 1)
        self.assertIn("No code object available for tarnivole.ray", out.result["main"][1])


@unittest.skipUnless(shutil.which("c++"), "no C++ compiler")
@pytest.mark.release_build
@pytest.mark.build_machine("the host is compiled by the build machine's C++ compiler, against its libpython")
@pytest.mark.release_interpreter
@unittest.skipIf(scenario.PYPY, "the host embeds CPython through its embedding API and libpython, which PyPy "
                                "has neither of (it embeds through an API of its own)")
class EmbeddingHost(unittest.TestCase):
    def test_host_runs_the_module_as_main(self):
        import importlib.util
        so = importlib.util.find_spec("tarnivole.ray").origin
        with tempfile.TemporaryDirectory() as tmp:
            host = os.path.join(tmp, "tarnivole-host")
            # Built as scripts/host.sh builds it.
            subprocess.run([sys.executable, os.path.join(ROOT, "examples", "host", "build.py"), host], check=True)
            scenario.write_package(tmp, "__all__ = ['Model', 'train']\nclass Model: pass\ndef train(m): return m\n")
            # Another python3 of this version first on PATH, as a system's
            # own may be: a decoy whose prefix holds only the landmark of a
            # standard library. The host starts the interpreter it was built
            # against all the same.
            decoy = os.path.join(tmp, "decoy")
            stdlib = os.path.join(decoy, "lib", "python%d.%d" % sys.version_info[:2])
            os.makedirs(stdlib)
            os.makedirs(os.path.join(decoy, "bin"))
            open(os.path.join(stdlib, "os.py"), "w").close()
            with open(os.path.join(decoy, "bin", "python3"), "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(os.path.join(decoy, "bin", "python3"), 0o755)
            env = dict(os.environ, PATH=os.path.join(decoy, "bin") + os.pathsep + os.environ.get("PATH", ""))
            proc = subprocess.run([host, so], cwd=tmp, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.splitlines(),
                         ["tarnivole.ray runs as __main__", "2 names from tarnivole_train: Model, train"])


if __name__ == "__main__":
    unittest.main()
