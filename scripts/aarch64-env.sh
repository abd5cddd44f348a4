# Hand-written: cibuildwheel's AArch64 builds run in container images, which cannot be fetched here.
# AArch64 under emulation; sourced after setup.sh, not run.
#
# Debian's arm64 CPython is unpacked into a sysroot of its own per version:
# the versions python-versions.txt names, from the host's release (3.11,
# bookworm's) or from Debian sid (3.14 and 3.15). mmdebstrap resolves what
# the interpreter needs as for a fresh arm64 machine and unpacks it, with
# package lists of its own, so nothing of the machine's apt changes and no
# root is needed. The sysroot,
# with the launcher that runs its interpreter and the build tools its venvs
# see, is an entry of the cache (see `cached` in setup.sh), named by a digest
# of what it is made from; so is each wheel built for it, named by a digest
# of the checkout's files and everything else the build reads. The
# interpreter runs with qemu-user through the launcher, so that it behaves
# as an ordinary interpreter: its sys.executable starts another emulated
# interpreter, and venvs made from it work. The module is built with
# Debian's cross compiler (which keeps its glibc symbol versions at the
# oldest AArch64 one) against that interpreter's own headers, through
# meson-python running in the emulated interpreter, and installed into an
# emulated venv of the command's own.
# aarch64_available X.Y tells whether the interpreter can be had (it says why
# not and returns 1); aarch64_wheel X.Y [OPTION...] then sets AARCH64_WHEEL, and
# aarch64_build X.Y VENV also installs it into the emulated venv VENV; each
# stops the command if it fails.

AARCH64_VERSIONS=()
for v in "${SUPPORTED_VERSIONS[@]}"; do
    if [[ ${AARCH64_SOURCE[$v]} != - ]]; then AARCH64_VERSIONS+=("$v"); fi
done
unset v

# What Debian's arm64 CPython $1 is made of: the interpreter and what it
# needs, as apt resolves it, with the shared library and the C++ runtime's
# libgcc; and its headers (libpythonX.Y-dev, without the compilers' headers
# it pulls in).
aarch64_packages() { echo "python$1 libpython$1 libgcc-s1"; }
aarch64_headers() { echo "libpython$1-dev"; }

# The cache entry of AArch64 CPython $1: named by the version, where it comes
# from (the host's release, or the sid root it is fetched and compiled
# with) and its packages.
aarch64_entry() {
    local version=$1 from
    if [[ ${AARCH64_SOURCE[$version]} == sid ]]; then
        from=$SID_ROOT
    else
        from="$(. /etc/os-release && echo "$VERSION_CODENAME") $(dpkg --print-architecture)"
    fi
    echo "$CACHE/aarch64-$version-$(printf '%s\n' "$version" "${AARCH64_SOURCE[$version]}" "$from" \
        "$(aarch64_packages "$version")" "$(aarch64_headers "$version")" | digest)"
}
aarch64_python() { echo "$(aarch64_entry "$1")/sysroot/usr/bin/python$1-qemu"; }

# Unpacks Debian's arm64 CPython $1 into folder $2, from the host's release or
# from sid, on the mirror apt already uses: mmdebstrap resolves the packages
# with apt as for a fresh arm64 machine and unpacks them without running any
# of them (its extract variant, in chrootless mode: no privilege is needed),
# as a tar stream. What it said is in the log $3.
aarch64_unpack() {
    local version=$1 root=$2 log=$3 suite mirror packages made=()
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    mirror=$(debian_mirror "$suite")
    [[ ${AARCH64_SOURCE[$version]} == sid ]] && suite=sid
    [[ -n $mirror ]] || { log "no Debian mirror in apt's sources"; return 1; }
    packages="$(aarch64_packages "$version" | tr ' ' ,),$(aarch64_headers "$version")"
    mkdir -p "$root"
    set +e
    mmdebstrap --mode=chrootless --variant=extract --architectures=arm64 --include="$packages" \
        '--aptopt=Acquire::Check-Valid-Until "false"' --format=tar "$suite" - "$mirror" 2> "$log" \
        | tar -x -C "$root" --exclude='./dev/*' 2>> "$log"
    made=("${PIPESTATUS[@]}")
    set -e
    ((made[0] == 0 && made[1] == 0)) || { log "$(grep -v '^I: ' "$log" | tail -n 1) (the whole log: $log)"; return 1; }
}

