#!/usr/bin/env bash
# The AArch64 recipe: unpacks Debian's arm64 CPython 3.11 under builddir/,
# builds the module for it with the cross compiler, installs the wheel into an
# emulated venv and imports the module there under qemu-user. The end-to-end
# suite on AArch64 is `bash scripts/test.sh --only aarch64`.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/aarch64-env.sh"
aarch64_available || exit 1
aarch64_build
echo "wheel: ${AARCH64_WHEEL#$ROOT/}"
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
