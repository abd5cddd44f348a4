"""Runs one scenario's code once per folder, each time in a process forked
from this fresh interpreter, which has imported nothing of the project: what
starting a fresh interpreter per folder gives, without paying for each
start (under emulation a start takes a second). scenario.run_forked writes
the plan: {"code", "folders", "workers", "timeout"}. Each process runs with
its folder as working directory and first on sys.path, as `python -c` in
that folder does, and leaves its output and errors in the file "output"
there and its exit status in "status"."""

import json
import os
import sys

from prelude import fork_each, fork_with_output

with open(sys.argv[1]) as _f:
    PLAN = json.load(_f)
CODE = compile(PLAN["code"], "<string>", "exec")


def run_in(folder):
    """Forks the process for `folder`; returns its pid."""
    pid = fork_with_output(os.path.join(folder, "output"), PLAN["timeout"])
    if pid:
        return pid
    # From here the process is the scenario's, and it ends as `python -c`
    # ends: through the interpreter's own exit (its finalization, and the
    # exit handlers a coverage build counts with), never back into the loop.
    os.chdir(folder)
    # sys.path[0] is "" as for `python -c`; the finder cached for it holds
    # this interpreter's first working directory.
    sys.path_importer_cache.clear()
    try:
        exec(CODE, {"__name__": "__main__", "__builtins__": __builtins__})
    except SystemExit:
        raise
    except BaseException:
        import traceback
        traceback.print_exc()
        sys.exit(1)
    sys.exit(0)


def exit_status(status):
    """As subprocess reports it: the exit code, or minus the signal."""
    return -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)


for folder, status in fork_each(PLAN["folders"], run_in, PLAN["workers"]):
    with open(os.path.join(folder, "status"), "w") as f:
        f.write(str(exit_status(status)))
