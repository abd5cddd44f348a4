#!/usr/bin/env bash
# Hand-written: sets up what scripts/mutate.py runs universalmutator with: the tool, the build tools, the venv.
# The mutation run: universalmutator plants one small fault at a time in the
# module's sources (tarnivole/ray.cpp, runtime/*); a seeded sample of them
# is rebuilt and tested, to tell which ones the tests miss (see
# scripts/mutate.py). Not part of the test command: a mutant takes some 20
# seconds to rebuild, and as long as the tests take when it survives.
#
#   bash scripts/mutate.sh [--python X.Y] [--count N] [--seed S] [--file PATH]... [--no-sweep] [--list]
#
# --python X.Y  the CPython to build and test with (default: the oldest
#               supported one found)
# --count N     mutants that compile to judge (default 100); each that does
#               not is counted apart, and the next in the seed's order is
#               taken in its place
# --seed S      the order of an earlier run, and so its mutants (default: a
#               fresh seed, printed first)
# --file PATH   only the mutants of this source, e.g. runtime/star_fast.cpp
#               (repeatable)
# --no-sweep    the behaviour tests without the allocation sweeps
# --list        print every candidate mutant and stop
# --tool        set up the tool only, and print the folder of its commands
#
# Scratch files: builddir/mutate/ (the tool's venv, the source copy, its
# build, the mutants, the verdicts and their logs); the results are in
# builddir/mutate/results.json.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

version=""
tool_only=0
args=()
while (($#)); do
    case $1 in
        --python) version=$2; shift 2 ;;
        --tool) tool_only=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) args+=("$1"); shift ;;
    esac
done
use_work_folder mutate
version=${version:-$(oldest_version)}
python=$(supported_python "$version")
work=$WORK

# universalmutator, pinned, in a venv of its own (again when the lock
# changes). Of its dependencies, `mutate` and `analyze_mutants` use tabulate
# only: comby and python-levenshtein serve its other modes, and pip cannot
# install comby's pin of the typing backport on any supported version.
tool="$work/tool-venv-$version"
make_venv "$tool" "$python"
if [[ "$(cat "$tool/constraints.txt" 2>/dev/null)" != "$(cat "$TOOLS_CONSTRAINTS")" ]]; then
    index_reachable || die "universalmutator comes from the package index, which cannot be reached"
    log "installing universalmutator into ${tool#$ROOT/}"
    install_pinned "$version" "$tool" --no-deps universalmutator tabulate
    cp "$TOOLS_CONSTRAINTS" "$tool/constraints.txt"
fi
if ((tool_only)); then
    echo "$tool/bin"
    exit 0
fi

ensure_packages build test
if [[ " ${args[*]-} " != *" --list "* ]]; then
    module_venv "$version" "$work/venv"
    pytest_for "$version"
    link_pytest "$version" "$work/venv"
fi
exec "$python" "$ROOT/scripts/mutate.py" --root "$ROOT" --work "$work" --tool "$tool/bin" --interpreter "$python" \
    --venv "$work/venv" ${args[@]+"${args[@]}"}
