#!/usr/bin/env bash
# Hand-written: pyperf and asv time statements in one interpreter; this sets up a module build and venv per version for the fresh-process benchmarks.
# The import-cost benchmarks, for every supported CPython found and PyPy (or
# the versions given, pypyX.Y for PyPy): the module is built and installed
# into a venv of the benchmark's own folder, builddir/bench, then
# bench/import_bench.py (timings and memory) or, with --instructions,
# bench/callgrind_phases.py (instruction counts) runs with that interpreter.
# PyPy takes part in the timings only: it has no fast paths to measure, and
# callgrind would count its JIT's warm-up.
#
#   bash scripts/bench.sh [--python X.Y]... [--instructions | --phases | --plot FILE.png | --fast-paths]
#                         [BENCHMARK OPTION...]
#
# Options after these go to the benchmark: --runs N, --sizes 10,1000,...,
# --styles literal,computed, --scaling (see the benchmark's own help).
# --plot also draws the timings (names from 10 to 100,000 unless --sizes is
# given) into FILE.png with matplotlib from the package index (bench/plot.py);
# the README's figure is docs/import-scaling.png. --fast-paths measures what
# each fast path of the star import saves (bench/fast_paths.py): it builds the
# module once more without each path, and puts NumPy, SciPy and pandas
# (pinned, from the package index, where it can be reached) beside it.
# --phases times each step of the import and counts its page faults
# (bench/phase_times.py), with the module built once more with its phase
# clock (TARNIVOLE_PHASE_CLOCK, runtime/phase_clock.h).
# The timings put the stable-ABI module beside the version-specific one on
# every CPython: one file, built once against the oldest version's headers
# as the release builds it (--stable-abi of bench/import_bench.py); so do
# the instruction counts, counted again for it.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
versions=()
pypy_versions=()
bench="$ROOT/bench/import_bench.py"
args=()
plot=""
while (($#)); do
    case $1 in
        --python) if [[ $2 == pypy* ]]; then pypy_versions+=("$2"); else versions+=("$2"); fi; shift 2 ;;
        --instructions) bench="$ROOT/bench/callgrind_phases.py"; shift ;;
        --fast-paths) bench="$ROOT/bench/fast_paths.py"; shift ;;
        --phases) bench="$ROOT/bench/phase_times.py"; shift ;;
        --plot) [[ ${2-} == *.png ]] || die "--plot needs the PNG file to draw, e.g. --plot docs/import-scaling.png"
                plot=$(realpath -m "$2"); shift 2 ;;
        *) args+=("$1"); shift ;;
    esac
done
[[ -n $plot && $bench == */callgrind_phases.py ]] && die "--plot draws the timings, not --instructions"
use_work_folder bench
ensure_packages build test
[[ $bench == */import_bench.py || ${#pypy_versions[@]} == 0 ]] || die "PyPy takes part in the timings only"
for v in ${pypy_versions[@]+"${pypy_versions[@]}"}; do
    [[ " ${PYPY_VERSIONS[*]} " == *" $v "* ]] || die "$v is not supported (${PYPY_VERSIONS[*]})"
done
named=$((${#versions[@]} + ${#pypy_versions[@]}))
if ((named == 0)) && [[ $bench == */import_bench.py ]]; then
    pypy_versions=(${PYPY_VERSIONS[@]+"${PYPY_VERSIONS[@]}"})
fi
if ((${#versions[@]} || named == 0)); then
    resolve_versions ${versions[@]+"${versions[@]}"}
fi
versions+=(${pypy_versions[@]+"${pypy_versions[@]}"})
if [[ -n $plot ]]; then
    index_reachable || die "--plot draws with matplotlib from the package index, which cannot be reached"
    plotter=$(newest_host_version)
    make_venv "$WORK/plot-venv" "$(find_python "$plotter")"
    install_pinned "$plotter" "$WORK/plot-venv" matplotlib
    results=$(mktemp -d "$WORK/results.XXXXXX")
    trap 'rm -rf "$results"' EXIT
    [[ " ${args[*]-} " == *" --sizes "* ]] || args+=(--sizes 10,100,1000,10000,100000)
fi
venv_name=venv
[[ $bench == */fast_paths.py ]] && venv_name=bench-venv
for v in "${versions[@]}"; do
    versioned module_venv "$v" "$WORK/$venv_name-$v"
done
stable_abi=""
if [[ $bench == */import_bench.py || $bench == */callgrind_phases.py ]] && [[ " ${versions[*]} " == *" 3."* ]]; then
    oldest=${SUPPORTED_VERSIONS[0]}
    if find_python "$oldest" >/dev/null; then
        wheel=$(versioned stable_abi_wheel "$oldest" "$WORK/stable-abi")
        (cd "$WORK/stable-abi" && python3 -m zipfile -e "$wheel" unpacked >&2)
        stable_abi=$(ls "$WORK"/stable-abi/unpacked/tarnivole/ray*.so)
    else
        log "no stable-ABI module: CPython $oldest, whose headers it is built against, was not found"
    fi
fi
for v in "${versions[@]}"; do
    echo
    extra=()
    [[ -n $plot ]] && extra=(--json "$results/$v.json")
    if [[ $bench == */fast_paths.py ]]; then
        if index_reachable; then
            versioned install_pinned "$v" "$WORK/$venv_name-$v" numpy scipy pandas
        else
            log "the package index cannot be reached: the real packages are left out"
        fi
        extra=(--variant "all=$(installed_module "$(host_runnable "$v" "$WORK/$venv_name-$v/bin/python")")")
        for path in 1 2 3; do
            extra+=(--variant "without-$path=$(versioned build_without_fast_path "$v" "$path" \
                "$WORK/fast-paths/$v-without-$path")")
        done
    fi
    [[ -n $stable_abi && $v != pypy* && $bench == */import_bench.py ]] && extra+=(--stable-abi "$stable_abi")
    if [[ $bench == */phase_times.py ]]; then
        out="$WORK/phase-clock/$v"
        wheel=$(versioned build_wheel "$v" "$out" "--config-settings=setup-args=-Dcpp_args=-DTARNIVOLE_PHASE_CLOCK")
        (cd "$out" && python3 -m zipfile -e "$wheel" unpacked >&2)
        extra=(--ray-so "$(ls "$out"/unpacked/tarnivole/ray*.so)")
    fi
    "$(host_runnable "$v" "$WORK/$venv_name-$v/bin/python")" "$bench" ${args[@]+"${args[@]}"} ${extra[@]+"${extra[@]}"}
    if [[ -n $stable_abi && $bench == */callgrind_phases.py ]]; then
        echo
        echo "the stable-ABI module ($(basename "$stable_abi"), built against CPython ${SUPPORTED_VERSIONS[0]}'s headers):"
        "$(host_runnable "$v" "$WORK/$venv_name-$v/bin/python")" "$bench" ${args[@]+"${args[@]}"} --ray-so "$stable_abi"
    fi
done
if [[ -n $plot ]]; then
    mkdir -p "$(dirname "$plot")"
    "$WORK/plot-venv/bin/python" "$ROOT/bench/plot.py" --out "$plot" "$results"/*.json
fi
