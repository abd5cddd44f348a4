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

from scenario import failures

# The expected deltas; "values" is one int for every exported value, or a
# list with one per value.
SUCCESS = {"builtins": 2, "cython_runtime": 1, "zlib": 0, "decompress": 0, "package": 0, "package_dict": 0,
           "package_all": 0, "values": 1, "module_dict": 1, "spec": 0, "loader": 0, "rejected": 0}
FAILED = dict(SUCCESS, values=0, module_dict=0)

THREE = '__all__ = ["a", "b", "c"]\na = object()\nb = object()\nc = object()\n'


def failure(row):
    """The failure table's row (tests/failures.json) as a row of this table:
    a failed exec keeps one reference to each value the alias was set to."""
    kept = dict(FAILED, values=[int(name in row.set) for name in row.exports]) if row.set else FAILED
    return dict(package=row.package, setup=row.setup, after_create=row.after_create, exports=row.exports,
                outcome=row.exception, kept=kept, fake_version=row.fake_version, python_args=row.python_args)


# name: package source (None: no package), setup run before the counts are
# taken, code run on the created module, the exported names tracked, the
# outcome, and the expected deltas (a "values" int applies to every exported
# value); the interpreter's version and options, if any. The failures are
# the failure table's rows.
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
    # A name sequence of the smallest object size: no instance dict, no
    # size field. Reading a size from it, as from a list or tuple, reads
    # past its end (memcheck and the sanitized passes see that).
    "success with a name sequence of the smallest object size": dict(
        package='class _Names:\n    __slots__ = ()\n    def __getitem__(self, i):\n        return ("a", "b", "c")[i]\n'
                '__all__ = _Names()\na = object()\nb = object()\nc = object()\n',
        exports=["a", "b", "c"], outcome="ok", kept=SUCCESS),
    **{row.title: failure(row) for row in failures.rows("references")},
}
# A failed exec, then the package gains the missing name and a new module
# object is executed: the state keeps both execs' references.
ROWS["failure, then a retry"] = dict(
    failure(failures.row("__all__ names a missing attribute", "references")), retry=True,
    kept=dict(SUCCESS, builtins=4, cython_runtime=2, module_dict=0))


def child_args(row):
    """The argument of children/ownership_row.py, the protocol, for a row."""
    return [json.dumps({"setup": textwrap.dedent(row.get("setup", "")), "exports": row.get("exports", []),
                        "after_create": textwrap.dedent(row.get("after_create", "")),
                        "retry": bool(row.get("retry"))})]


def expected(row):
    """(deltas of the single objects, deltas of the exported values) for a row."""
    kept = row["kept"]
    values = kept["values"]
    if isinstance(values, int):
        values = [values] * len(row.get("exports", []))
    return {k: v for k, v in kept.items() if k != "values"}, values
