#!/usr/bin/env bash
# Hand-written: the demo of this module, a few set-up steps and one run.
# The demo: builds the module for the newest CPython found on the host (or the
# version in $TARNIVOLE_PYTHON, e.g. 3.10), installs it with the example
# training package into the project venv .venv, and runs examples/demo.py.
# A .venv that the demo did not make is left alone.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
use_work_folder demo
ensure_packages build
version=${TARNIVOLE_PYTHON:-$(newest_host_version)}
supported_python "$version" >/dev/null
# The demo's .venv is for the host's own interpreters.
is_sid_version "$version" && die "the demo runs on CPython 3.10 to 3.13 (the host's); $version runs in the sid root"
VENV="$ROOT/.venv"
if [[ -e $VENV && ! -e $VENV/.tarnivole-demo ]] \
    && ! { [[ -x $VENV/bin/python ]] && is_python_version "$VENV/bin/python" "$version"; }; then
    die "$VENV is not the demo's and holds no CPython $version: the demo does not replace it (remove it, or run" \
        "the demo with the version it holds: TARNIVOLE_PYTHON=X.Y bash scripts/demo.sh)"
fi
module_venv "$version" "$VENV"
touch "$VENV/.tarnivole-demo"
log "installing the example training package"
rm -rf "$WORK/wheels/example"
tools=$(build_venv "$version")
pip_wheel "$tools" "$WORK/wheels/example" "$ROOT/examples/tarnivole_train"
install_wheel "$VENV/bin/python" "$(ls "$WORK"/wheels/example/tarnivole_train-*.whl)"
cd "$ROOT/examples"
exec "$VENV/bin/python" demo.py
