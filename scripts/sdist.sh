#!/usr/bin/env bash
# Hand-written: `python -m build --sdist` needs the package index; this packs the same sdist offline.
# Builds the source distribution into dist/, offline: every tracked file of
# the commit checked out (with its working-tree content) and PKG-INFO.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
use_work_folder sdist
ensure_packages build release
tools=$(build_venv "$(newest_host_version)")
out="$WORK/out"
rm -rf "$out"
mkdir -p "$out" "$ROOT/dist"
sdist=$(build_sdist "$tools" "$out")
cp "$sdist" "$ROOT/dist/"
echo "dist/$(basename "$sdist")"
