#!/usr/bin/env bash
# Hand-written: `python -m build` builds for one interpreter with the index; this builds offline for every version, 3.14 and 3.15 in the sid root.
# Builds the module's wheel for CPython X.Y (default: every supported version
# found; --python X.Y, repeatable, to choose) into dist/, offline.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
versions=()
while (($#)); do
    case $1 in
        --python) versions+=("$2"); shift 2 ;;
        *) die "usage: bash scripts/wheel.sh [--python X.Y]..." ;;
    esac
done
use_work_folder wheel
ensure_packages build
resolve_versions ${versions[@]+"${versions[@]}"}
mkdir -p "$ROOT/dist"
for v in "${versions[@]}"; do
    wheel=$(versioned build_wheel "$v" "$WORK/wheels-$v")
    cp "$wheel" "$ROOT/dist/"
    echo "dist/$(basename "$wheel")"
done
