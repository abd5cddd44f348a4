#!/usr/bin/env bash
# Hand-written: no wheel builder targets Debian's arm64 interpreters under qemu-user without containers; this chains the shared set-up's steps.
# The AArch64 recipe: unpacks Debian's arm64 CPython into the cache, builds
# the module for it with the cross compiler, installs the wheel into an
# emulated venv and imports the module there under qemu-user. The end-to-end
# suite on AArch64 is `bash scripts/test.sh --only aarch64`.
#
#   bash scripts/aarch64.sh [--python X.Y]
#
# --python X.Y  the version: 3.11 (Debian bookworm's, the default), 3.14 or
#               3.15 (Debian sid's)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/aarch64-env.sh"
version=${AARCH64_VERSIONS[0]}
while (($#)); do
    case $1 in
        --python) version=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) die "usage: bash scripts/aarch64.sh [--python X.Y]" ;;
    esac
done
[[ " ${AARCH64_VERSIONS[*]} " == *" $version "* ]] || die "no AArch64 CPython $version (${AARCH64_VERSIONS[*]})"
use_work_folder aarch64
aarch64_available "$version" || exit 1
aarch64_build "$version" "$WORK/venv-$version"
echo "wheel: $(basename "$AARCH64_WHEEL")"
so=$(installed_module "$AARCH64_VENV/bin/python")
readelf -h "$so" | grep -E 'Class|Machine'
app=$(mktemp -d)
trap 'rm -rf "$app"' EXIT
printf '__all__ = ["Model", "train"]\nclass Model:\n    pass\ndef train(model):\n    return "trained"\n' > "$app/tarnivole_train.py"
cd "$app"
"$AARCH64_VENV/bin/python" -c '
import os, platform, tarnivole.ray as ray, tarnivole_train
where = os.path.basename(ray.__file__)
names = [n for n in vars(ray) if not n.startswith("_")]
print(f"CPython {platform.python_version()} on {platform.machine()}: {ray.__name__} from {where}")
print(f"  names {names}, same objects: {ray.Model is tarnivole_train.Model}, {ray.train(ray.Model())}")
'
