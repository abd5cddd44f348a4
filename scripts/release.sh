#!/usr/bin/env bash
# Hand-written: the release of host, sid-root and emulated builds of the other architectures, which no packaging tool runs.
#
# Writes into dist/ (or --out DIR)
#   - a manylinux wheel for each supported CPython found on x86-64 (3.14
#     and 3.15 built in the Debian sid root, see scripts/sid.sh), and one for
#     each supported PyPy (Debian sid's, in the same root),
#   - a manylinux wheel for each interpreter of the emulated architectures
#     (architectures.txt: Debian's CPython of each, whose own headers it is
#     built against; AArch64's 3.11, 3.14 and 3.15, and one version each for
#     i686, armv7l, ppc64le, s390x and riscv64), tagged with the policy the
#     table names for it,
#   - the stable-ABI wheels, cp310-abi3, one file for every CPython from
#     3.10 on: for x86-64 built with 3.10 (its headers), for each emulated
#     architecture with its oldest interpreter (AArch64's 3.11; built for the
#     limited API of 3.10, and retagged cp310 by `wheel tags`); abi3audit
#     checks that each uses only the stable ABI of 3.10,
#   - the sdist,
# each wheel checked by scripts/manylinux.py (RPATH and RUNPATH, exported
# symbols and needed libraries, then auditwheel's judgement of the
# manylinux_2_17 policy, and its retagged copy), every artifact by twine and
# check-wheel-contents, each wheel installed into a fresh venv of its
# interpreter (under emulation for the other architectures; the x86-64
# stable-ABI wheel into the oldest and the newest version's, each other
# architecture's into its newest's) and smoke-tested (scripts/smoke.py); the
# sdist is built into a wheel whose shared object must be byte-identical to
# the one built from the tree; every artifact must carry the licence.
# SOURCE_DATE_EPOCH is the commit's time, so two runs give
# byte-identical files.
#
# auditwheel, abi3audit, wheel, twine and check-wheel-contents are the pinned
# tools from the package index, in a venv of the cache (scripts/setup.sh's tools_venv): the
# index is needed the first time (and after the pins change), the builds
# never. What the release builds on the way is in builddir/release.
#
#   bash scripts/release.sh [--out DIR] [--no-smoke] [--python X.Y|pypyX.Y|abi3]...
#
# --python X.Y makes the wheels of these versions only (x86-64, and each
# emulated architecture that has that version; pypyX.Y for PyPy's; abi3 for
# the stable-ABI wheels) and the sdist: a part of the release, as the test's
# check that a second run gives the same bytes makes it.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/emulated-env.sh"
out="$ROOT/dist"
smoke=1
only=()
only_pypy=()
only_abi3=0
while (($#)); do
    case $1 in
        --out) out=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
        --no-smoke) smoke=0; shift ;;
        --python) case $2 in pypy*) only_pypy+=("$2") ;; abi3) only_abi3=1 ;; *) only+=("$2") ;; esac; shift 2 ;;
        *) die "usage: bash scripts/release.sh [--out DIR] [--no-smoke] [--python X.Y|pypyX.Y|abi3]..." ;;
    esac
done
use_work_folder release
ensure_packages build release
host_version=$(newest_host_version)
tools_ready "$host_version" || index_reachable \
    || die "the release checks and retags with the pinned auditwheel, twine and check-wheel-contents, which" \
           "the cache ($(tools_entry "$host_version")) does not hold yet, and the package index cannot be reached"
tools=$(tools_venv "$host_version")
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}
work="$WORK/build"
rm -rf "$work"
mkdir -p "$work" "$out"
# Only the release's own files go from $out: it may be any folder.
rm -f "$out"/tarnivole_ray-*.whl "$out"/tarnivole_ray-*.tar.gz
host_python=/usr/bin/python3

# Checks a wheel and writes its manylinux copy into $out (of the policy $2,
# manylinux_2_17 by default); stops on a failure.
retag() {
    "$host_python" "$ROOT/scripts/manylinux.py" --auditwheel "$tools/auditwheel" --out "$out" \
        --policy "${2:-manylinux_2_17}" "$1" || die "$(basename "$1") is not released (above)"
}

