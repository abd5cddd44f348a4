"""Paths of the machine the tests run on, and where a file's bytes name one.

A tracked file or a release artifact must hold none of them: the clone's own
folder, the user's home, the venv and the interpreter's installation.
"""

import os
import re
import sys

from distribution import ROOT


# Where a system's own interpreter lives: a path every machine has, not one
# of this machine's.
SYSTEM_PREFIXES = {"/", "/usr", "/usr/local"}


def machine_paths():
    # The user's own home too where the test command gave the tests another.
    homes = (os.path.expanduser("~"), os.environ.get("TARNIVOLE_USER_HOME"))
    return sorted({p for p in (ROOT, *homes, sys.prefix, sys.base_prefix) if p and p not in SYSTEM_PREFIXES})


def _pattern(paths):
    # A path counts where it stands as a whole absolute path or its prefix:
    # not preceded by a path character or the end of a shell expansion
    # ("$(dir)/root", "${dir}/root" are relative to it), and followed by "/"
    # or a non-path character.
    alternatives = b"|".join(re.escape(p.encode()) for p in paths)
    return re.compile(rb"(?<![\w./)}-])(" + alternatives + rb")(?=/|[^\w.-]|$)")


def named_paths(data, paths=None):
    """The machine paths that `data` (bytes) names, sorted."""
    found = _pattern(paths or machine_paths()).findall(data)
    return sorted({p.decode() for p in found})
