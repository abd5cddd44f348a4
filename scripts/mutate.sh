#!/usr/bin/env bash
# Hand-written: sets up the build venv and the C-level build that scripts/mutate.py runs against.
# The mutation run: plants one small fault at a time in the module's sources
# (tarnivole/ray.cpp, runtime/*) and tells which ones the tests miss. Not part
# of the test command; each mutant takes about 20 seconds (a rebuild and the
# fast tests; see scripts/mutate.py).
#
#   bash scripts/mutate.sh [--python X.Y] [--count N] [--seed S] [--list] [MUTATE.PY OPTION...]
#
# --python X.Y  the CPython to build and test with (default: the oldest
#               supported one found)
# --count N     mutants to run (default 100)
# --seed S      repeat an earlier sample (default: a fresh one, its seed printed)
# --list        print every candidate mutant and stop
# Other options go to scripts/mutate.py (--file, --kind, --mutant, --no-sweep, ...;
# see `python3 scripts/mutate.py --help`).
#
# Scratch files: builddir/mutate/{src,build,venv,logs}; the results are in
# builddir/mutate/results.json.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

version=""
listing=0
args=()
while (($#)); do
    case $1 in
        --python) version=$2; shift 2 ;;
        --list) listing=1; args+=("$1"); shift ;;
        -h|--help) usage; exit 0 ;;
        *) args+=("$1"); shift ;;
    esac
done

version=${version:-$(oldest_version)}
python=$(supported_python "$version")

work="$BUILDDIR/mutate"
if ((listing)); then
    exec "$python" "$ROOT/scripts/mutate.py" --root "$ROOT" --work "$work" --interpreter "$python" "${args[@]}"
fi

ensure_packages build test
mkdir -p "$work"
module_venv "$version" "$work/venv"
pytest_for "$version"
link_pytest "$version" "$work/venv"
exec "$python" "$ROOT/scripts/mutate.py" --root "$ROOT" --work "$work" --interpreter "$python" \
    --venv "$work/venv" ${args[@]+"${args[@]}"}
