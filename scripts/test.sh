#!/usr/bin/env bash
# Hand-written: the passes and their set-up form a graph across interpreters in
# the sid root and under emulation; this writes it as a makefile, which make
# runs on every core, and tests/passes.py prints the table of passes.
#
# The test command: builds the module for every supported CPython found and
# runs every test against it. Independent steps run at once (make -j, one job
# per core): downloads beside builds, emulated passes beside host ones. Each
# step's output is printed together when it ends; the command ends with a
# table of every step's time, CPU and counts, and one line
# "N passed, N failed, N skipped".
#
#   bash scripts/test.sh [--python X.Y]... [--only KIND[,KIND]] [--suite S[,S]]
#                        [--jobs N] [--quick] [PATTERN...]
#
# --python X.Y  test only these versions (default: every supported version
#               found; a missing one is named and skipped; 3.14 and 3.15 run
#               in a Debian sid root, made on first use: see scripts/sid.sh)
# --only KIND   run only these passes: c (the C-level tests, under meson
#               test), python (the Python tests, under pytest), pypy (the
#               behaviour and packaging tests under PyPy, in the sid root:
#               --python pypy3.11 names it among the versions), debug (the
#               Python tests under the debug interpreters of 3.14 and 3.15),
#               sanitized (both under AddressSanitizer and
#               UndefinedBehaviorSanitizer), aarch64 (the Python tests on
#               AArch64 under emulation), clang (the module and the C-level
#               tests built by Clang, with the behaviour tests)
# --suite S     the Python tests of these folders of tests/ only: behaviour,
#               packaging, tools (default: all three)
# --jobs N      steps at once (default: one per core)
# --quick       the check of a change to the module: the newest host version
#               (or the one given), its C-level and behaviour tests, without
#               the allocation sweeps (--only c,python --suite behaviour)
# PATTERN       run only the tests whose id contains PATTERN (or matches it,
#               if it has a wildcard)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/aarch64-env.sh"

versions=()
pypy_versions=()
only="c,python,pypy,debug,sanitized,aarch64,clang"
suites="behaviour,packaging,tools"
jobs=$(nproc)
quick=0
patterns=()
while (($#)); do
    case $1 in
        --python) if [[ $2 == pypy* ]]; then pypy_versions+=("$2"); else versions+=("$2"); fi; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --suite) suites=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --quick) quick=1; only=c,python; suites=behaviour; shift ;;
        -h|--help) usage; exit 0 ;;
        --*) die "unknown option $1 (see --help)" ;;
        *) patterns+=("$1"); shift ;;
    esac
