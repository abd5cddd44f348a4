#!/usr/bin/env bash
# Line and branch coverage of the module's source by the C-level tests and the
# end-to-end suite, for one interpreter version (default: the oldest
# supported found; --python X.Y to choose). Not part of the test command.
#
#   bash scripts/coverage.sh [--python X.Y]
#
# Prints the per-file summary and writes an annotated report to
# builddir/coverage-X.Y/html/index.html.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
parse_python_option "bash scripts/coverage.sh [--python X.Y]" "$@"
ensure_packages build test coverage
if [[ -z $version ]]; then
    read -r -a found <<< "$(available_versions)"
    ((${#found[@]})) || die "no supported CPython found"
    version=${found[0]}
fi
python=$(find_python "$version") || die "CPython $version not found"

build="$BUILDDIR/coverage-$version"
native="$BUILDDIR/native-$version.ini"
mkdir -p "$BUILDDIR"
printf "[binaries]\npython = '%s'\n" "$python" > "$native"
if [[ ! -f "$build/build.ninja" ]]; then
    meson setup "$build" "$ROOT" --native-file "$native" -Dtests=true -Db_coverage=true >/dev/null
fi
log "building the instrumented module and C-level tests"
ninja -C "$build" >/dev/null
find "$build" -name '*.gcda' -delete

# The end-to-end suite runs against the instrumented shared object, put in
# place of the one a venv of the module holds.
venv="$BUILDDIR/coverage-venv-$version"
module_venv "$version" "$venv"
installed=$("$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("tarnivole.ray").origin)')
cp "$build"/tarnivole/ray*.so "$installed"

log "running the C-level tests"
"$build/tests/unit/unit_tests" --gtest_brief=1 >/dev/null || log "C-level tests failed (coverage still reported)"
log "running the end-to-end suite"
TARNIVOLE_HOSTILE_CASES=100 "$venv/bin/python" "$ROOT/tests/e2e/run.py" --label "coverage $version" \
    test_import test_robustness test_hostile test_memcheck test_tools test_build.SharedObject \
    | tail -n 1 || log "end-to-end tests failed (coverage still reported)"

mkdir -p "$build/html"
filters=(--root "$ROOT" --object-directory "$build" --filter "$ROOT/tarnivole/ray.cpp" --filter "$ROOT/runtime/"
         --exclude-unreachable-branches --exclude-throw-branches)
echo "== lines"
gcovr "${filters[@]}"
echo "== branches"
gcovr "${filters[@]}" --branches
gcovr "${filters[@]}" --html-details "$build/html/index.html" >/dev/null
echo "annotated source: ${build#$ROOT/}/html/index.html"
