# Hand-written: multiprocessing and pytest-forked fork a process that has run their own code; a scenario must start as `python -c` would, with nothing of the project imported.
"""Under emulation an interpreter takes a second to start, and a pass starts
hundreds. This fresh interpreter, which imports nothing of the project,
runs each scenario that scenario.py hands it (one JSON request a line on
its standard input: code, args, cwd, stdout, stderr, timeout) in a process
forked from itself, as `python -c CODE ARGS...` would run it in that folder:
the code in a `__main__` whose namespace is what `-c` starts with,
`sys.argv` ["-c", ARGS...], the folder first on sys.path (as ""), nothing
to read, its output and errors in the two files, SIGALRM after the timeout,
and its end through the interpreter's own exit. It answers each request with
the process's wait status, one JSON line. Only scenarios that start the
interpreter as this one was started come here (no options, no environment
of their own)."""
_FRESH = dict(globals())  # what `python -c` gives __main__, before anything of this file

import json
import os
import signal
import sys
import traceback


def run(request):
    """In the forked process: runs the scenario, then exits. What it uses
    after the namespace, which is also this file's, is made the scenario's
    is held in locals."""
    fresh, code, args, exit, print_exception = _FRESH, request["code"], request["args"], sys.exit, \
        traceback.print_exception
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    for fd, path in ((1, request["stdout"]), (2, request["stderr"])):
        out = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(out, fd)
        os.close(out)
    os.chdir(request["cwd"])
    # "" on sys.path is the new working folder: the finder cached for it is
    # this interpreter's first one.
    sys.path_importer_cache.clear()
    sys.argv = ["-c", *args]
    signal.alarm(request["timeout"])
    compiled = compile(code, "<string>", "exec")
    namespace = sys.modules["__main__"].__dict__
    namespace.clear()
    namespace.update(fresh)
    try:
        exec(compiled, namespace)
    except SystemExit:
        raise
    except BaseException as exc:
        # As the interpreter prints an uncaught exception of `-c`: from the
        # scenario's own first frame on.
        tb = exc.__traceback__
        while tb is not None and tb.tb_frame.f_code.co_filename != "<string>":
            tb = tb.tb_next
        print_exception(type(exc), exc, tb)
        exit(1)
    exit(0)


def serve():
    for line in sys.stdin:
        request = json.loads(line)
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            run(request)
        _, status = os.waitpid(pid, 0)
        sys.stdout.write(json.dumps({"status": status}) + "\n")
        sys.stdout.flush()


serve()
