#!/usr/bin/env bash
# Sets up everything (see setup.sh), builds the C-level test binary and runs
# every test: the GoogleTest binary and the end-to-end unittest suite.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_all
build_unit_tests
exec "$VENV_PY" "$ROOT/tests/run_all.py" --unit "$UNIT_TESTS" "$@"
