"""What a shared object exports and needs, read with binutils."""

import re
import subprocess

EXPORTS = ["PyInit_ray", "__pyx_module_is_main_tarnivole__ray"]
ALLOWED_NEEDED = {"libc.so.6", "libpthread.so.0"}


def _read(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


def exported_symbols(path):
    """Sorted names of the dynamic symbols the object defines."""
    return sorted(line.split()[-1] for line in _read("nm", "-D", "--defined-only", path).splitlines()
                  if line.strip())


def needed_libraries(path):
    """The object's NEEDED entries."""
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", _read("readelf", "-d", path)))
