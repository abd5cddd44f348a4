"""Writes the second part of tools/constraints.txt: every package that the
pinned tools pull in, at the version pip resolves for each supported CPython,
so that a run installs exactly the same set. The first part, the tools
themselves, is edited by hand; this keeps the rest in step with it.

Each version's venv of tools (scripts/setup.sh's tools_venv, which this
runs with the constraints as they stand) resolves, without installing:
the tools, the build backend that pip and uv put in an isolated build
environment, the freezer, the packages the namespace comparison installs,
and on the newest host version the plotting library. A package resolved
at one version everywhere gets one line; else one line per version, with
its marker.

Usage: bash scripts/setup.sh lock_tools   (runs this with the venvs' pythons)
       python tools/lock.py X.Y=PYTHON...  (what that runs)
"""

import collections
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CONSTRAINTS = os.path.join(HERE, "constraints.txt")
MARK = "# ---- Resolved from the pins above by tools/lock.py: do not edit by hand. ----\n"
# What each version installs from the index; "plot" only where the figure is drawn.
EVERYWHERE = ["build", "twine", "check-wheel-contents", "auditwheel", "mypy", "pytest", "uv",
              "meson-python", "meson", "ninja", "pyinstaller",
              "attrs", "click", "lazy-loader", "pygments", "six"]
PLOT = ["matplotlib"]


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def split(text):
    """The hand-written part of the file, and the names it pins."""
    head = text.split(MARK, 1)[0].rstrip("\n") + "\n"
    pinned = {canonical(m.group(1)) for m in re.finditer(r"^([A-Za-z0-9][\w.-]*)==", head, re.M)}
    return head, pinned


def resolve(python, packages, head):
    """{name: version} that pip would install into a fresh environment."""
    with tempfile.TemporaryDirectory() as tmp:
        pins = os.path.join(tmp, "pins.txt")
        with open(pins, "w") as f:
            f.write(head)
        report = os.path.join(tmp, "report.json")
        proc = subprocess.run([python, "-m", "pip", "install", "--quiet", "--dry-run", "--ignore-installed",
                               "--report", report, "-c", pins, *packages],
                              capture_output=True, text=True, env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
        if proc.returncode != 0:
            sys.exit(f"{python}: pip could not resolve the tools:\n{proc.stderr}")
        with open(report) as f:
            installs = json.load(f)["install"]
    return {canonical(i["metadata"]["name"]): i["metadata"]["version"] for i in installs}


def key(python_version):
    return tuple(map(int, python_version.split(".")))


def marker(first, last, oldest, newest):
    """The python_version marker of the versions from `first` to `last`."""
    if first == last and first not in (oldest, newest):
        return f'python_version == "{first}"'
    bounds = ([f'python_version >= "{first}"'] if first != oldest else []) + \
             ([f'python_version <= "{last}"'] if last != newest else [])
    return " and ".join(bounds)


def body(resolved, pinned):
    """The generated lines from {CPython version: {name: version}}: one line
    per name, or one per run of CPython versions that resolve it alike."""
    order = sorted(resolved, key=key)
    by_name = collections.defaultdict(dict)
    for python_version in order:
        for name, version in resolved[python_version].items():
            if name not in pinned:
                by_name[name][python_version] = version
    lines = []
    for name in sorted(by_name):
        versions = by_name[name]
        if len(set(versions.values())) == 1:
            lines.append(f"{name}=={next(iter(versions.values()))}")
            continue
        runs = []  # [first, last, version]
        for python_version in order:
            if python_version not in versions:
                continue
            if runs and runs[-1][2] == versions[python_version]:
                runs[-1][1] = python_version
            else:
                runs.append([python_version, python_version, versions[python_version]])
        lines.extend(f"{name}=={version}; {marker(first, last, order[0], order[-1])}" for first, last, version in runs)
    return "\n".join(lines) + "\n"


def main():
    pythons = dict(arg.split("=", 1) for arg in sys.argv[1:])
    if not pythons:
        sys.exit(__doc__)
    with open(CONSTRAINTS) as f:
        head, pinned = split(f.read())
    plot_version = os.environ.get("TARNIVOLE_PLOT_VERSION", "")
    resolved = {}
    for version, python in pythons.items():
        packages = EVERYWHERE + (PLOT if version == plot_version else [])
        resolved[version] = resolve(python, packages, head)
        print(f"CPython {version}: {len(resolved[version])} packages", file=sys.stderr)
    with open(CONSTRAINTS, "w") as f:
        f.write(head + "\n" + MARK + body(resolved, pinned))


if __name__ == "__main__":
    main()
