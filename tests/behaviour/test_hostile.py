"""Hostile training packages against an independent model.

A seeded generator writes training packages of unusual shapes: `__all__` as a
list, tuple, custom sequence, set, string or None, or missing; entries that
are duplicates, non-strings, empty, unencodable, private or missing; module
`__getattr__` hooks that raise or return a new value per fetch, or that
change `__all__` while it is read; an object that is not a module in the
module table. For each package, a fresh process (forked from one
interpreter that has imported nothing of the project) imports tarnivole.ray,
then loads the same package again and applies a model of the from-import-all
semantics written here in Python; both must give the same names, in the same
order, with the same values, or the same exception type. The interpreter's
own `from tarnivole_train import *`, run in a module of the same interpreter
on the package loaded afresh, is the oracle for the messages (which differ
between interpreter versions) and for the names: the alias must give its
exception type and message, except where the alias is documented to differ
(a non-str name fails as an attribute fetch does; every name must encode
as UTF-8), and where the model says so. On PyPy the model iterates the
names, as PyPy's own star import and the alias there do; and where the
object in the module table, a module or not, has no `__name__` or one that
is not a str, PyPy's own star import fails for it (it reads the name for its
messages) while the alias does not: no oracle there, and the model's
messages stand.

TARNIVOLE_HOSTILE_CASES and TARNIVOLE_HOSTILE_SEED change the count and seed.
"""

import os
import random
import sys
import unittest

import scenario

CASES = int(os.environ.get("TARNIVOLE_HOSTILE_CASES", "400"))
SEED = int(os.environ.get("TARNIVOLE_HOSTILE_SEED", "20261214"))

GETATTR_HOOKS = {
    "none": "",
    "attribute_error": "def __getattr__(name):\n    raise AttributeError(name)\n",
    "key_error": ("def __getattr__(name):\n    if name.startswith('__'):\n        raise AttributeError(name)\n"
                  "    raise KeyError(name)\n"),
    "value_error_everywhere": "def __getattr__(name):\n    raise ValueError(name)\n",
    "value": ("def __getattr__(name):\n    if name.startswith('__'):\n        raise AttributeError(name)\n"
              "    return 'got:' + name\n"),
    "counter": ("_count = [0]\ndef __getattr__(name):\n    if name.startswith('__'):\n        raise AttributeError(name)\n"
                "    _count[0] += 1\n    return _count[0]\n"),
    "mutating": ("def __getattr__(name):\n    if name.startswith('__'):\n        raise AttributeError(name)\n"
                 "    a = globals().get('__all__')\n"
                 "    if isinstance(a, list):\n"
                 "        if len(a) < 12:\n            a.append('n0')\n"
                 "        elif a:\n            a.pop(0)\n"
                 "    return 'mutated:' + name\n"),
}

ENTRY_POOL = ["n0", "n1", "n2", "n3", "", "\\udc80bad", "_p", "__version__", "__name__", "__test__",
              "ghost", 1, None, "é"]


def make_package(seed):
    """Source of tarnivole_train.py for one seed."""
    rng = random.Random(seed)
    lines = ["import sys"]
    for i in range(rng.randint(0, 4)):
        lines.append(f"n{i} = ({seed}, 'n{i}')")
    if rng.random() < 0.5:
        lines.append("globals()[''] = 'empty'")
    if rng.random() < 0.3:
        lines.append("globals()['\\udc80bad'] = 'unencodable'")
    if rng.random() < 0.3:
        lines.append("globals()[5] = 'int key'")
    if rng.random() < 0.5:
        lines.append("globals()['é'] = 'accent'")
    lines.append("_p = 'private'\n__version__ = '1.0'\n__test__ = {'doc': 'exported'}")
    hook = rng.choice(list(GETATTR_HOOKS))
    lines.append(GETATTR_HOOKS[hook])
    entries = [rng.choice(ENTRY_POOL) for _ in range(rng.randint(0, 7))]
    if entries and rng.random() < 0.3:
        entries.append(rng.choice(entries))  # a duplicate
    literal = "[" + ", ".join(repr(e) if not isinstance(e, str) else f"'{e}'" for e in entries) + "]"
    shape = rng.choice(["list", "list", "tuple", "custom", "set", "none", "str", "absent", "absent", "raising"])
    if shape == "list":
        lines.append(f"__all__ = {literal}")
    elif shape == "tuple":
        lines.append(f"__all__ = tuple({literal})")
    elif shape == "custom":
        lines.append("class _Seq:\n    def __init__(self, items):\n        self.items = items\n"
                     "    def __getitem__(self, i):\n        return self.items[i]\n"
                     f"__all__ = _Seq({literal})")
    elif shape == "set":
        lines.append(f"__all__ = set(x for x in {literal} if x is not None)")
    elif shape == "none":
        lines.append("__all__ = None")
    elif shape == "str":
        lines.append("__all__ = 'n0'")
    elif shape == "raising":
        lines.append("def __getattr__(name):\n    if name == '__all__':\n        raise LookupError('no all')\n"
                     "    raise AttributeError(name)")
    if rng.random() < 0.1:
        lines.append("class _Obj:\n    pass\n_o = _Obj()\n"
                     "_o.__dict__.update((k, v) for k, v in list(globals().items())\n"
                     "                   if not (isinstance(k, str) and k.startswith('__') and k != '__all__'))\n"
                     "sys.modules[__name__] = _o")
    return "\n".join(lines) + "\n"