done
for kind in ${only//,/ }; do
    [[ $kind =~ ^(c|python|pypy|debug|sanitized|aarch64|clang)$ ]] \
        || die "unknown pass kind '$kind' (c, python, pypy, debug, sanitized, aarch64, clang)"
done
for suite in ${suites//,/ }; do
    [[ $suite =~ ^(behaviour|packaging|tools)$ ]] || die "unknown suite '$suite' (behaviour, packaging, tools)"
done
wants() { [[ ,$only, == *,$1,* ]]; }
suite_paths=()
for suite in ${suites//,/ }; do suite_paths+=("tests/$suite"); done

groups=(build test)
wants aarch64 && groups+=(cross)
{ wants python || wants pypy; } && groups+=(release contributor)
wants clang && groups+=(clang)
ensure_packages "${groups[@]}"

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
if ((${#versions[@]} == 0 && pypy_named)); then
    explicit=1  # PyPy alone
elif ((${#versions[@]} == 0)); then
    if ((quick)); then
        versions=("$(newest_host_version)")
    else
        read -r -a versions <<< "$(available_versions)"
        ((${#versions[@]})) || die "no supported CPython found"
    fi
    explicit=$quick
else
    for v in "${versions[@]}"; do
        supported_python "$v" >/dev/null
    done
    explicit=1
fi
edge_versions=()
((${#versions[@]})) && edge_versions+=("${versions[0]}")
((${#versions[@]} > 1)) && edge_versions+=("${versions[-1]}")
is_edge() { [[ " ${edge_versions[*]} " == *" $1 "* ]]; }
sid_wanted=0
for v in "${versions[@]}"; do is_sid_version "$v" && sid_wanted=1; done
((${#pypy_versions[@]})) && sid_wanted=1
host=$(newest_host_version)
host_python=$(find_python "$host")

# The tests that install from the package index need it; without it they
# are skipped, said here once, and pytest is Debian's.
index=1
if ! index_reachable; then
    index=0
    echo "the package index cannot be reached: the tests that install from it (the sdist through pip and uv, mypy," \
         "the frozen application, the shared namespace, the namespaces of packages from the index) are skipped," \
         "and the Python tests run under Debian's pytest"
fi
# The tests' skip reasons tell an unreachable index from a pass given no tools.
export TARNIVOLE_INDEX=$index
# The uv that installs the tools and pytest, installed now, once.
((index)) && TARNIVOLE_UV=$(uv_bin) && export TARNIVOLE_UV
# The steps ask no more.
export INDEX_STATE

mkdir -p "$BUILDDIR"
# A plan of this run's own, so that runs at the same time do not mix theirs.
plan=$(mktemp -d "$BUILDDIR/plan.XXXXXX")
trap 'rm -rf "$plan"' EXIT
makefile="$plan/Makefile"
results="$plan/results"
mkdir -p "$results"
printf 'SHELL := /bin/bash\n.DEFAULT_GOAL := all\n' > "$makefile"
all_targets=()
# Each target's row name and prerequisites, for the list of the steps the
# run needs, which the table holds to those that reported.
declare -A step_names=() step_prerequisites=()

# A make target: rule TARGET "PREREQUISITE..." NAME [KIND REPORT] -- COMMAND...
# NAME is its row in the table; KIND (pytest or junit) and REPORT say where a
# pass's counts are. Each word of COMMAND is quoted for the shell, and for
# make.
rule() {
    local target=$1 prerequisites=$2 name=$3 report=() word recipe
    shift 3
    if [[ $1 != -- ]]; then report=("--$1" "$2"); shift 2; fi
    shift
    step_names[$target]=$name
    step_prerequisites[$target]=$prerequisites
    recipe=$(printf '%q ' "$host_python" "$ROOT/tests/passes.py" run --name "$name" --results "$results" \
        ${report[@]+"${report[@]}"} ${patterns[@]/#/--pattern=} -- "$@")
    printf '%s: %s\n\t@%s\n' "$target" "$prerequisites" "${recipe//\$/\$\$}" >> "$makefile"
}
# A set-up step: TARGET "PREREQUISITE..." NAME -- setup.sh routine and arguments.
step() {
    local target=$1 prerequisites=$2 name=$3
    shift 4
    rule "$target" "$prerequisites" "$name" -- bash "$ROOT/scripts/setup.sh" quietly "$@"
}
# A pass: TARGET "PREREQUISITE..." NAME KIND REPORT -- COMMAND...
pass() {
    all_targets+=("$1")
    rule "$@"
}

sid_prerequisite() { if is_sid_version "$1"; then echo sid-root; fi; }
((sid_wanted)) && step sid-root "" "set-up: Debian sid root" -- ensure_sid_root
step host-build-tools "" "set-up: meson-python for the host's builds" -- host_build_tools

# Pass $3 (TARGET, PREREQUISITES, NAME) of the Python tests of the folders
# in suite_paths, with interpreter $4 (run through the command in `prefix`,
# if any), the environment after it as KEY=VALUE words.
prefix=()
add_python_pass() {
    local target=$1 prerequisites=$2 name=$3 python=$4 report
    shift 4
    report="$plan/$(printf '%s' "$name" | tr -c 'A-Za-z0-9.' -).json"
    pass "$target" "$prerequisites" "$name" pytest-report "$report" -- env "$@" ${prefix[@]+"${prefix[@]}"} \
        "$python" -m pytest \
        "${suite_paths[@]/#/$ROOT/}" -p no:cacheprovider -q -s -rs --report "$report" ${patterns[@]/#/--pattern=}
}
# The C-level tests of the build in folder $4, as pass $3.
add_c_pass() {
    local target=$1 prerequisites=$2 name=$3 dir=$4 version=$5 run=()
    shift 5
    is_sid_version "$version" && run=(bash "$ROOT/scripts/setup.sh" in_sid)
    local filter=()
    if ((${#patterns[@]})); then
        local p globs=()
        for p in "${patterns[@]}"; do
            if [[ $p == *[*?]* ]]; then globs+=("$p"); else globs+=("*$p*"); fi
        done
        filter=("--test-args=--gtest_filter=$(IFS=:; echo "${globs[*]}")")
    fi
    pass "$target" "$prerequisites" "$name" junit "$dir/meson-logs/testlog.junit.xml" -- \
        env "$@" ${run[@]+"${run[@]}"} meson test -C "$dir" --no-rebuild --print-errorlogs ${filter[@]+"${filter[@]}"}
}

# The sanitized builds at -O1, as the sanitizers advise: they find the same,
# and the C-level tests (one unit holding every test) build in 30 seconds
# instead of 75.
sanitize_file="$BUILDDIR/sanitize.ini"
printf "[built-in options]\nb_sanitize = 'address,undefined'\nb_lundef = false\noptimization = '1'\ncpp_args = ['-fno-sanitize-recover=undefined', '-fno-omit-frame-pointer']\n" > "$sanitize_file"
sanitizer_options=(ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
# pytest for version $1 (pinned, from the package index; or Debian's), once
# per version; and for each venv the file that makes it see that pytest
# (target $3, after the steps $4 that make the venv).
declare -A pytest_steps=()
runner_step() {
    local version=$1 venv=$2 target=$3 prerequisites=$4
    if [[ -z ${pytest_steps[$version]:-} ]]; then
        step "pytest-$version" "$(sid_prerequisite "$version")" "set-up: pytest $version" -- pytest_for "$version"
        pytest_steps[$version]=1
    fi
    step "$target" "$prerequisites pytest-$version" "set-up: pytest in ${venv#$BUILDDIR/}" \
        -- link_pytest "$version" "$venv"
}

for v in "${versions[@]}"; do
    sid=$(sid_prerequisite "$v")
    builds="$sid"
    is_sid_version "$v" || builds="host-build-tools"
    tools=""
    if ((index)); then
        step "tools-$v" "$sid" "set-up: tools $v" -- versioned tools_venv "$v"
        tools="tools-$v"
    fi
    tools_env=()
    ((index)) && tools_env=("TARNIVOLE_TOOLS=$BUILDDIR/tools-venv-$v/bin")
    if wants c && is_edge "$v"; then
        step "c-build-$v" "$builds" "set-up: C-level tests $v" -- versioned unit_build "$v" "$BUILDDIR/unit-$v"
        add_c_pass "c-$v" "c-build-$v" "c $v" "$BUILDDIR/unit-$v" "$v"
    fi
    if wants python || { wants debug && is_sid_version "$v"; } || { wants clang && [[ $v == "$host" ]]; }; then
        step "module-$v" "$builds" "set-up: module $v" -- versioned module_venv "$v" "$BUILDDIR/venv-$v"
        runner_step "$v" "$BUILDDIR/venv-$v" "runner-$v" "module-$v"
    fi
    if wants python; then
        sweep=0
        ((!quick)) && is_edge "$v" && sweep=1
        # The oldest and newest versions also sweep allocation failures,
        # freeze an application and install with uv (TARNIVOLE_EDGE).
        add_python_pass "python-$v" "module-$v runner-$v $tools" "python $v" \
            "$(host_runnable "$v" "$BUILDDIR/venv-$v/bin/python")" \
            "TARNIVOLE_SWEEP=$sweep" "TARNIVOLE_EDGE=$sweep" TARNIVOLE_RELEASE=0 \
            "TARNIVOLE_WHEELS=$BUILDDIR/wheels/venv-$v" ${tools_env[@]+"${tools_env[@]}"}
        # The release (every wheel, AArch64's too) and the other commands on
        # the checkout are checked once, in a run of every version and kind:
        # a pass of their own with the newest host version, beside the
        # others, once the sid root and the AArch64 interpreters are there.
        release_paths=()
        [[ ,$suites, == *,packaging,* ]] && release_paths+=(tests/packaging/test_release.py)
        [[ ,$suites, == *,tools,* ]] && release_paths+=(tests/tools/test_commands.py)
        if [[ $v == "$host" ]] && ((!explicit)) && wants aarch64 && ((${#release_paths[@]})); then
            prerequisites="module-$v runner-$v $tools $sid"
            for a in "${AARCH64_VERSIONS[@]}"; do prerequisites+=" aarch64-$a"; done
            saved_paths=("${suite_paths[@]}")
            suite_paths=("${release_paths[@]}")
            add_python_pass "release-$v" "$prerequisites" "release $v" \
                "$(host_runnable "$v" "$BUILDDIR/venv-$v/bin/python")" \
                TARNIVOLE_SWEEP=0 TARNIVOLE_RELEASE=1 ${tools_env[@]+"${tools_env[@]}"}
            suite_paths=("${saved_paths[@]}")
        fi
    fi
    if wants debug && is_sid_version "$v"; then
        step "debug-module-$v" "module-$v" "set-up: debug interpreter $v" \
            -- versioned debug_venv "$v" "$BUILDDIR/debug-venv-$v"
        runner_step "$v" "$BUILDDIR/debug-venv-$v" "debug-runner-$v" "debug-module-$v"
        add_python_pass "debug-$v" "debug-runner-$v $tools" "python $v-dbg" \
            "$(host_runnable "$v" "$BUILDDIR/debug-venv-$v/bin/python")" \
            TARNIVOLE_SWEEP=0 ${tools_env[@]+"${tools_env[@]}"}
    fi
    if wants sanitized && is_edge "$v"; then
        step "asan-c-build-$v" "$builds" "set-up: sanitized C-level tests $v" \
            -- versioned unit_build "$v" "$BUILDDIR/asan-$v" --native-file "$sanitize_file"
        add_c_pass "asan-c-$v" "asan-c-build-$v" "sanitized c $v" "$BUILDDIR/asan-$v" "$v" "${sanitizer_options[@]}"
        step "asan-module-$v" "$builds" "set-up: sanitized module $v" \
            -- versioned module_venv "$v" "$BUILDDIR/asan-venv-$v" "--config-settings=setup-args=--native-file=$sanitize_file"
        runner_step "$v" "$BUILDDIR/asan-venv-$v" "asan-runner-$v" "asan-module-$v"
        prefix=(bash "$ROOT/scripts/setup.sh" with_sanitizers "$v")
        add_python_pass "asan-$v" "asan-runner-$v" "sanitized python $v" \
            "$(host_runnable "$v" "$BUILDDIR/asan-venv-$v/bin/python")" "${sanitizer_options[@]}" TARNIVOLE_SWEEP=1
        prefix=()
    fi
    if wants clang && [[ $v == "$host" ]]; then
        # The module and the C-level tests as Clang builds them, warnings as
        # errors, with the behaviour tests against that module.
        clang_file="$BUILDDIR/clang.ini"
        printf "[binaries]\ncpp = 'clang++'\n[built-in options]\nwerror = true\n" > "$clang_file"
        step "clang-build-$v" "$builds" "set-up: Clang builds $v" -- clang_builds "$v" "$clang_file"
        add_c_pass "clang-c-$v" "clang-build-$v" "clang c $v" "$BUILDDIR/clang-unit-$v" "$v"
        runner_step "$v" "$BUILDDIR/clang-venv-$v" "clang-runner-$v" "clang-build-$v"
        saved_paths=("${suite_paths[@]}")
        suite_paths=(tests/behaviour)
        add_python_pass "clang-$v" "clang-runner-$v" "clang python $v" "$BUILDDIR/clang-venv-$v/bin/python" \
            TARNIVOLE_SWEEP=0
        suite_paths=("${saved_paths[@]}")
    fi
done
if wants aarch64; then
    for v in "${AARCH64_VERSIONS[@]}"; do
        ((!explicit)) || [[ " ${versions[*]} " == *" $v "* ]] || continue
        venv="$BUILDDIR/aarch64/$v/venv"
        step "aarch64-$v" "$(sid_prerequisite "$v") host-build-tools" "set-up: AArch64 $v" -- aarch64_setup "$v"
        runner_step "$v" "$venv" "aarch64-runner-$v" "aarch64-$v"
        add_python_pass "aarch64-python-$v" "aarch64-runner-$v" "aarch64 python $v" "$venv/bin/python" \
            TARNIVOLE_EMULATED=1 TARNIVOLE_SWEEP=0 TARNIVOLE_HOSTILE_CASES=100
    done
fi

# PyPy (in the sid root): its module, tools and pytest, and one pass of the
# behaviour and packaging tests (the tools' tests check the project's own
# scripts, which run on CPython), with what the oldest and newest CPython
# run besides (TARNIVOLE_EDGE: the sdist through pip and uv, the frozen
# application, the shared namespace) but the allocation sweeps, which rest
# on CPython's allocator hooks.
pypy_paths=()
for suite in ${suites//,/ }; do [[ $suite == tools ]] || pypy_paths+=("tests/$suite"); done
for v in ${pypy_versions[@]+"${pypy_versions[@]}"}; do
    ((${#pypy_paths[@]})) || break
    tools=""
    tools_env=()
    if ((index)); then
        step "tools-$v" "sid-root" "set-up: tools $v" -- versioned tools_venv "$v"
        tools="tools-$v"
        tools_env=("TARNIVOLE_TOOLS=$BUILDDIR/tools-venv-$v/bin")
    fi
    step "module-$v" "sid-root" "set-up: module $v" -- versioned module_venv "$v" "$BUILDDIR/venv-$v"
    runner_step "$v" "$BUILDDIR/venv-$v" "runner-$v" "module-$v"
    saved_paths=("${suite_paths[@]}")
    suite_paths=("${pypy_paths[@]}")
    add_python_pass "pypy-$v" "module-$v runner-$v $tools" "python $v" \
        "$(host_runnable "$v" "$BUILDDIR/venv-$v/bin/python")" \
        TARNIVOLE_SWEEP=0 TARNIVOLE_EDGE=1 TARNIVOLE_RELEASE=0 \
        "TARNIVOLE_WHEELS=$BUILDDIR/wheels/venv-$v" ${tools_env[@]+"${tools_env[@]}"}
    suite_paths=("${saved_paths[@]}")
done

# The longest chains first, the release's and the emulated passes, so that
# no long pass is left running alone at the end.
ordered=()
for t in "${all_targets[@]}"; do [[ $t == release-* ]] && ordered+=("$t"); done
for t in "${all_targets[@]}"; do [[ $t == aarch64-* ]] && ordered+=("$t"); done
for t in "${all_targets[@]}"; do [[ $t == release-* || $t == aarch64-* ]] || ordered+=("$t"); done
printf 'all: %s\n' "${ordered[*]}" >> "$makefile"
# The steps the passes need, each once: what the table expects a row of.
declare -A needed=()
wanted_steps=("${ordered[@]}")
while ((${#wanted_steps[@]})); do
    t=${wanted_steps[-1]}
    unset 'wanted_steps[-1]'
    [[ -n ${needed[$t]:-} ]] && continue
    needed[$t]=1
    printf '%s\n' "${step_names[$t]}" >> "$results/planned"
    for p in ${step_prerequisites[$t]}; do wanted_steps+=("$p"); done
done
printf '.PHONY: all %s\n' "$(grep -o '^[a-z0-9.-]*:' "$makefile" | tr -d : | sort -u | tr '\n' ' ')" >> "$makefile"

status=0
make -f "$makefile" -j "$jobs" --output-sync=target --keep-going --no-print-directory all || status=$?
"$host_python" "$ROOT/tests/passes.py" table "$results" ${patterns[@]+"${patterns[@]}"} || status=1
exit "$status"
