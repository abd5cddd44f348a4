"""End-to-end: importing tarnivole.ray from the installed wheel, each
scenario in a fresh interpreter with its own training package."""

import os
import subprocess
import sys
import sysconfig
import textwrap
import unittest

import scenario
from distribution import ROOT
from scenario import HAS_OWN_GIL, OWN_GIL_REFUSAL, SECOND_INTERPRETER, SIMPLE_PACKAGE, failures

LINE7 = [failures.FILE, failures.FUNCTION, 7]
# The module is built for the interpreter that runs the tests.
MAJOR, MINOR = sys.version_info[:2]
MISMATCH = failures.row("version mismatch as an error", "version filters")
REINIT = failures.row("exec on another module", "reinit")


# The end of the module's file name: the stable-ABI build's, or this
# interpreter's own suffix (a debug interpreter's without its "d": it runs
# the module built for its release interpreter).
MODULE_FILE_SUFFIX = (".abi3.so" if failures.ABI3_FILE else
                      sysconfig.get_config_var("EXT_SUFFIX").replace(sys.abiflags + "-", "-"))


class NormalImport(unittest.TestCase):
    def test_offers_every_public_name_in_order_as_the_same_objects(self):
        out = scenario.run("""
            import builtins, sys, sysconfig, importlib.machinery
            import tarnivole_train as t
            import tarnivole.ray as m
            g = vars(m)
            # the module's dict and getrefcount's argument: no other holder
            # (PyPy counts no references)
            test_refs = sys.getrefcount(g["__test__"]) if hasattr(sys, "getrefcount") else None
            report(
                names=[k for k in g if k in t.__all__],
                same=all(g[k] is getattr(t, k) for k in t.__all__),
                hidden="hidden" in g,
                builtins=g["__builtins__"] is builtins,
                test=g["__test__"],
                test_refs=test_refs,
                registered=sys.modules["tarnivole.ray"] is m,
                runtime="cython_runtime" in sys.modules,
                name=m.__name__, package=m.__package__, doc=g.get("__doc__", "absent"),
                file_is_so=m.__file__.endswith(SUFFIX),
                loader=isinstance(m.__loader__, importlib.machinery.ExtensionFileLoader),
                has_path=hasattr(m, "__path__"),
                calls=m.train(m.Model()),
            )
        """.replace("SUFFIX", repr(MODULE_FILE_SUFFIX)), SIMPLE_PACKAGE)
        # One comparison of the whole report, so that a failure shows which
        # entries differ.
        self.assertEqual(out.result, {
            "names": ["Model", "train", "rate"], "same": True, "hidden": False, "builtins": True,
            "test": {}, "test_refs": None if scenario.PYPY else 2, "registered": True, "runtime": True,
            "name": "tarnivole.ray", "package": "tarnivole", "doc": None, "file_is_so": True, "loader": True,
            "has_path": False, "calls": "trained",
        })

    def test_exported_test_dict_is_replaced_by_a_new_empty_one(self):
        out = scenario.run("""
            import tarnivole_train as t
            import tarnivole.ray as m
            report(empty=m.__test__ == {}, new=m.__test__ is not t.__test__)
        """, '__all__ = ["__test__"]\n__test__ = {"x": "doc"}\n')
        self.assertEqual(out.result, {"empty": True, "new": True})

    def test_a_replaced_values_finalizer_that_empties_the_package_leaves_the_values_read(self):
        # The package's import sets "x" on the alias, which is in the module
        # table by then, to an object whose finalizer empties the package's
        # dict. Setting the package's "x" on the alias drops that object
        # while the names after it are still to be set: their values, which
        # only the package's dict held, are the star import's own by then.
        out = scenario.run("""
            import builtins
            import tarnivole.ray as m
            report(alive=[ref() is not None for ref in builtins.refs],
                   same=[getattr(m, k) is ref() for k, ref in zip("abc", builtins.refs)],
                   x=m.x, emptied=builtins.emptied)
        """, """
            import builtins, sys, weakref
            class Value:
                pass
            class Emptier:
                def __del__(self, namespace=globals(), builtins=builtins):
                    namespace.clear()
                    builtins.emptied = True
            builtins.emptied = False
            sys.modules["tarnivole.ray"].x = Emptier()
            __all__ = ["x", "a", "b", "c"]
            x = "x"
            a, b, c = Value(), Value(), Value()
            builtins.refs = [weakref.ref(a), weakref.ref(b), weakref.ref(c)]
        """)
        # PyPy runs the finalizer when its collector gets to it.
        expected = {"alive": [True] * 3, "same": [True] * 3, "x": "x", "emptied": True}
        result = dict(out.result)
        if scenario.PYPY:
            del expected["emptied"], result["emptied"]
        self.assertEqual(result, expected)

    @unittest.skipIf(scenario.PYPY, "PyPy's own setattr leaves no key that is the str sys.intern returns")
    def test_names_the_package_writes_into_its_dict_are_set_as_interned_keys(self):
        # Setting an attribute interns its name; writing into a dict does
        # not. The alias sets each name, so it must intern the ones the
        # package made at run time and wrote into its dict itself.
        out = scenario.run("""
            import sys
            import tarnivole.ray as m
            keys = [k for k in vars(m) if k.startswith("made_")]
            report(keys=keys, interned=[k is sys.intern("".join(["made_", k[5:]])) for k in keys])
        """, """
            made = ["".join(["made_", str(i)]) for i in range(3)]
            globals().update((name, i) for i, name in enumerate(made))
            __all__ = list(made)
        """)
        self.assertEqual(out.result, {"keys": ["made_0", "made_1", "made_2"], "interned": [True] * 3})

    def test_package_without_all_exports_names_not_starting_with_underscore(self):
        out = scenario.run("""
            import tarnivole.ray as m
            report(names=sorted(k for k in vars(m) if not k.startswith("__")))
        """, "import os as _os\nvisible = 1\n_private = 2\ndef helper(): pass\n")
        self.assertEqual(out.result["names"], ["helper", "visible"])

    def test_a_package_whose_name_is_gone_or_not_a_str_gives_its_names(self):
        # PyPy's own star import reads the package's __name__ and fails
        # here; the alias reads none, as CPython's does.
        for title, statement in (("deleted", "del __name__"), ("not a str", "__name__ = 5")):
            with self.subTest(title):
                out = scenario.run("""
                    import tarnivole.ray as m
                    report(names=sorted(k for k in vars(m) if not k.startswith("__")))
                """, f"a = 1\nb = 2\n{statement}\n")
                self.assertEqual(out.result, {"names": ["a", "b"]})

    def test_a_spec_of_only_name_and_origin_leaves_the_other_module_attributes_none(self):
        # The create slot called directly, with a spec that lacks loader and
        # parent: the module holds them as the module type makes them.
        out = scenario.run("""
            import importlib.util, types
            found = importlib.util.find_spec("tarnivole.ray")
            m = found.loader.create_module(types.SimpleNamespace(name="tarnivole.ray", origin=found.origin))
            report(attributes={k: repr(vars(m).get(k, "absent"))
                               for k in ("__name__", "__doc__", "__loader__", "__package__", "__spec__")},
                   file=m.__file__ == found.origin)
        """, SIMPLE_PACKAGE)
        self.assertEqual(out.result, {"attributes": {"__name__": "'tarnivole.ray'", "__doc__": "None",
                                                     "__loader__": "None", "__package__": "None",
                                                     "__spec__": "None"}, "file": True})


