#!/usr/bin/env bash
# The test command: builds the module for every supported CPython found and
# runs every test against it (see tests/run_all.py for the output).
#
#   bash scripts/test.sh [--python X.Y]... [--only KIND[,KIND]] [PATTERN...]
#
# --python X.Y  test only these versions (default: every supported version
#               found; a missing one is named and skipped; 3.14 and 3.15 run
#               in a Debian sid root, made on first use: see scripts/sid.sh)
# --only KIND   run only these passes: unit (the C-level tests), e2e (the
#               end-to-end suite), debug (the end-to-end suite under the
#               debug interpreters of 3.14 and 3.15), sanitized (both under
#               AddressSanitizer and UndefinedBehaviorSanitizer), aarch64
#               (the end-to-end suite on AArch64 under emulation)
# PATTERN       run only the tests whose id contains PATTERN (or matches it,
#               if it has a wildcard)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

versions=()
only="unit,e2e,debug,sanitized,aarch64"
patterns=()
while (($#)); do
    case $1 in
        --python) versions+=("$2"); shift 2 ;;
        --only) only=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        --*) die "unknown option $1 (see --help)" ;;
        *) patterns+=("$1"); shift ;;
    esac
done
for kind in ${only//,/ }; do
    [[ $kind =~ ^(unit|e2e|debug|sanitized|aarch64)$ ]] || die "unknown pass kind '$kind' (unit, e2e, debug, sanitized, aarch64)"
done
wants() { [[ ,$only, == *,$1,* ]]; }

groups=(build test)
wants aarch64 && groups+=(cross)
wants e2e && groups+=(release contributor)
ensure_packages "${groups[@]}"

# The tests that install from the package index (the user's install path,
# the pinned mypy) need it; without it they are skipped, said here once.
index=1
if { wants e2e || wants debug; } && ! index_reachable; then
    index=0
    echo "the package index cannot be reached: the tests that install from it (the sdist through pip and uv, mypy, the frozen application, the shared namespace, the namespaces of packages from the index) are skipped"
fi
# The tests' skip reasons tell an unreachable index from a pass given no tools.
export TARNIVOLE_INDEX=$index
# The env of version $1's passes naming its venv of pinned tools, if any.
tools_env() {
    ((index)) || return 0
    echo "TARNIVOLE_TOOLS=$(versioned tools_venv "$1")"
}
# With the index, the end-to-end suite runs under pytest: version $1's venv
# in $2 gets it.
with_pytest() {
    ((index)) || return 0
    versioned install_pinned "$1" "$2" pytest
}

# Versions: those asked for, else every supported one found. The C-level and
# sanitizer passes run on the oldest and the newest of them.
if ((${#versions[@]} == 0)); then
    read -r -a versions <<< "$(available_versions)"
    ((${#versions[@]})) || die "no supported CPython found"
    explicit=0
else
    for v in "${versions[@]}"; do
        supported_python "$v" >/dev/null
    done
    explicit=1
fi
edge_versions=("${versions[0]}")
((${#versions[@]} > 1)) && edge_versions+=("${versions[-1]}")
is_edge() { [[ " ${edge_versions[*]} " == *" $1 "* ]]; }

mkdir -p "$BUILDDIR"
# A plan of this run's own, so that runs at the same time do not mix theirs.
plan=$(mktemp "$BUILDDIR/plan.XXXXXX")
trap 'rm -f "$plan"' EXIT
add_pass() { local IFS=$'\t'; echo "$*" >> "$plan"; }

sanitize_file="$BUILDDIR/sanitize.ini"
printf "[built-in options]\nb_sanitize = 'address,undefined'\nb_lundef = false\ncpp_args = ['-fno-sanitize-recover=undefined', '-fno-omit-frame-pointer']\n" > "$sanitize_file"
sanitizer_options="ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
# The sanitizer runtimes of the compiler that built version $1's module, to
# preload into its interpreter (through the launcher, for the sid root's).
sanitizer_env() {
    local preload
    preload=$(versioned sanitizer_runtimes "$1")
    if is_sid_version "$1"; then preload="TARNIVOLE_PRELOAD=$preload"; else preload="LD_PRELOAD=$preload"; fi
    echo "$preload PYTHONMALLOC=malloc $sanitizer_options TARNIVOLE_SANITIZED=1"
}

for v in "${versions[@]}"; do
    if wants unit && is_edge "$v"; then
        versioned unit_build "$v" "$BUILDDIR/unit-$v"
        add_pass "unit $v" unit "$(host_runnable "$v" "$BUILDDIR/unit-$v/tests/unit/unit_tests")"
    fi
    if wants e2e || { wants debug && is_sid_version "$v"; }; then
        versioned module_venv "$v" "$BUILDDIR/venv-$v"
        with_pytest "$v" "$BUILDDIR/venv-$v"
    fi
    if wants e2e; then
        sweep=0
        is_edge "$v" && sweep=1
        # The release (every wheel, AArch64's too, twice) is checked once:
        # in the newest host version's pass of a run of every version and
        # kind (the release command runs on the host, not in the sid root).
        release=0
        [[ $v == "$(newest_host_version)" ]] && ((!explicit)) && wants aarch64 && release=1
        # Assigned first, so that a failing install stops the command.
        tools=$(tools_env "$v")
        # The oldest and newest versions also sweep allocation failures,
        # freeze an application and install with uv (TARNIVOLE_EDGE).
        add_pass "e2e $v" e2e "$(host_runnable "$v" "$BUILDDIR/venv-$v/bin/python")" \
            "TARNIVOLE_SWEEP=$sweep TARNIVOLE_EDGE=$sweep TARNIVOLE_RELEASE=$release $tools"
    fi
    if wants debug && is_sid_version "$v"; then
        versioned debug_venv "$v" "$BUILDDIR/debug-venv-$v"
        with_pytest "$v" "$BUILDDIR/debug-venv-$v"
        tools=$(tools_env "$v")
        add_pass "e2e $v-dbg" e2e "$(host_runnable "$v" "$BUILDDIR/debug-venv-$v/bin/python")" \
            "TARNIVOLE_SWEEP=0 $tools"
    fi
    if wants sanitized && is_edge "$v"; then
        versioned unit_build "$v" "$BUILDDIR/asan-$v" --native-file "$sanitize_file"
        add_pass "sanitized unit $v" unit "$(host_runnable "$v" "$BUILDDIR/asan-$v/tests/unit/unit_tests")" \
            "$sanitizer_options"
        versioned module_venv "$v" "$BUILDDIR/asan-venv-$v" "--config-settings=setup-args=--native-file=$sanitize_file"
        with_pytest "$v" "$BUILDDIR/asan-venv-$v"
        add_pass "sanitized e2e $v" e2e "$(host_runnable "$v" "$BUILDDIR/asan-venv-$v/bin/python")" \
            "$(sanitizer_env "$v") TARNIVOLE_SWEEP=1"
    fi
done
if wants aarch64; then
    source "$ROOT/scripts/aarch64-env.sh"
    for v in "${AARCH64_VERSIONS[@]}"; do
        ((!explicit)) || [[ " ${versions[*]} " == *" $v "* ]] || continue
        if aarch64_available "$v"; then
            aarch64_build "$v"
            add_pass "e2e aarch64 $v" e2e "$AARCH64_VENV/bin/python" "TARNIVOLE_EMULATED=1 TARNIVOLE_SWEEP=0 TARNIVOLE_HOSTILE_CASES=100"
        fi
    done
fi

"$(find_python "$(newest_host_version)")" "$ROOT/tests/run_all.py" "$plan" ${patterns[@]+"${patterns[@]}"}
