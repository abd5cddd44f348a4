#!/usr/bin/env bash
# Hand-written: the passes and their set-up form a graph across interpreters in
# the sid root and under emulation, which tests/plan.py writes as a makefile
# for make to run on every core; this finds the facts it is drawn from.
#
# The test command: builds the module for every supported CPython found and
# runs every test against it. Independent steps run at once (make -j, one job
# per core): downloads beside builds, emulated passes beside host ones. Each
# step's output is printed together when it ends; the command ends with a
# table of every step's time, CPU and counts, and one line
# "N passed, N failed, N skipped".
#
#   bash scripts/test.sh [--python X.Y]... [--only KIND[,KIND]] [--suite S[,S]]
#                        [--jobs N] [--quick] [--list] [PATTERN...]
#
# --python X.Y  test only these versions (default: every supported version
#               found; a missing one is named and skipped, and under CI=true
#               fails the run; 3.14 and 3.15 run in a Debian sid root, made
#               on first use: see scripts/sid.sh)
# --only KIND   run only these passes: c (the C-level tests, under meson
#               test), python (the Python tests, under pytest), pypy (the
#               behaviour and packaging tests under PyPy, in the sid root:
#               --python pypy3.11 names it among the versions), debug (the
#               Python tests under the debug interpreters of 3.14 and 3.15),
#               sanitized (both under AddressSanitizer and
#               UndefinedBehaviorSanitizer), clang (the module and the C-level
#               tests built by Clang, with the behaviour tests), abi3 (the
#               behaviour tests of the stable-ABI module, one file built
#               against 3.10's headers, on every version, the debug
#               interpreters and AArch64; and of the module built for the
#               newest version taken as unlisted), and for each architecture
#               of architectures.txt its name (aarch64, i686, armv7l,
#               ppc64le, s390x, riscv64: its tests under emulation)
# --suite S     the Python tests of these folders of tests/ only: behaviour,
#               packaging, tools (default: all three)
# --jobs N      steps at once (default: one per core)
# --quick       the check of a change to the module: the newest host version
#               (or the one given), its C-level and behaviour tests, without
#               the allocation sweeps (--only c,python --suite behaviour)
# --list        print the steps the run would take, with what each needs and
#               runs, and stop
# PATTERN       run only the tests whose id contains PATTERN (or matches it,
#               if it has a wildcard)
#
# Everything a run makes is in a folder of its own, builddir/runs/<time>
# (builddir/last-run names the last one finished), or in the cache; each
# step has its own home and temporary folder there. A new run removes the
# folders of the runs before it that have ended, but the last one finished.
# Under CI=true a supported version that is not found, or a package index
# that cannot be reached, fails the run; elsewhere they are skipped, and the
# last lines say what was not tested.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/emulated-env.sh"

versions=()
pypy_versions=()
kinds=(c python pypy debug sanitized "${EMULATED_ARCHES[@]}" clang abi3)
only=$(IFS=,; echo "${kinds[*]}")
suites="behaviour,packaging,tools"
jobs=$(nproc)
quick=0
listing=0
patterns=()
while (($#)); do
    case $1 in
        --python) if [[ $2 == pypy* ]]; then pypy_versions+=("$2"); else versions+=("$2"); fi; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --suite) suites=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --quick) quick=1; only=c,python; suites=behaviour; shift ;;
        --list) listing=1; shift ;;
        -h|--help) usage; exit 0 ;;
        --*) die "unknown option $1 (see --help)" ;;
        *) patterns+=("$1"); shift ;;
    esac
