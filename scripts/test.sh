#!/usr/bin/env bash
# Sets up everything (see setup.sh), builds the C-level test binary and runs
# every test: the GoogleTest binary and the end-to-end unittest suite.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_all
# The end-to-end scenarios bring their own tarnivole_train; the demo's
# installed one would shadow a missing package.
if "$VENV_PY" -m pip show -q tarnivole-train >/dev/null 2>&1; then
    "$VENV_PY" -m pip uninstall -y -q tarnivole-train
fi
build_unit_tests
exec "$VENV_PY" "$ROOT/tests/run_all.py" --unit "$UNIT_TESTS" "$@"
