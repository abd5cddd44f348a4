#!/usr/bin/env bash
# The import-cost benchmarks, for every supported CPython found (or the
# versions given): the module is built and installed into builddir/venv-X.Y,
# then bench/import_bench.py (timings and memory) or, with --instructions,
# bench/callgrind_phases.py (instruction counts) runs with that interpreter.
#
#   bash scripts/bench.sh [--python X.Y]... [--instructions] [BENCHMARK OPTION...]
#
# Options after these go to the benchmark: --runs N, --sizes 10,1000,...,
# --styles literal,computed, --scaling (see the benchmark's own help).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
versions=()
bench="$ROOT/bench/import_bench.py"
args=()
while (($#)); do
    case $1 in
        --python) versions+=("$2"); shift 2 ;;
        --instructions) bench="$ROOT/bench/callgrind_phases.py"; shift ;;
        *) args+=("$1"); shift ;;
    esac
done
ensure_packages build test
resolve_versions ${versions[@]+"${versions[@]}"}
for v in "${versions[@]}"; do
    versioned module_venv "$v" "$BUILDDIR/venv-$v"
done
for v in "${versions[@]}"; do
    echo
    "$(host_runnable "$v" "$BUILDDIR/venv-$v/bin/python")" "$bench" ${args[@]+"${args[@]}"}
done
