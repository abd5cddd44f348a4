"""What one exec of tarnivole.ray keeps of every object it touches: the
expected change of each reference count, per outcome.

The protocol (children/ownership_row.py): the scenario creates the module from its spec
(the create slot runs), takes the counts, runs the exec slot as the import
system does (the module is in sys.modules during exec and removed on failure),
drops its own module reference, collects garbage and takes the counts again.

What the module keeps by design:
- builtins: 2 per exec that got past its set-up: the state's reference and
  the globals' __builtins__;
- the shared runtime module "cython_runtime": 1 per such exec (the state's);
- the module's globals: 1 (the state's). After a failure the module object
  itself is gone, so the globals' count is where it was before the exec;
- each re-exported value: 1 (the module's globals), for the names set;
- zlib, zlib.decompress, the training package, its __dict__ and its
  __all__, the spec, the loader and an inflate result that is rejected:
  nothing.
A later exec overwrites the state's references without releasing them, so
a failed exec followed by a successful one keeps the sum of both.
"""

import json
import textwrap

from scenario import COLLIDING_KEY

# The expected deltas; "values" is one int for every exported value, or a
# list with one per value.
SUCCESS = {"builtins": 2, "cython_runtime": 1, "zlib": 0, "decompress": 0, "package": 0, "package_dict": 0,
           "package_all": 0, "values": 1, "module_dict": 1, "spec": 0, "loader": 0, "rejected": 0}
FAILED = dict(SUCCESS, values=0, module_dict=0)

THREE = '__all__ = ["a", "b", "c"]\na = object()\nb = object()\nc = object()\n'

# Run on the created module: its class becomes one that refuses "é".
REFUSING_TARGET = """
class Refusing(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "\\u00e9":
            raise PermissionError(name)
        super().__setattr__(name, value)
module.__class__ = Refusing
"""

# A zlib whose decompress returns `rejected`, a bytes object the scenario holds.
FAKE_ZLIB = """
import sys, types
rejected = {payload}
fake = types.ModuleType("zlib")
fake.decompress = lambda data: rejected
sys.modules["zlib"] = fake
"""

# name: package source (None: no package), setup run before the counts are
# taken, the exported names tracked, the outcome, and the expected deltas
# (a "values" int applies to every exported value).
ROWS = {
    "success": dict(package=THREE, exports=["a", "b", "c"], outcome="ok", kept=SUCCESS),
    # Names the module cannot store straight into its dict (one is not ASCII):
    # the staged passes take them.
    "success through the staged passes": dict(
        package='__all__ = ["a", "b", "\\u00e9"]\na = object()\nb = object()\nglobals()["\\u00e9"] = object()\n',
        exports=["a", "b", "\u00e9"], outcome="ok", kept=SUCCESS),
    "success without __all__": dict(
        package="import os as _os\na = object()\nb = object()\n_hidden = object()\n",
        exports=["a", "b"], outcome="ok", kept=SUCCESS),
    "package missing": dict(package=None, outcome="ModuleNotFoundError", kept=FAILED),
    "package raises": dict(package="raise LookupError('no data')\n", outcome="LookupError", kept=FAILED),
    "__all__ names a missing attribute": dict(
        package='__all__ = ["a", "gone"]\na = object()\n', exports=["a"], outcome="AttributeError", kept=FAILED),
    "__all__ holds a non-string": dict(
        package='__all__ = ["a", 1]\na = object()\n', exports=["a"], outcome="TypeError", kept=FAILED),
    "__all__ cannot be indexed": dict(
        package='__all__ = {"a"}\na = object()\n', exports=["a"], outcome="TypeError", kept=FAILED),
    "neither __all__ nor __dict__": dict(
        package="import sys\nclass Odd:\n    __slots__ = ()\nsys.modules[__name__] = Odd()\n",
        outcome="ImportError", kept=FAILED),
    # The second pass sets a and b, then cannot encode the third name.
    "unencodable name after two": dict(
        package='__all__ = ["a", "b", "\\udc80"]\na = object()\nb = object()\nglobals()["\\udc80"] = object()\n',
        exports=["a", "b"], outcome="UnicodeEncodeError", kept=dict(FAILED, values=[1, 1])),
    # The alias becomes a module whose attribute setting refuses one
    # non-ASCII name: a and b are set, "é" is not.
    "non-ASCII name refused by the target": dict(
        package='__all__ = ["a", "b", "\\u00e9"]\na = object()\nb = object()\nglobals()["\\u00e9"] = object()\n',
        exports=["a", "b", "\u00e9"], outcome="PermissionError", kept=dict(FAILED, values=[1, 1, 0]),
        after_create=REFUSING_TARGET),
    # A key in the module table whose comparison raises, with the hash of
    # "tarnivole_train": the look-up fails before the package is imported,
    # and that is the import's error.
    "module-table look-up raises": dict(
        package=THREE, outcome="ArithmeticError", kept=FAILED, setup=COLLIDING_KEY),
    "zlib blocked": dict(package=THREE, exports=["a", "b", "c"], outcome="ImportError", kept=FAILED,
                         setup="import sys\nsys.modules['zlib'] = None\n", zlib=False),
    "zlib returns a short result": dict(package=THREE, exports=["a", "b", "c"], outcome="ImportError", kept=FAILED,
                                        setup=FAKE_ZLIB.format(payload="b'?*' + bytes([0])")),
    "zlib returns undecodable bytes": dict(package=THREE, exports=["a", "b", "c"], outcome="UnicodeDecodeError",
                                           kept=FAILED, setup=FAKE_ZLIB.format(payload="bytes([0xff]) * 91")),
    "version mismatch as an error": dict(package=THREE, exports=["a", "b", "c"], outcome="RuntimeWarning",
                                         kept=FAILED, fake_version=True, python_args=("-W", "error::RuntimeWarning")),
    # A failed exec, then the package gains the missing name and a new module
    # object is executed: the state keeps both execs' references.
    "failure, then a retry": dict(
        package='__all__ = ["a", "gone"]\na = object()\n', exports=["a"], outcome="AttributeError", retry=True,
        kept=dict(SUCCESS, builtins=4, cython_runtime=2, module_dict=0)),
}

def child_args(row):
    """The argument of children/ownership_row.py, the protocol, for a row."""
    return [json.dumps({"setup": textwrap.dedent(row.get("setup", "")), "track_zlib": row.get("zlib", True),
                        "exports": row.get("exports", []), "after_create": textwrap.dedent(row.get("after_create", "")),
                        "retry": bool(row.get("retry"))})]


def expected(row):
    """(deltas of the single objects, deltas of the exported values) for a row."""
    kept = row["kept"]
    values = kept["values"]
    if isinstance(values, int):
        values = [values] * len(row.get("exports", []))
    return {k: v for k, v in kept.items() if k != "values"}, values
