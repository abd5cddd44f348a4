#!/usr/bin/env bash
# Hand-written: the demo of this module, a few set-up steps and one run.
# The demo: builds the module for the newest CPython found on the host (or the
# version in $TARNIVOLE_PYTHON, e.g. 3.10), installs it with the example
# training package into the project venv .venv, and runs examples/demo.py.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_packages build
version=${TARNIVOLE_PYTHON:-$(newest_host_version)}
supported_python "$version" >/dev/null
# The demo's .venv is for the host's own interpreters.
is_sid_version "$version" && die "the demo runs on CPython 3.10 to 3.13 (the host's); $version runs in the sid root"
VENV="$ROOT/.venv"
module_venv "$version" "$VENV"
log "installing the example training package"
rm -rf "$BUILDDIR/wheels/demo"
tools=$(build_venv "$version")
pip_wheel "$tools" "$BUILDDIR/wheels/demo" "$ROOT/examples/tarnivole_train"
install_wheel "$VENV/bin/python" "$(ls "$BUILDDIR"/wheels/demo/tarnivole_train-*.whl)"
cd "$ROOT/examples"
exec "$VENV/bin/python" demo.py
