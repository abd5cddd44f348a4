#!/usr/bin/env bash
# The demo: builds the module for the newest supported CPython found (or the
# version in $TARNIVOLE_PYTHON, e.g. 3.10), installs it with the example
# training package into the project venv .venv, and runs examples/demo.py.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_packages build
version=${TARNIVOLE_PYTHON:-$(newest_version)}
python=$(find_python "$version") || die "CPython $version not found"
VENV="$ROOT/.venv"
wheel=$(build_wheel "$version" "$BUILDDIR/wheels/demo")
make_venv "$VENV" "$python"
install_wheel "$VENV/bin/python" "$wheel"
log "installing the example training package"
tools=$(build_venv "$version")
(cd "$BUILDDIR" && pip_quiet "$tools" wheel --no-build-isolation -w "$BUILDDIR/wheels/demo" "$ROOT/examples/tarnivole_train") >&2
install_wheel "$VENV/bin/python" "$(ls "$BUILDDIR"/wheels/demo/tarnivole_train-*.whl)"
cd "$ROOT/examples"
exec "$VENV/bin/python" demo.py
