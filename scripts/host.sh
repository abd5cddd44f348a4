#!/usr/bin/env bash
# Hand-written: builds and runs the project's own embedding host, which no packaging tool covers.
# The embedding host recipe: builds examples/host/host.cpp against CPython
# X.Y (default: the newest supported found on the host; --python X.Y to
# choose, 3.14 and 3.15 in the sid root), builds the module for it, and runs
# the host on the example training package, so that tarnivole.ray runs as the
# program's __main__.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
parse_python_option "bash scripts/host.sh [--python X.Y]" "$@"
use_work_folder host
ensure_packages build
version=${version:-$(newest_host_version)}
if is_sid_version "$version" && ! in_sid_root; then
    in_sid bash "$0" --python "$version"
    exit
fi
python=$(supported_python "$version")
module_venv "$version" "$WORK/venv-$version"
host="$WORK/tarnivole-host-$version"
log "building ${host#$ROOT/}"
"$python" "$ROOT/examples/host/build.py" "$host"
so=$(installed_module "$WORK/venv-$version/bin/python")
# The host puts the current folder on sys.path: it holds the example package.
cd "$ROOT/examples/tarnivole_train"
exec "$host" "$so"