@unittest.skipIf(sys.version_info < (3, 15), "lazy imports are new in 3.15")
class LazyImports(unittest.TestCase):
    """A package whose names are lazy imports: the alias resolves each as the
    interpreter's own from-import does, and a resolution that fails fails the
    import as the interpreter's fails it."""

    CHILD = """
        import sys
        import tarnivole_train as t
        lazy_before = sorted(k for k, v in vars(t).items() if type(v).__name__ == "lazy_import")
        r = attempt(import_ray)
        alias = {k: v for k, v in vars(sys.modules["tarnivole.ray"]).items() if not k.startswith("_")} if "value" in r else {}
        ns = {}
        exec("from tarnivole_train import *", ns)
        names = [k for k in ns if not k.startswith("_")]
        report(lazy_before=lazy_before, error=r.get("error"), names=list(alias), oracle_names=names,
               same=all(alias[k] is ns[k] for k in names) if alias else None,
               types=sorted({type(v).__name__ for v in alias.values()}))
    """

    def test_lazy_names_come_through_resolved(self):
        for title, package in (
                ("named in __all__", "lazy import colorsys\nlazy from quopri import encodestring\n"
                                     "__all__ = ['colorsys', 'encodestring']\n"),
                ("taken from __dict__", "lazy import colorsys\nlazy from quopri import encodestring\nplain = 1\n")):
            with self.subTest(title):
                r = scenario.run(self.CHILD, package).result
                self.assertEqual(r["lazy_before"], ["colorsys", "encodestring"])
                self.assertIsNone(r["error"])
                self.assertEqual(r["names"], r["oracle_names"])
                self.assertTrue(r["same"])
                self.assertNotIn("lazy_import", r["types"])

    def test_the_lazy_import_type_has_none_of_the_flags_of_values_never_lazy(self):
        # The alias looks the lazy-import type up only for a value whose type
        # has none of these flags (runtime/compat.h, __Pyx_never_lazy): the
        # builtin int, list, tuple, bytes, str, dict, exception and type
        # bases, and method descriptors (functions).
        never_lazy = sum(1 << bit for bit in (17, 24, 25, 26, 27, 28, 29, 30, 31))
        out = scenario.run("""
            import types
            t = types.LazyImportType
            report(flags=t.__flags__, mro=[c.__name__ for c in t.__mro__])
        """)
        self.assertEqual(out.result["flags"] & never_lazy, 0, hex(out.result["flags"]))
        self.assertEqual(out.result["mro"], ["lazy_import", "object"])

    def test_a_lazy_import_that_cannot_be_resolved_fails_as_the_interpreter_does(self):
        out = scenario.run("report(r=attempt(import_ray), oracle=interpreter_star())",
                           "lazy import tarnivole_absent\nok = 1\n__all__ = ['ok', 'tarnivole_absent']\n")
        oracle = out.result["oracle"]
        self.assertEqual(oracle["type"], "ModuleNotFoundError")
        self.assertEqual(out.result["r"]["error"], dict(oracle, entries=[LINE7]))


