"""The failure rows of the reference table (ownership.py) one after another
in one interpreter, then a successful import, for valgrind memcheck
(test_memcheck.py). Each row gets its package, its set-up and its action on
the created module; the module table is put back afterwards, so the next
attempt starts afresh. Prints the outcomes in order.

Usage: memcheck_rows.py ROWS, ROWS a JSON list of [title, package source or
null, set-up code, code run on the created module]."""

import importlib
import importlib.util
import json
import os
import sys
import types

ROWS = json.loads(sys.argv[1])


def write_package(source):
    if os.path.exists("tarnivole_train.py"):
        os.remove("tarnivole_train.py")
    if source is not None:
        with open("tarnivole_train.py", "w") as f:
            f.write(source)
    importlib.invalidate_caches()


def attempt(setup, after_create):
    saved = dict(sys.modules)
    sys.modules.pop("tarnivole_train", None)
    exec(setup, {})
    spec = importlib.util.find_spec("tarnivole.ray")
    module = importlib.util.module_from_spec(spec)
    exec(after_create, {"module": module, "types": types})
    sys.modules["tarnivole.ray"] = module
    try:
        spec.loader.exec_module(module)
        outcome = "ok"
    except BaseException as exc:
        outcome = type(exc).__name__
    sys.modules.clear()
    sys.modules.update(saved)
    return outcome


outcomes = []
for title, package, setup, after_create in ROWS:
    write_package(package)
    outcomes.append(attempt(setup, after_create))
write_package("__all__ = ['a']\na = 1\n")
import tarnivole.ray as m  # noqa: E402  (after the rows, on the package just written)

assert m.a == 1 and m.__test__ == {}, vars(m)
print(outcomes)