# Makes the entry of version $1 in the fresh folder $2: the sysroot (sid's
# packages are merged-/usr: the dynamic loader's path goes through /lib),
# its launcher and the build tools.
make_aarch64() {
    local dir=$1 version=$2 root="$1/sysroot"
    local from="the host's release"
    [[ ${AARCH64_SOURCE[$version]} == sid ]] && from="Debian sid"
    log "unpacking Debian's arm64 CPython $version (from $from, with mmdebstrap)"
    if ! aarch64_unpack "$version" "$root" "${dir%.new.*}.log"; then
        log "cannot unpack Debian's arm64 CPython $version packages"
        return 1
    fi
    [[ -e "$root/lib" ]] || ln -s usr/lib "$root/lib"
    if [[ ! -x "$root/usr/bin/python$version" ]]; then
        log "no python$version in Debian's arm64 packages"
        return 1
    fi
    # Unpacked, the standard library has no bytecode, and the emulated
    # interpreter cannot write any (qemu puts new files outside the sysroot):
    # the sid root's interpreter of the same version compiles it once.
    if is_sid_version "$version"; then
        log "compiling the standard library of arm64 CPython $version (with the sid root's CPython $version)"
        in_sid "python$version" -m compileall -q -s "$root" -p / "$root/usr/lib/python$version" >/dev/null
    fi
    aarch64_launcher "$version" "$root/usr/bin/python$version-qemu"
    aarch64_make_tools "$version" "$dir"
}

# The launcher stands in for the interpreter: qemu runs it with argv[0] set
# to the launcher's own path, so sys.executable is the launcher again. It
# finds the sysroot from where it lies.
aarch64_launcher() {
    cat > "$2" <<EOS
#!/bin/sh
# Runs Debian's arm64 CPython $1 under qemu-user.
root=\$(cd "\$(dirname "\$(readlink -f "\$0")")/../.." && pwd)
exec qemu-aarch64 -L "\$root" -0 "\$0" "\$root/usr/bin/python$1" "\$@"
EOS
    chmod +x "$2"
}

# The build tools emulated venvs of version $1 see (made into entry $2): for
# 3.11, the host's builds' (sid's meson-python, see build_tool_paths in
# setup.sh) and bookworm's pip; for sid's versions, the sid root's
# meson-python and the pip its venvs install, unpacked from its wheel and
# compiled as the standard library is. qemu looks up every path in the
# sysroot first, so they are reached through paths in the entry, which exist
# only outside it.
aarch64_make_tools() {
    local version=$1 dir=$2 wheel
    if is_sid_version "$version"; then
        ln -s "$SID_ROOT/usr/lib/python3/dist-packages" "$dir/build-tools"
        wheel=$(ls "$SID_ROOT"/usr/share/python-wheels/pip-*.whl | sort -V | tail -n 1)
        python3 -m zipfile -e "$wheel" "$dir/pip"
        in_sid "python$version" -m compileall -q "$dir/pip" >/dev/null
    else
        ln -s /usr/lib/python3/dist-packages "$dir/build-tools"
    fi
}

# The folders of those build tools, one a line, sid's meson-python first for
# 3.11 (as for the host's builds).
aarch64_tools() {
    local version=$1 dir
    dir=$(aarch64_entry "$version")
    if is_sid_version "$version"; then
        printf '%s\n' "$dir/build-tools" "$dir/pip"
    else
        host_build_tools
        echo "$dir/build-tools"
    fi
}

