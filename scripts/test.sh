#!/usr/bin/env bash
# Sets up everything (see setup.sh), builds the C-level test binary and the
# sanitizer configuration, and runs every test: the GoogleTest binary and the
# end-to-end unittest suite, each against the release and the sanitizer build.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_all
# The end-to-end scenarios bring their own tarnivole_train; the demo's
# installed one would shadow a missing package.
if "$VENV_PY" -m pip show -q tarnivole-train >/dev/null 2>&1; then
    "$VENV_PY" -m pip uninstall -y -q tarnivole-train
fi
build_unit_tests
build_sanitized
exec "$VENV_PY" "$ROOT/tests/run_all.py" --unit "$UNIT_TESTS" \
    --asan-unit "$ASAN_UNIT_TESTS" --asan-python "$ASAN_VENV_PY" --asan-preload "$ASAN_PRELOAD" "$@"
