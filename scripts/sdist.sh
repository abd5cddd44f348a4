#!/usr/bin/env bash
# Builds the source distribution into dist/, offline: every tracked file of
# the commit checked out (with its working-tree content) and PKG-INFO.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_packages build release
tools=$(build_venv "$(newest_version)")
out="$BUILDDIR/sdist"
rm -rf "$out"
mkdir -p "$out" "$ROOT/dist"
log "building the sdist"
# -I: the current folder is not put on sys.path, so no folder there can
# shadow the "build" package.
(cd "$out" && "$tools" -I -m build --sdist --no-isolation --outdir "$out" "$ROOT" >&2)
sdist=$(ls "$out"/*.tar.gz)
cp "$sdist" "$ROOT/dist/"
echo "dist/$(basename "$sdist")"
