#!/usr/bin/env bash
# Hand-written: `python -m build` builds for one interpreter with the index; this builds offline for every version, 3.14 and 3.15 in the sid root.
# Builds the module's wheel for CPython X.Y (default: every supported version
# found; --python X.Y, repeatable, to choose; --python pypy3.11 for PyPy's,
# in the sid root) into dist/, offline.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
versions=()
pypy_versions=()
while (($#)); do
    case $1 in
        --python) if [[ $2 == pypy* ]]; then pypy_versions+=("$2"); else versions+=("$2"); fi; shift 2 ;;
        *) die "usage: bash scripts/wheel.sh [--python X.Y | --python pypyX.Y]..." ;;
    esac
done
use_work_folder wheel
ensure_packages build
for v in ${pypy_versions[@]+"${pypy_versions[@]}"}; do
    [[ " ${PYPY_VERSIONS[*]} " == *" $v "* ]] || die "$v is not supported (${PYPY_VERSIONS[*]})"
done
if ((${#versions[@]} || ${#pypy_versions[@]} == 0)); then
    resolve_versions ${versions[@]+"${versions[@]}"}
else
    versions=()
fi
versions+=(${pypy_versions[@]+"${pypy_versions[@]}"})
mkdir -p "$ROOT/dist"
for v in "${versions[@]}"; do
    wheel=$(versioned build_wheel "$v" "$WORK/wheels-$v")
    cp "$wheel" "$ROOT/dist/"
    echo "dist/$(basename "$wheel")"
done
