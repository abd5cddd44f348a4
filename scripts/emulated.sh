#!/usr/bin/env bash
# Hand-written: no wheel builder targets Debian's interpreters of other architectures under qemu-user without containers; this chains the shared set-up's steps.
# The recipe of an emulated architecture (a line of architectures.txt):
# unpacks Debian's CPython of that architecture into the cache, builds the
# module for it with the cross compiler, installs the wheel into an emulated
# venv and imports the module there under qemu-user. The end-to-end suite
# of an architecture is `bash scripts/test.sh --only ARCH`.
#
#   bash scripts/emulated.sh [--arch ARCH] [--python X.Y]
#
# --arch ARCH   the architecture: aarch64 (the default), i686, armv7l,
#               ppc64le, s390x, riscv64
# --python X.Y  the version, among those architectures.txt takes for it
#               (the first by default; for aarch64, 3.11 from Debian
#               bookworm, or 3.14 or 3.15 from Debian sid)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/emulated-env.sh"
arch=${EMULATED_ARCHES[0]}
version=
while (($#)); do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --python) version=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) die "usage: bash scripts/emulated.sh [--arch ARCH] [--python X.Y]" ;;
    esac
done
[[ -n ${ARCH_DEBIAN[$arch]:-} ]] || die "no architecture $arch (${EMULATED_ARCHES[*]})"
read -r -a arch_versions <<< "${ARCH_VERSIONS[$arch]}"
version=${version:-${arch_versions[0]}}
[[ " ${arch_versions[*]} " == *" $version "* ]] || die "no $arch CPython $version (${arch_versions[*]})"
use_work_folder "emulated-$arch"
emulated_available "$arch" "$version" || exit 1
emulated_build "$arch" "$version" "$WORK/venv-$version"
echo "wheel: $(basename "$EMULATED_WHEEL")"
so=$(installed_module "$EMULATED_VENV/bin/python")
readelf -h "$so" | grep -E 'Class|Data|Machine'
app=$(mktemp -d)
trap 'rm -rf "$app"' EXIT
printf '__all__ = ["Model", "train"]\nclass Model:\n    pass\ndef train(model):\n    return "trained"\n' > "$app/tarnivole_train.py"
cd "$app"
"$EMULATED_VENV/bin/python" -c '
import os, platform, tarnivole.ray as ray, tarnivole_train
where = os.path.basename(ray.__file__)
names = [n for n in vars(ray) if not n.startswith("_")]
print(f"CPython {platform.python_version()} on {platform.machine()}: {ray.__name__} from {where}")
print(f"  names {names}, same objects: {ray.Model is tarnivole_train.Model}, {ray.train(ray.Model())}")
'
