# Hand-written: builds the example embedding host against the running interpreter's headers and libpython.
"""Builds the example embedding host, host.cpp, against the CPython that runs
this file: its headers, its libpython found again at run time through the
rpath, and its executable, as which the host starts.

Usage: python examples/host/build.py OUTPUT
"""

import os
import subprocess
import sys
import sysconfig


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    libdir = sysconfig.get_config_var("LIBDIR")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host.cpp")
    # The host starts as this interpreter (host.cpp says why).
    name = sys.executable.replace("\\", "\\\\").replace('"', '\\"')
    subprocess.run(["c++", "-std=c++20", "-O2", f"-I{sysconfig.get_paths()['include']}",
                    f'-DTARNIVOLE_HOST_PYTHON="{name}"', source, "-o", sys.argv[1],
                    f"-L{libdir}", f"-lpython{sysconfig.get_python_version()}", f"-Wl,-rpath,{libdir}"], check=True)


if __name__ == "__main__":
    main()