done
for kind in ${only//,/ }; do
    [[ " ${kinds[*]} " == *" $kind "* ]] || die "unknown pass kind '$kind' ($(IFS=,; echo "${kinds[*]}" | sed 's/,/, /g'))"
done
for suite in ${suites//,/ }; do
    [[ $suite =~ ^(behaviour|packaging|tools)$ ]] || die "unknown suite '$suite' (behaviour, packaging, tools)"
done
wants() { [[ ,$only, == *,$1,* ]]; }
strict=0
[[ ${CI:-} == true ]] && strict=1

groups=(build test sid)
for arch in "${EMULATED_ARCHES[@]}"; do
    wants "$arch" && groups+=("cross-$arch")
done
# The stable-ABI passes take AArch64's.
wants abi3 && groups+=(cross-aarch64)
{ wants python || wants pypy; } && groups+=(release)
wants clang && groups+=(clang)
ensure_packages "${groups[@]}"

# What a run killed in the contributor's test left (tests/tools/test_commands.py),
# unless a run beside this one is in that test now.
if ((EUID == 0)); then
    (flock -n 9 && remove_contributor_leftovers) 9> /run/lock/tarnivole-contributor.lock || true
fi

# The run's own folder, locked while the run lasts: a later run removes the
# folders of the runs that have ended, but the last one that finished
# (builddir/last-run). A folder with no lock file yet is a run starting.
runs="$BUILDDIR/runs"
mkdir -p "$runs"
last=$(readlink "$BUILDDIR/last-run" 2>/dev/null || true)
for folder in "$runs"/*/; do
    folder=${folder%/}
    [[ -f $folder/.lock && $folder != "$BUILDDIR/$last" ]] || continue
    if flock -n "$folder/.lock" true 2>/dev/null; then rm -rf "$folder"; fi
done
run=$(mktemp -d "$runs/$(date +%Y%m%d-%H%M%S)-XXXX")
exec 8> "$run/.lock"
flock 8
private_home "$run"
export TARNIVOLE_WORK=$run

# The sid root is made by a step of the plan, beside the others, not now.
TARNIVOLE_SID_DEFERRED=1
# Versions: those asked for, else every supported one found (the quick
# check: the newest on the host). The C-level and sanitizer passes run on
# the oldest and the newest of them.
# PyPy: the versions named, or with none named every one (not in the quick
# check).
for v in ${pypy_versions[@]+"${pypy_versions[@]}"}; do
    [[ " ${PYPY_VERSIONS[*]} " == *" $v "* ]] || die "$v is not supported (${PYPY_VERSIONS[*]})"
done
pypy_named=${#pypy_versions[@]}
if ((${#versions[@]} == 0 && !pypy_named && !quick)); then
    pypy_versions=(${PYPY_VERSIONS[@]+"${PYPY_VERSIONS[@]}"})
fi
wants pypy || pypy_versions=()
missing=()
if ((${#versions[@]} == 0 && pypy_named)); then
    explicit=1  # PyPy alone
elif ((${#versions[@]} == 0)); then
    if ((quick)); then
        versions=("$(newest_host_version)")
    else
        for v in "${SUPPORTED_VERSIONS[@]}"; do
            if find_python "$v" >/dev/null; then
                versions+=("$v")
            else
                missing+=("CPython $v: not found (looked for \$PYTHON${v/./_} and $(pyenv_root)/versions/$v.*/bin/python$v)")
            fi
        done
        ((${#versions[@]})) || die "no supported CPython found"
    fi
    explicit=$quick
else
    for v in "${versions[@]}"; do
        supported_python "$v" >/dev/null
    done
    explicit=1
fi
host=$(newest_host_version)
host_python=$(find_python "$host")

# The tests that install from the package index need it; without it they
# are left out, said here once, and pytest is Debian's.
index=1
if ! index_reachable; then
    index=0
    missing+=("the tests that install from the package index (the sdist through pip and uv, mypy, the frozen\
 application, the shared namespace, the namespaces of packages from the index): the index cannot be reached\
 (pip index versions pip, as pip is configured here)")
fi
if ((${#missing[@]})); then
    if ((strict)); then
        printf 'error: under CI=true every supported version and the package index are tested, but:\n' >&2
        printf '  %s\n' "${missing[@]}" >&2
        exit 1
    fi
    for line in "${missing[@]}"; do log "not tested: $line"; done
fi
# The uv that installs the tools and pytest, installed now, once.
((index)) && TARNIVOLE_UV=$(uv_bin) && export TARNIVOLE_UV
# The steps ask no more.
export INDEX_STATE

facts=(--run "$run" --host "$host" --versions "${versions[*]}" --pypy "${pypy_versions[*]}" --only "$only"
       --suites "$suites")
((quick)) && facts+=(--quick)
((explicit)) && facts+=(--explicit)
((index)) || facts+=(--no-index)
if ((index)); then
    for v in ${versions[@]+"${versions[@]}"} ${pypy_versions[@]+"${pypy_versions[@]}"}; do
        facts+=(--tools "$v=$(tools_entry "$v")/bin")
    done
fi
for p in ${patterns[@]+"${patterns[@]}"}; do facts+=(--pattern "$p"); done
"$host_python" "$ROOT/tests/plan.py" "${facts[@]}"
if ((listing)); then
    "$host_python" "$ROOT/tests/passes.py" list "$run"
    rm -rf "$run"
    exit 0
fi

status=0
# What the makefile's recipes call: passes.py, with the host's interpreter.
export TARNIVOLE_PLAN="$run/plan.json" TARNIVOLE_PLAN_PYTHON=$host_python TARNIVOLE_PASSES="$ROOT/tests/passes.py"
make -f "$run/Makefile" -j "$jobs" --output-sync=target --keep-going --no-print-directory all || status=$?
"$host_python" "$ROOT/tests/passes.py" table "$run" ${patterns[@]+"${patterns[@]}"} || status=1
for line in "${missing[@]}"; do echo "not tested here: $line"; done
ln -sfn "runs/$(basename "$run")" "$BUILDDIR/last-run.new"
mv -T "$BUILDDIR/last-run.new" "$BUILDDIR/last-run"
exit "$status"
