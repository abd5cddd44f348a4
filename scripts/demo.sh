#!/usr/bin/env bash
# Sets up everything (see setup.sh), installs the example training package
# beside the module, and runs the demo.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_all
log "installing the example training package"
pip_install_local "$VENV_PY" "$ROOT/examples/tarnivole_train"
cd "$ROOT/examples"
exec "$VENV_PY" demo.py