# What --python named: with nothing named, every wheel is made.
named=$((${#only[@]} + ${#only_pypy[@]} + only_abi3))
# PyPy's wheels: those named, or with no version named every one.
pypy_versions=(${only_pypy[@]+"${only_pypy[@]}"})
if ((named == 0)); then pypy_versions=(${PYPY_VERSIONS[@]+"${PYPY_VERSIONS[@]}"}); fi
for v in ${pypy_versions[@]+"${pypy_versions[@]}"}; do
    [[ " ${PYPY_VERSIONS[*]} " == *" $v "* ]] || die "$v is not supported (${PYPY_VERSIONS[*]})"
done
versions=()
if ((${#only[@]} || named == 0)); then resolve_versions ${only[@]+"${only[@]}"}; fi
for v in ${versions[@]+"${versions[@]}"} ${pypy_versions[@]+"${pypy_versions[@]}"}; do
    retag "$(versioned build_wheel "$v" "$work/wheels-$v")"
done

# Each emulated architecture's wheels, one per version architectures.txt
# takes for it, with the policy it names.
for arch in "${EMULATED_ARCHES[@]}"; do
    for v in ${ARCH_VERSIONS[$arch]}; do
        ((named == 0)) || [[ " ${only[*]} " == *" $v "* ]] || continue
        if emulated_available "$arch" "$v"; then
            emulated_wheel "$arch" "$v"
            retag "$EMULATED_WHEEL" "${ARCH_MANYLINUX[$arch]}"
        else
            log "no $arch wheel for CPython $v: Debian's ${ARCH_DEBIAN[$arch]} CPython $v could not be set up"
        fi
    done
    log "$arch wheels are made for CPython ${ARCH_VERSIONS[$arch]// /, } only: the Debian interpreters" \
        "architectures.txt takes for it"
done

# The stable-ABI wheels, for the limited API of the oldest supported version
# (the abi3 wheel's interpreter tag, cp310): on x86-64 built with that
# version's headers; on each emulated architecture with its oldest
# interpreter's (architectures.txt), the wheel meson-python tags for that
# interpreter retagged for the oldest version by `wheel tags` (a copy: the
# cache's entry stays as it is).
oldest=${SUPPORTED_VERSIONS[0]}
stable_abi_tag="cp${oldest/./}"
if ((named == 0 || only_abi3)); then
    if find_python "$oldest" >/dev/null; then
        retag "$(versioned stable_abi_wheel "$oldest" "$work/wheels-stable-abi")"
    else
        log "no x86-64 stable-ABI wheel: CPython $oldest, whose headers it is built against, was not found"
    fi
    for arch in "${EMULATED_ARCHES[@]}"; do
        build_version=${ARCH_VERSIONS[$arch]%% *}
        if emulated_available "$arch" "$build_version"; then
            emulated_wheel "$arch" "$build_version" "$STABLE_ABI_OPTION"
            mkdir -p "$work/$arch-stable-abi"
            cp "$EMULATED_WHEEL" "$work/$arch-stable-abi/"
            wheel=$work/$arch-stable-abi/$(basename "$EMULATED_WHEEL")
            if [[ $(basename "$wheel" | cut -d- -f3) != "$stable_abi_tag" ]]; then
                "$tools/wheel" tags --python-tag "$stable_abi_tag" --remove "$wheel" >&2 \
                    || die "wheel tags could not retag $(basename "$wheel")"
                wheel=$(ls "$work/$arch-stable-abi"/*-"$stable_abi_tag"-abi3-*.whl)
            fi
            retag "$wheel" "${ARCH_MANYLINUX[$arch]}"
        else
            log "no $arch stable-ABI wheel: Debian's ${ARCH_DEBIAN[$arch]} CPython $build_version could not be set up"
        fi
    done
fi

builder=$(build_venv "$host_version")
sdist=$(build_sdist "$builder" "$out")

# The sdist builds, offline, into the same shared object as the tree (that
# the host's version's wheel holds: made unless --python left it out).
[[ -d "$work/wheels-$host_version" ]] || retag "$(build_wheel "$host_version" "$work/wheels-$host_version")"
log "building a wheel from the sdist"
from_sdist="$work/from-sdist"
pip_wheel "$builder" "$from_sdist" "$sdist"
"$host_python" - "$(ls "$work/wheels-$host_version"/*.whl)" "$(ls "$from_sdist"/*.whl)" <<'EOF' \
    || die "the wheel built from the sdist differs from the one built from the tree"
import sys, zipfile
tree, sdist = (zipfile.ZipFile(path) for path in sys.argv[1:])
member = next(n for n in tree.namelist() if n.endswith(".so"))
sys.exit(tree.read(member) != sdist.read(member))
EOF

# Every wheel and the sdist carry the licence (PEP 639): the metadata names
# the expression and the file, and the file is the tree's LICENSE, in the
# wheel's .dist-info/licenses/ and at the sdist's top.
"$host_python" - "$ROOT/LICENSE" "$out"/tarnivole_ray-* <<'EOF' || die "an artifact lacks the licence (above)"
import email.parser, os, sys, tarfile, zipfile
with open(sys.argv[1], "rb") as f:
    licence = f.read()
failed = False
for path in sys.argv[2:]:
    name = os.path.basename(path)
    if name.endswith(".whl"):
        archive = zipfile.ZipFile(path)
        members = archive.namelist()
        top = next(n for n in members if n.endswith(".dist-info/METADATA"))[:-len("METADATA")]
        metadata, licences = "METADATA", "licenses/"
        read = archive.read
    else:
        archive = tarfile.open(path)
        members = archive.getnames()
        top = members[0].split("/")[0] + "/"
        metadata, licences = "PKG-INFO", ""
        read = lambda member: archive.extractfile(member).read()
    fields = email.parser.Parser().parsestr(read(top + metadata).decode())
    files = {f: read(top + licences + f) if top + licences + f in members else None
             for f in fields.get_all("License-File") or []}
    if fields["License-Expression"] == "MIT" and files == {"LICENSE": licence}:
        print(f"licence {name}: MIT, LICENSE")
    else:
        print(f"licence {name}: License-Expression {fields['License-Expression']}, License-File {sorted(files)}, "
              f"missing or not the tree's LICENSE: {sorted(f for f, data in files.items() if data != licence)}")
        failed = True
    archive.close()
sys.exit(failed)
EOF

# Runs the smoke test with the interpreter $1, where wheel $2 is installed.
smoke_test() {
    local result
    result=$("$1" "$ROOT/scripts/smoke.py") || die "smoke test of $(basename "$2"): $result"
    echo "smoke $(basename "$2"): $result"
}

if ((smoke)); then
    # The stable-ABI wheels go into the oldest and the newest version's venvs
    # on x86-64, into the newest version's of each other architecture under
    # emulation.
    for wheel in "$out"/tarnivole_ray-*x86_64*.whl; do
        tag=$(basename "$wheel" | cut -d- -f3)
        case $tag in
            pp3*) smoked=("pypy3.${tag#pp3}") ;;
            *) smoked=("3.${tag#cp3}") ;;
        esac
        kind=""
        if [[ $(basename "$wheel" | cut -d- -f4) == abi3 ]]; then
            kind=stable-abi- smoked=("$(oldest_version)" "$(newest_version)")
        fi
        # Installed from a copy under builddir/, which the sid root sees too.
        cp "$wheel" "$work/"
        for v in "${smoked[@]}"; do
            venv="$work/smoke-$kind$v"
            versioned wheel_venv "$v" "$venv" "$work/$(basename "$wheel")"
            smoke_test "$(host_runnable "$v" "$venv/bin/python")" "$wheel"
        done
    done
    for arch in "${EMULATED_ARCHES[@]}"; do
        for wheel in "$out"/tarnivole_ray-*_"$arch".whl; do
            [[ -e $wheel ]] || continue
            tag=$(basename "$wheel" | cut -d- -f3)
            v="3.${tag#cp3}" kind=""
            if [[ $(basename "$wheel" | cut -d- -f4) == abi3 ]]; then v=${ARCH_VERSIONS[$arch]##* } kind=stable-abi-; fi
            venv="$work/smoke-$arch-$kind$v"
            emulated_venv "$arch" "$v" "$venv"
            # Into the venv's site-packages, for the wheel's own platforms:
            # pip tells an i686 or armv7l interpreter's ABI from the ELF
            # header of sys.executable, which here is the launcher, a script,
            # and would take no manylinux wheel for either.
            platforms=$(basename "$wheel" .whl | rev | cut -d- -f1 | rev | sed 's/^/--platform=/; s/\./ --platform=/g')
            emulated_pip "$arch" "$v" "$venv/bin/python" install --force-reinstall --upgrade --only-binary=:all: \
                $platforms --target "$(site_packages "$venv/bin/python")" "$wheel" >&2
            smoke_test "$venv/bin/python" "$wheel"
        done
    done
fi

# abi3audit's verdict on each stable-ABI wheel: every symbol its shared
# object uses is in the stable ABI of the version it is tagged for.
for wheel in "$out"/tarnivole_ray-*-abi3-*.whl; do
    [[ -e $wheel ]] || continue
    # Its verdict as one line, the summary it prints (after its time and a
    # symbol); all it said where it fails.
    audit=$(env -u TERM COLUMNS=300 "$tools/abi3audit" --strict --summary --verbose "$wheel" 2>&1) \
        || { printf '%s\n' "$audit"; die "abi3audit found $(basename "$wheel") using more than the stable ABI"; }
    echo "abi3audit $(grep -o "$(basename "$wheel"): .* found" <<< "$audit")"
done

# twine's verdict on every artifact's metadata, check-wheel-contents' on each
# wheel. twine colours its verdicts and folds them at the terminal's width:
# one plain line per artifact. twine, like abi3audit above, prints through a
# library that takes 80 columns on a dumb terminal (TERM=dumb) whatever
# COLUMNS says, so both run without TERM.
(cd "$out" && env -u TERM COLUMNS=300 "$tools/twine" check --strict tarnivole_ray-* | sed 's/\x1b\[[0-9;]*m//g') \
    || die "twine check failed (above)"
(cd "$out" && "$tools/check-wheel-contents" --config "$ROOT/pyproject.toml" tarnivole_ray-*.whl) \
    || die "check-wheel-contents failed (above)"

echo "release in ${out#$ROOT/} (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH):"
(cd "$out" && ls -l --time-style=+ tarnivole_ray-* | awk '{ printf "  %-80s %8d bytes\n", $NF, $5 }')