CHILD = r"""
import importlib.util, sys

OWN = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
       "__builtins__", "__test__"}

PYPY = sys.implementation.name == "pypy"

def names_of(names, d, skip):
    # The names in order: by index until IndexError; on PyPy by iteration
    # of __all__, or of the __dict__ itself.
    if PYPY:
        yield from (d if skip else names)
        return
    pos = 0
    while True:
        try:
            name = names[pos]
        except IndexError:
            return
        pos += 1
        yield name

def model_star(pkg):
    # from-import-all, as the import statement defines it.
    d = None
    try:
        names = pkg.__all__
        skip = False
    except AttributeError:
        try:
            d = pkg.__dict__
        except AttributeError:
            raise ImportError("from-import-* object has no __dict__ and no __all__")
        names = list(d.keys())
        skip = True
    staging = {}
    for name in names_of(names, d, skip):
        if skip and isinstance(name, str) and name[:1] == "_":
            continue
        if not isinstance(name, str):
            raise TypeError(f"attribute name must be string, not '{type(name).__name__}'")
        staging[name] = getattr(pkg, name)
    for name in staging:
        name.encode("utf-8")
    return list(staging.items())

def model():
    # Load the package afresh as the import system would, then star-import.
    sys.modules.pop("tarnivole_train", None)
    spec = importlib.util.spec_from_file_location("tarnivole_train", "tarnivole_train.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules["tarnivole_train"] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop("tarnivole_train", None)
        raise
    pkg = sys.modules["tarnivole_train"]
    try:
        getattr(pkg, "__path__")  # the import function's package test
    except AttributeError:
        pass
    return [(n, repr(v)) for n, v in model_star(pkg) if n != "__test__"]

def real():
    m = import_ray()
    g = vars(m)
    return m, g

def oracle():
    # The interpreter's own from-import-all, in a module of this interpreter.
    sys.modules.pop("tarnivole_train", None)
    namespace = {}
    try:
        exec("from tarnivole_train import *", namespace)
    except BaseException as exc:
        source = sys.modules.get("tarnivole_train")
        if PYPY and isinstance(exc, (AttributeError, TypeError)) \
                and not isinstance(getattr(source, "__name__", None), str):
            return {"unavailable": True}
        return {"error": type(exc).__name__, "message": str(exc)}
    return {"ok": True, "names": [[n, repr(v)] for n, v in namespace.items()
                                  if n not in ("__builtins__", "__test__")]}

try:
    m, g = real()
    real_result = {"ok": True, "test": g["__test__"] == {} and type(g["__test__"]) is dict}
except BaseException as exc:
    real_result = {"error": type(exc).__name__, "message": str(exc),
                   "lines": sorted({e[2] for e in module_entries(exc)})}
    m = g = None

try:
    expected = model()
    model_result = {"ok": True, "names": [[n, v] for n, v in expected]}
except BaseException as exc:
    expected = None
    model_result = {"error": type(exc).__name__, "message": str(exc)}

oracle_result = oracle()

compare = {}
if g is not None and expected is not None:
    names = [n for n, _ in expected]
    compare["values"] = [[n, repr(g[n]) if n in g else "<missing>"] for n in names]
    compare["expected_values"] = [[n, v] for n, v in expected]
    compare["order"] = [k for k in g if k not in OWN and k in set(names)]
    compare["expected_order"] = [n for n in names if n not in OWN]
    compare["extra"] = sorted(repr(k) for k in g if k not in OWN and k not in set(names))
report(real=real_result, model=model_result, oracle=oracle_result, compare=compare)
"""


def expected_message(model, oracle):
    """The message the alias must give when the model says it fails: the
    interpreter's own for the same operation, but for the two documented
    differences, whose messages the model gives."""
    if model["error"] == "TypeError" and model["message"].startswith("attribute name must be string"):
        # The interpreter checks a name's type itself (and names the module
        # in its message); the alias fetches the attribute.
        return model["message"]
    if oracle.get("unavailable"):
        return model["message"]
    if "error" not in oracle:
        # The interpreter does not encode names; the alias must.
        assert model["error"] == "UnicodeEncodeError", (model, oracle)
        return model["message"]
    assert oracle["error"] == model["error"], (model, oracle)
    return oracle["message"]


class HostilePackages(unittest.TestCase):
    def test_real_import_matches_the_model(self):
        outcomes = {}
        seeds = range(SEED, SEED + CASES)
        # Each package in a process of its own, forked from one interpreter.
        for seed, out in zip(seeds, scenario.run_forked(CHILD, [make_package(seed) for seed in seeds])):
            with self.subTest(seed=seed):
                self.assertEqual(out.returncode, 0, f"{out.stderr[-2000:]}\n{make_package(seed)}")
                r = out.result
                real, model, oracle = r["real"], r["model"], r["oracle"]
                key = model.get("error", "ok")
                outcomes[key] = outcomes.get(key, 0) + 1
                if "error" in model:
                    self.assertEqual(real.get("error"), model["error"], make_package(seed))
                    self.assertTrue(set(real.get("lines", [])) <= {7}, real)
                    self.assertEqual(real["message"], expected_message(model, oracle), make_package(seed))
                else:
                    self.assertTrue(real.get("ok"), f"{real}\n{make_package(seed)}")
                    self.assertTrue(real["test"])
                    c = r["compare"]
                    self.assertEqual(c["values"], c["expected_values"], make_package(seed))
                    self.assertEqual(c["order"], c["expected_order"], make_package(seed))
                    self.assertEqual(c["extra"], [], make_package(seed))
                    if not oracle.get("unavailable"):
                        self.assertEqual(oracle.get("names"), model["names"], make_package(seed))
        print(f"\n  generated packages: {CASES} (seed {SEED}); outcomes {dict(sorted(outcomes.items()))}",
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