class FailedImports(unittest.TestCase):
    def test_a_trace_or_profile_function_sees_no_frame_of_the_alias(self):
        # The traceback entry's frame never runs: neither a trace function
        # nor a profile function sees it, at the first failure or a later
        # one (which reuses the entry's code).
        out = scenario.run("""
            import sys
            seen = []
            def watch(frame, event, arg):
                if frame.f_code.co_filename == "tarnivole/ray.cpp":
                    seen.append(event)
                return watch
            sys.settrace(watch)
            sys.setprofile(watch)
            r = [attempt(import_ray), attempt(import_ray)]
            sys.settrace(None)
            sys.setprofile(None)
            import gc
            gc.collect()
            report(errors=[e["error"]["type"] for e in r], entries=[e["error"]["entries"] for e in r], seen=seen)
        """)
        self.assertEqual(out.result, {"errors": ["ModuleNotFoundError"] * 2, "entries": [[LINE7]] * 2, "seen": []})

    def test_failures_report_the_exception_and_the_line(self):
        # Every row of the failure table (tests/failures.json) that a whole
        # import takes: its package and set-up in a fresh interpreter. A
        # message the interpreter words itself, which may change between
        # versions, is what its own from-import of the same package says.
        for row in failures.rows("import"):
            with self.subTest(row.title):
                oracle = "interpreter_star()" if row.by == "interpreter" else "None"
                out = scenario.run(row.setup + "import sys\nr = attempt(import_ray)\n"
                                   f"report(r=r, left='tarnivole.ray' in sys.modules, oracle={oracle})\n",
                                   row.package, python_args=row.python_args)
                seen = out.result["r"].get("error")
                expected = row.expected(seen)
                if row.by == "interpreter":
                    self.assertEqual(out.result["oracle"]["type"], row.exception)
                    expected["message"] = out.result["oracle"]["message"]
                self.assertEqual(out.result["r"], {"error": expected})
                self.assertFalse(out.result["left"])

    def test_entry_needs_the_globals_builtins_but_not_their_name(self):
        # A package that takes a global out of the alias, then fails: up to
        # 3.13 the interpreter cannot make the entry's frame without
        # __builtins__, and the import fails without the entry; from 3.14 it
        # makes it with its own builtins, and so does PyPy. __name__ none
        # needs, nor any other global.
        no_builtins = [LINE7] if sys.version_info >= (3, 14) or scenario.PYPY else []
        for removed, entries in (("__name__", [LINE7]), ("__builtins__", no_builtins), ("__package__", [LINE7])):
            with self.subTest(removed):
                out = scenario.run("report(r=attempt(import_ray))", (
                    "import sys\n"
                    f"del sys.modules['tarnivole.ray'].__dict__[{removed!r}]\n"
                    "raise KeyError('after removing a global')\n"))
                self.assertEqual(out.result["r"]["error"], {"type": "KeyError", "message": "'after removing a global'",
                                                            "entries": entries})

    def test_retry_after_the_cause_is_gone_gives_a_new_module(self):
        out = scenario.run("""
            import builtins, sys, os
            builtins.seen = []
            first = attempt(import_ray)
            with open("tarnivole_train.py", "w") as f:
                f.write("import sys, builtins\\n"
                        "builtins.seen.append(sys.modules['tarnivole.ray'])\\n"
                        "__all__ = ['ok']\\nok = True\\n")
            sys.modules.pop("tarnivole_train", None)
            m = import_ray()
            report(first=first, ok=m.ok, new=m is not seen[0], modules=len(seen))
        """, "import sys, builtins\nbuiltins.seen.append(sys.modules['tarnivole.ray'])\n"
             "raise RuntimeError('not yet')\n")
        r = out.result
        self.assertEqual(r["first"]["error"]["entries"], [LINE7])
        self.assertTrue(r["ok"])
        self.assertEqual(r["modules"], 2)
        self.assertTrue(r["new"])

    def test_second_failure_at_the_same_line_reuses_the_code_object(self):
        out = scenario.run("""
            def code_of(exc):
                tb = exc.__traceback__
                while tb.tb_next:
                    tb = tb.tb_next
                return tb.tb_frame.f_code
            codes = []
            for _ in range(2):
                try:
                    import_ray()
                except ModuleNotFoundError as exc:
                    codes.append(code_of(exc))
            report(same=codes[0] is codes[1], name=codes[0].co_name,
                   file=codes[0].co_filename, line=codes[0].co_firstlineno)
        """)
        self.assertEqual(out.result, {"same": True, "name": "init tarnivole.ray",
                                      "file": "tarnivole/ray.cpp", "line": 7})

    def test_zlib_blocked_fails_without_a_module_entry(self):
        # The failure table's row, then a retry once zlib is back.
        row = failures.row("zlib blocked", "import")
        out = scenario.run(row.setup + textwrap.dedent("""
            first = attempt(import_ray)
            del sys.modules["zlib"]
            report(first=first, retry=import_ray().a is __import__("tarnivole_train").a)
        """), row.package)
        self.assertEqual(out.result["first"], {"error": row.expected()})
        self.assertTrue(out.result["retry"])


