# Hand-written: multiprocessing and pytest-forked fork a process that has run their own code; a scenario must start as `python -c` would, with nothing of the project imported.
"""The one harness that forks prepared interpreters, where starting one per
scenario costs too much (under emulation a start takes a second; the
hostile packages are hundreds).

Run as `python -c` with this file's text (scenario.py does), it is a fresh
interpreter that imports nothing of the project and serves requests, one
JSON line each on its standard input: {"code", "args", "timeout",
"workers", "runs": [{"cwd", "stdout", "stderr"}, ...]}. It runs the code
once per run, each time in a process forked from itself, `workers` at a
time, as `python -c CODE ARGS...` would run it in that folder: the code in a
`__main__` whose namespace is what `-c` starts with, `sys.argv` ["-c",
ARGS...], the folder first on sys.path (as ""), nothing to read, its output
and errors in the run's two files, SIGALRM after the timeout, and its end
through the interpreter's own exit. It answers each request with the
processes' wait statuses, {"statuses": [...]}, in the runs' order.

Imported, it gives a child program that prepares an interpreter of its own
(namespaces.py) the same forks: `fork`, and `fork_each` to run them a few at
a time."""
_FRESH = dict(globals())  # what `python -c` gives __main__, before anything of this file

import json
import linecache
import os
import signal
import sys
import traceback


def fork(stdout, stderr, timeout):
    """Forks. The child (which gets 0) reads nothing, writes its output to
    the file `stdout` and its errors to `stderr` (which may be the same
    file), and gets SIGALRM after `timeout` seconds; the parent gets the
    child's pid."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_RDONLY)
        os.dup2(devnull, 0)
        os.close(devnull)
        out = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(out, 1)
        if stderr != stdout:
            os.close(out)
            out = os.open(stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(out, 2)
        os.close(out)
        signal.alarm(timeout)
    return pid


def fork_each(items, start, workers):
    """Runs start(item), which forks and returns the child's pid, for each of
    `items`, `workers` children at a time; yields (item, wait status) as
    each child ends."""
    running = {}
    pending = list(items)
    while pending or running:
        while pending and len(running) < workers:
            item = pending.pop(0)
            running[start(item)] = item
        pid, status = os.wait()
        yield running.pop(pid), status


def show_source_lines(compiled, code):
    """Gives tracebacks the source lines of `code` where `-c` gives them
    those of its own (from 3.13): as the interpreter registered this file's
    text, run by `-c`: under the name "<string>" (3.13), or under each of
    its code objects' names (3.14 on)."""
    if "<string>" in linecache.cache:
        linecache.cache["<string>"] = (len(code), None, [line + "\n" for line in code.splitlines()], "<string>")
    if any(key[0] == "<string>" for key in getattr(linecache, "_interactive_cache", {})):
        linecache._register_code(compiled, code, "<string>")


def as_c(code, args, cwd):
    """In a forked child of the server: runs `code` as `python -c CODE ARGS`
    run in `cwd` would, and ends as it ends, through the interpreter's own
    exit (its finalization and exit handlers), never back into the server.
    What it uses once the namespace, which is also this file's, is the
    scenario's is held in locals."""
    fresh, exit, print_exception = _FRESH, sys.exit, traceback.print_exception
    os.chdir(cwd)
    # "" on sys.path is the new working folder: the finder cached for it is
    # the server's.
    sys.path_importer_cache.clear()
    sys.argv = ["-c", *args]
    compiled = compile(code, "<string>", "exec")
    show_source_lines(compiled, code)
    namespace = sys.modules["__main__"].__dict__
    namespace.clear()
    namespace.update(fresh)
    try:
        exec(compiled, namespace)
    except SystemExit:
        raise
    except BaseException as exc:
        # As the interpreter prints an uncaught exception of `-c`: from the
        # scenario's own first frame on (this file, run by `-c`, is a
        # "<string>" too).
        tb = exc.__traceback__
        while tb is not None and tb.tb_frame.f_code is not compiled:
            tb = tb.tb_next
        print_exception(type(exc), exc, tb)
        exit(1)
    exit(0)


def serve():
    for line in sys.stdin:
        request = json.loads(line)
        runs = request["runs"]

        def start(index):
            run = runs[index]
            pid = fork(run["stdout"], run["stderr"], request["timeout"])
            if pid == 0:
                as_c(request["code"], request["args"], run["cwd"])
            return pid

        statuses = [None] * len(runs)
        for index, status in fork_each(range(len(runs)), start, request["workers"]):
            statuses[index] = status
        sys.stdout.write(json.dumps({"statuses": statuses}) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    serve()
