#!/usr/bin/env bash
# Hand-written: gcovr reports; this builds Meson's coverage variant and runs both suites against it on one interpreter.
# Line and branch coverage of the module's source by the C-level tests and the
# behaviour tests, for one interpreter version (default: the oldest
# supported found; --python X.Y to choose). Not part of the test command.
#
#   bash scripts/coverage.sh [--python X.Y]
#
# Prints the per-file summary and writes an annotated report to
# builddir/coverage/X.Y/html/index.html.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
parse_python_option "bash scripts/coverage.sh [--python X.Y]" "$@"
use_work_folder coverage
ensure_packages build test coverage
version=${version:-$(oldest_version)}

# The module and the C-level tests, instrumented.
build="$WORK/$version"
unit_build "$version" "$build" -Db_coverage=true
find "$build" -name '*.gcda' -delete

# The end-to-end suite runs against the instrumented shared object, put in
# place of the one a venv of the module holds.
venv="$WORK/venv-$version"
module_venv "$version" "$venv"
pytest_for "$version"
link_pytest "$version" "$venv"
installed=$(installed_module "$venv/bin/python")
cp "$build"/tarnivole/ray*.so "$installed"

log "running the C-level tests"
meson test -C "$build" --no-rebuild >/dev/null || log "C-level tests failed (coverage still reported)"
log "running the behaviour tests"
TARNIVOLE_HOSTILE_CASES=100 "$venv/bin/python" -m pytest "$ROOT/tests/behaviour" -p no:cacheprovider -q \
    | tail -n 1 || log "behaviour tests failed (coverage still reported)"

mkdir -p "$build/html"
filters=(--root "$ROOT" --object-directory "$build" --filter "$ROOT/tarnivole/ray.cpp" --filter "$ROOT/runtime/"
         --exclude-unreachable-branches --exclude-throw-branches)
echo "== lines"
gcovr "${filters[@]}"
echo "== branches"
gcovr "${filters[@]}" --branches
gcovr "${filters[@]}" --html-details "$build/html/index.html" >/dev/null
echo "annotated source: ${build#$ROOT/}/html/index.html"