class SourceLines(unittest.TestCase):
    """A traceback shows the source line of its entry when it can read the
    file, as it can from the project's root: lines 1 and 7 of
    tarnivole/ray.cpp must read as what they stand for."""

    def test_lines_one_and_seven_name_the_set_up_and_the_star_import(self):
        with open(os.path.join(ROOT, "tarnivole", "ray.cpp")) as f:
            lines = f.read().splitlines()
        self.assertTrue(lines[0].startswith("// tarnivole.ray module set-up"), lines[0])
        self.assertIn("__test__ = {}", lines[0])
        self.assertEqual(lines[6], "// from tarnivole_train import *")

    def test_a_failure_run_from_the_project_root_shows_the_star_import(self):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        proc = subprocess.run([sys.executable, "-c", "import tarnivole.ray"], cwd=ROOT, env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertIn('  File "tarnivole/ray.cpp", line 7, in init tarnivole.ray\n'
                      '    // from tarnivole_train import *\n', proc.stderr)
        self.assertTrue(proc.stderr.rstrip().endswith("ModuleNotFoundError: No module named 'tarnivole_train'"),
                        proc.stderr)


@unittest.skipUnless(scenario.version_query_replaceable(),
                     "this interpreter's executable defines its C API itself: nothing can stand in for it")
class VersionMismatch(unittest.TestCase):
    """A stand-in version query preloaded into the interpreter, as a host could."""

    def run_as(self, version, *python_args):
        return scenario.run("""
            import warnings
            with warnings.catch_warnings(record=True) as log:
                r = attempt(lambda: import_ray().a)
            report(r=r, warnings=[f"{w.category.__name__}: {w.message}" for w in log])
        """, "__all__ = ['a']\na = 1\n", python_args=python_args, env=scenario.fake_version_env(version))

    def test_filters_decide_between_warning_silence_and_failure(self):
        other_minor = MISMATCH.fake_version
        warned = f"{MISMATCH.exception}: {MISMATCH.message}"
        cases = [
            ("other minor, default", other_minor, (), {"value": 1}, [warned]),
            ("other minor, ignored", other_minor, ("-W", "ignore::RuntimeWarning"), {"value": 1}, []),
            # The failure table's row: warnings as errors.
            ("other minor, error", other_minor, MISMATCH.python_args, {"error": MISMATCH.expected()}, []),
            ("same minor, other micro", f"{MAJOR}.{MINOR}.0a1+ (heads)", ("-W", "error::RuntimeWarning"),
             {"value": 1}, []),
        ]
        if failures.STABLE_ABI:
            # Built for 3.10 and every later version: a later one is no mismatch.
            cases.append(("later minor, stable ABI", f"{MAJOR}.{MINOR + 1}.0 (main)", ("-W", "error::RuntimeWarning"),
                          {"value": 1}, []))
        for title, version, args, expected, warned in cases:
            with self.subTest(title):
                out = self.run_as(version, *args)
                self.assertEqual(out.result["r"], expected)
                self.assertEqual(out.result["warnings"], warned)


class ModuleTableAndReinitialisation(unittest.TestCase):
    def test_a_failed_exec_under_another_name_leaves_no_entry_of_its_own(self):
        # A vendored copy, loaded under a name of its own: its exec registers
        # the module under tarnivole.ray, and removes that entry when it
        # fails, unless something else holds it by then; so that a later
        # import, once the package exists, starts again.
        code = """
            import importlib, importlib.util, os, sys
            path = importlib.util.find_spec("tarnivole.ray").origin
            spec = importlib.util.spec_from_file_location("vend.ray", path)
            m = importlib.util.module_from_spec(spec)
            failed = attempt(lambda: spec.loader.exec_module(m))["error"]["type"]
            left = sys.modules.get("tarnivole.ray")
            left = "the failed module" if left is m else left
            sys.modules.pop("tarnivole.ray", None)
            sys.modules.pop("tarnivole_train", None)
            with open("tarnivole_train.py", "w") as f:
                f.write("__all__ = ['a']\\na = 1\\n")
            importlib.invalidate_caches()
            report(failed=failed, left=left, retry=import_ray().a)
        """
        cases = [
            ("package missing", None, {"failed": "ModuleNotFoundError", "left": None, "retry": 1}),
            ("package raises", "raise LookupError('not yet')\n", {"failed": "LookupError", "left": None, "retry": 1}),
            # The entry replaced while the package imports: it is another's.
            ("entry replaced", "import sys\nsys.modules['tarnivole.ray'] = 'another'\nraise LookupError('not yet')\n",
             {"failed": "LookupError", "left": "another", "retry": 1}),
        ]
        for title, package, expected in cases:
            with self.subTest(title):
                self.assertEqual(scenario.run(code, package).result, expected)

    def test_exec_registers_the_module_only_when_the_table_lacks_it(self):
        out = scenario.run("""
            import importlib.util, sys
            spec = importlib.util.find_spec("tarnivole.ray")
            sentinel = object()
            sys.modules["tarnivole.ray"] = sentinel
            m = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(m)
            kept = sys.modules["tarnivole.ray"] is sentinel
            report(kept=kept, a=m.a)
        """, "__all__ = ['a']\na = 1\n")
        self.assertEqual(out.result, {"kept": True, "a": 1})
        out = scenario.run("""
            import importlib.util, sys
            spec = importlib.util.find_spec("tarnivole.ray")
            m = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(m)
            report(registered=sys.modules["tarnivole.ray"] is m)
        """, "__all__ = ['a']\na = 1\n")
        self.assertTrue(out.result["registered"])

    def test_reload_and_repeated_exec_change_nothing(self):
        out = scenario.run("""
            import importlib
            m = import_ray()
            m.a = "changed"
            again = importlib.reload(m)
            m.__loader__.exec_module(m)
            report(same=again is m, a=m.a)
        """, "__all__ = ['a']\na = 1\n")
        self.assertEqual(out.result, {"same": True, "a": "changed"})

    @unittest.skipIf(scenario.PYPY, "PyPy's ctypes has no pythonapi or py_object: no Python code can hand the exec "
                                    "slot another module object there (the C-level tests do, on CPython)")
    def test_exec_on_another_module_object_is_refused(self):
        out = scenario.run("""
            import ctypes, sys, types
            m = import_ray()
            lib = ctypes.PyDLL(m.__file__)
            lib.PyInit_ray.restype = ctypes.c_void_p  # the static definition record
            definition = lib.PyInit_ray()
            exec_def = ctypes.pythonapi.PyModule_ExecDef
            exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
            other = types.ModuleType("other")
            r = attempt(lambda: exec_def(other, definition))
            still = sys.modules["tarnivole.ray"] is m
            # The module the state holds is still the one a new import gets.
            del sys.modules["tarnivole.ray"]
            report(r=r, still=still, held=import_ray() is m, other=sorted(vars(other)))
        """, "__all__ = ['a']\na = 1\n")
        self.assertEqual(out.result["r"]["error"], REINIT.expected())
        self.assertTrue(out.result["still"])
        self.assertTrue(out.result["held"])
        self.assertEqual(out.result["other"], ["__doc__", "__loader__", "__name__", "__package__", "__spec__"])

    def test_is_main_flag_set_by_the_host_renames_the_module(self):
        out = scenario.run("""
            import ctypes, importlib.util, sys
            path = importlib.util.find_spec("tarnivole.ray").origin
            flag = ctypes.c_int.in_dll(ctypes.CDLL(path), "__pyx_module_is_main_tarnivole__ray")
            initial = flag.value
            flag.value = 1
            m = import_ray()
            report(initial=initial, name=m.__name__, key=sys.modules["tarnivole.ray"] is m, a=m.a)
        """, "__all__ = ['a']\na = 1\n")
        self.assertEqual(out.result, {"initial": 0, "name": "__main__", "key": True, "a": 1})

    def test_training_package_importing_the_alias_again(self):
        out = scenario.run("""
            import builtins
            m = import_ray()
            report(same=builtins.inner is m, inner_had_a=builtins.inner_had_a, a=m.a)
        """, """
            import builtins, importlib, sys
            del sys.modules["tarnivole.ray"]
            builtins.inner = importlib.import_module("tarnivole.ray")
            builtins.inner_had_a = hasattr(builtins.inner, "a")
            __all__ = ["a"]
            a = 1
        """)
        self.assertEqual(out.result, {"same": True, "inner_had_a": False, "a": 1})


# From 3.12 a subinterpreter with its own GIL refuses an extension module
# that does not declare support for it before the module's create runs, with
# the interpreter's own message (OWN_GIL_REFUSAL); one that shares the GIL
# reaches the module's own one-interpreter check.


@unittest.skipIf(scenario.PYPY, scenario.PYPY_NO_SUBINTERPRETERS)
class SecondInterpreter(unittest.TestCase):
    def test_refused_after_success_in_the_main_interpreter(self):
        out = scenario.run("""
            import sys
            m = import_ray()
            subs = [in_subinterpreter("legacy", IMPORT_IN_SUBINTERPRETER) for _ in range(3)]
            own = in_subinterpreter("own_gil", IMPORT_IN_SUBINTERPRETER) if sys.version_info >= (3, 12) else None
            report(subs=subs, own=own, a=import_ray().a, same=import_ray() is m)
        """, "__all__ = ['a']\na = 1\n")
        self.assertEqual(out.result["subs"], [f"ImportError: {SECOND_INTERPRETER}"] * 3)
        self.assertEqual(out.result["own"], OWN_GIL_REFUSAL if HAS_OWN_GIL else None)
        self.assertEqual((out.result["a"], out.result["same"]), (1, True))

    def test_first_interpreter_to_create_the_module_keeps_it(self):
        out = scenario.run("""
            report(sub=in_subinterpreter("legacy", IMPORT_IN_SUBINTERPRETER), main=attempt(import_ray))
        """, "__all__ = ['a']\na = 1\n")
        self.assertEqual(out.result["sub"], "imported")
        self.assertEqual(out.result["main"]["error"],
                         failures.row("second interpreter", "subinterpreters").expected())

    @unittest.skipUnless(HAS_OWN_GIL, "subinterpreters with their own GIL exist from 3.12")
    def test_own_gil_refusal_comes_before_create_and_claims_nothing(self):
        out = scenario.run("""
            own = in_subinterpreter("own_gil", IMPORT_IN_SUBINTERPRETER)
            report(own=own, main=attempt(lambda: import_ray().a))
        """, "__all__ = ['a']\na = 1\n")
        self.assertEqual(out.result, {"own": OWN_GIL_REFUSAL, "main": {"value": 1}})


if __name__ == "__main__":
    unittest.main()