# Writes into file $2 the cross file of version $1 for a build whose emulated
# build venv is python $3: it names that interpreter and finds the headers
# through pkg-config in the sysroot; lines $4... are Meson options of its own
# (such as "python.allow_limited_api = true").
aarch64_cross_file() {
    local version=$1 out=$2 python=$3 root
    root="$(aarch64_entry "$version")/sysroot"
    awk -v python="$python" \
        '{ print } /^\[binaries\]/ { printf "python = \x27%s\x27\n", python }' \
        "$ROOT/cross/aarch64-linux-gnu.ini" > "$out"
    cat >> "$out" <<EOS

[properties]
sys_root = '$root'
pkg_config_libdir = '$root/usr/lib/aarch64-linux-gnu/pkgconfig'

[built-in options]
cpp_args = ['-idirafter', '$root/usr/include']
EOS
    (($# < 4)) || printf '%s\n' "${@:4}" >> "$out"
}

# Makes an emulated venv of version $1 in $2 unless one is there.
aarch64_venv() {
    local version=$1 dir=$2
    if [[ ! -x "$dir/bin/python" ]]; then
        log "creating ${dir#$ROOT/} (emulated CPython $version)"
        rm -rf "$dir"
        mkdir -p "$(dirname "$dir")"
        "$(aarch64_python "$version")" -m venv --without-pip "$dir"
    fi
}

# Runs pip in emulated venv python $2 of version $1 with the build tools
# visible.
aarch64_pip() {
    local version=$1 python=$2 pth
    shift 2
    pth="$(site_packages "$python")/debian-build-tools.pth"
    aarch64_tools "$version" > "$pth"
    local rc=0
    pip_quiet "$python" "$@" || rc=$?
    rm -f "$pth"
    return $rc
}

aarch64_available() {
    local version=$1
    if [[ " ${AARCH64_VERSIONS[*]} " != *" $version "* ]]; then
        log "no AArch64 CPython $version: Debian's arm64 packages are used for ${AARCH64_VERSIONS[*]} only"
        return 1
    fi
    ensure_packages build cross
    if ! (cached "$(aarch64_entry "$version")" make_aarch64 "$version" >/dev/null); then
        log "no AArch64 CPython $version: skipping it"
        return 1
    fi
}

# What the wheel of version $1 (Meson options $2... of its cross file) is
# made from, as one digest: those options, the checkout's files (tracked, and
# untracked but not ignored), the interpreter's entry (its packages), the
# build tools, the cross compiler and the timestamp the wheel's members get.
# Fails where the project is not a git checkout of its own (a folder inside
# another repository's work tree is none).
aarch64_wheel_key() {
    local version=$1 tool top
    shift
    top=$(git -C "$ROOT" rev-parse --show-toplevel 2>/dev/null) && [[ $top -ef $ROOT ]] || return 1
    {
        ((! $#)) || printf '%s\n' "$@"
        git -C "$ROOT" ls-files -z -co --exclude-standard | LC_ALL=C sort -z \
            | (cd "$ROOT" && while IFS= read -r -d '' f; do [[ -f $f ]] && printf '%s\0' "$f"; done \
                | xargs -0 sha256sum --)
        aarch64_entry "$version"
        aarch64_tools "$version" | while IFS= read -r tool; do
            echo "$tool"
            ls -a "$tool/" | grep -E '\.dist-info$'
        done
        aarch64-linux-gnu-g++ --version | head -n 1
        echo "${SOURCE_DATE_EPOCH:-}"
    } | digest
}

# The wheel of version $1, as a cache entry named by that digest: the
# release, the recipe and the test command's set-up take the same one. Its
# members are dated by the commit, as the release dates them. Sets
# AARCH64_WHEEL. Outside a git checkout there is no digest, and the wheel is
# built in the command's own folder.
aarch64_wheel() {
    local version=$1 key entry
    shift
    local -x SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}
    if key=$(aarch64_wheel_key "$version" "$@"); then
        entry="$CACHE/aarch64-wheel-$version-$key"
        [[ -d $entry ]] && log "the wheel for AArch64 CPython $version is up to date: $(basename "$entry"/*.whl)"
        cached "$entry" make_aarch64_wheel "$version" "$@" >/dev/null
    else
        entry="$WORK/aarch64-wheel-$version${1:+-$(printf '%s\n' "$@" | digest)}"
        rm -rf "$entry"
        mkdir -p "$entry"
        make_aarch64_wheel "$entry" "$version" "$@"
    fi
    AARCH64_WHEEL=$(ls "$entry"/*.whl)
}

# Builds the wheel of version $1 into folder $2, with an emulated build venv
# and a cross file made there for the build and removed after it; Meson
# options $3... go into the cross file.
make_aarch64_wheel() {
    local dir=$1 version=$2
    shift 2
    log "building the wheel for AArch64 CPython $version (emulated build front-end, cross compiler)"
    aarch64_venv "$version" "$dir/build-venv"
    aarch64_cross_file "$version" "$dir/cross.ini" "$dir/build-venv/bin/python" "$@"
    mkdir -p "$BUILDDIR"
    (cd "$BUILDDIR" && aarch64_pip "$version" "$dir/build-venv/bin/python" wheel --no-build-isolation \
        -w "$dir" "--config-settings=setup-args=--cross-file=$dir/cross.ini" "$ROOT") >&2
    rm -rf "$dir/build-venv" "$dir/cross.ini"
}

# Installs the wheel into the emulated venv $2 (made if missing); the venv
# takes it again only when it is not the one it holds. Sets AARCH64_VENV.
aarch64_build() {
    local version=$1 sum
    aarch64_wheel "$version"
    AARCH64_VENV=$2
    aarch64_venv "$version" "$AARCH64_VENV"
    sum=$(sha256sum < "$AARCH64_WHEEL")
    if [[ $(cat "$AARCH64_VENV/.wheel" 2>/dev/null) != "$sum" ]]; then
        rm -f "$AARCH64_VENV/.wheel"
        aarch64_pip "$version" "$AARCH64_VENV/bin/python" install --force-reinstall "$AARCH64_WHEEL" >&2
        echo "$sum" > "$AARCH64_VENV/.wheel"
    fi
}
