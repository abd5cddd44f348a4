# AArch64 under emulation; sourced after setup.sh, not run.
#
# Debian's arm64 CPython is unpacked into a sysroot of its own per version,
# builddir/aarch64/X.Y/sysroot (no system install): 3.11 from the host's
# release (bookworm), downloaded with the host's apt; 3.14 and 3.15 from
# Debian sid, downloaded with the sid root's apt (see sid.sh). It runs with
# qemu-user through a small launcher, so that it behaves as an ordinary
# interpreter: its sys.executable starts another emulated interpreter, and
# venvs made from it work. The module is built with Debian's cross compiler
# (which keeps its glibc symbol versions at the oldest AArch64 one) against
# that interpreter's own headers, through meson-python running in the
# emulated interpreter, and installed into an emulated venv.
# aarch64_available X.Y tells whether the interpreter can be had (it says why
# not and returns 1); aarch64_build X.Y then sets AARCH64_VENV (module only)
# and AARCH64_WHEEL, and stops the command if it fails.

AARCH64_VERSIONS=(3.11 3.14 3.15)
# Bookworm's interpreter, its standard library and the shared libraries it
# loads. Sid's list is read from its packages' dependencies instead.
AARCH64_BOOKWORM_PACKAGES=(python3.11 python3.11-minimal libpython3.11 libpython3.11-minimal libpython3.11-stdlib
                           libpython3.11-dev libc6 libgcc-s1 zlib1g libexpat1 libffi8 libbz2-1.0 liblzma5 libssl3
                           libuuid1 libncursesw6 libtinfo6 libreadline8 libsqlite3-0 libcrypt1 libdb5.3 libnsl2
                           libtirpc3 libgssapi-krb5-2 libkrb5-3 libk5crypto3 libkrb5support0 libkeyutils1
                           libcom-err2)

aarch64_dir() { echo "$BUILDDIR/aarch64/$1"; }
aarch64_python() { echo "$(aarch64_dir "$1")/sysroot/usr/bin/python$1-qemu"; }

# Downloads bookworm's arm64 CPython 3.11 into folder $1 with the host's apt.
aarch64_download_bookworm() {
    local debs=$1
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        log "adding the arm64 architecture to apt (package lists only)"
        as_root dpkg --add-architecture arm64
        APT_UPDATED=0
    fi
    apt_update
    (cd "$debs" && apt-get download -qq "${AARCH64_BOOKWORM_PACKAGES[@]/%/:arm64}" >/dev/null 2>&1)
}

# Downloads sid's arm64 CPython $1 into folder $2 with the sid root's apt:
# the interpreter, its headers, the C++ runtime's libgcc, and every shared
# library their dependencies lead to (no -dev package).
aarch64_download_sid() {
    local version=$1 debs=$2
    (ensure_sid_root) || return 1
    in_sid bash -c '
        set -euo pipefail
        version=$1
        cd "$2"
        if ! dpkg --print-foreign-architectures | grep -qx arm64; then
            dpkg --add-architecture arm64
        fi
        if ! ls /var/lib/apt/lists/*_binary-arm64_Packages* >/dev/null 2>&1; then
            apt-get update -qq >/dev/null
        fi
        # A shared library is a Multi-Arch: same package; the interpreter
        # packages themselves and libgcc are taken as they are.
        declare -A seen=()
        todo=(python$version python$version-minimal libpython$version libpython$version-minimal
              libpython$version-stdlib libpython$version-dev libc6 libgcc-s1)
        for p in "${todo[@]}"; do seen[$p]=seed; done
        wanted=()
        while ((${#todo[@]})); do
            p=${todo[0]}
            todo=("${todo[@]:1}")
            record=$(apt-cache show --no-all-versions "$p:arm64" 2>/dev/null) || continue
            [[ ${seen[$p]} == seed ]] || grep -qx "Multi-Arch: same" <<< "$record" || continue
            wanted+=("$p:arm64")
            for d in $(awk "
                /^(Pre-)?Depends:/ {
                    sub(/^[^:]*: /, \"\"); n = split(\$0, alts, /, */)
                    for (i = 1; i <= n; i++) { split(alts[i], a, / *\\| */); sub(/ .*/, \"\", a[1]); sub(/:any\$/, \"\", a[1]); print a[1] }
                }" <<< "$record"); do
                [[ $d != *-dev && -z ${seen[$d]:-} ]] || continue
                seen[$d]=dependency
                todo+=("$d")
            done
        done
        apt-get download -qq -o APT::Sandbox::User=root "${wanted[@]}" >/dev/null
    ' bash "$version" "$debs"
}

# Makes the sysroot of version $1 unless it is there: the packages go into a
# fresh folder that replaces the sysroot only once it is complete. Sid's
# packages are merged-/usr: the dynamic loader's path goes through /lib.
aarch64_unpack() {
    local version=$1 dir root debs p
    dir=$(aarch64_dir "$version")
    root="$dir/sysroot"
    [[ -f "$root/.complete" ]] && return 0
    debs="$dir/debs"
    rm -rf "$debs" "$root.new"
    mkdir -p "$debs" "$root.new"
    if is_sid_version "$version"; then
        log "downloading Debian sid's arm64 CPython $version (with the sid root's apt)"
        if ! aarch64_download_sid "$version" "$debs"; then
            log "cannot download Debian sid's arm64 CPython $version packages: skipping it"
            return 1
        fi
    else
        log "downloading Debian's arm64 CPython $version"
        if ! aarch64_download_bookworm "$debs"; then
            log "cannot download Debian's arm64 CPython $version packages: skipping it"
            return 1
        fi
    fi
    for p in "$debs"/*.deb; do dpkg -x "$p" "$root.new"; done
    [[ -e "$root.new/lib" ]] || ln -s usr/lib "$root.new/lib"
    if [[ ! -x "$root.new/usr/bin/python$version" ]]; then
        log "no python$version in Debian's arm64 packages: skipping it"
        return 1
    fi
    # Unpacked, the standard library has no bytecode, and the emulated
    # interpreter cannot write any (qemu puts new files outside the sysroot):
    # the sid root's interpreter of the same version compiles it once.
    if is_sid_version "$version"; then
        log "compiling the standard library of arm64 CPython $version (with the sid root's CPython $version)"
        in_sid "python$version" -m compileall -q -s "$root.new" -p / "$root.new/usr/lib/python$version" >/dev/null
    fi
    touch "$root.new/.complete"
    rm -rf "$root"
    mv "$root.new" "$root"
}

# The launcher stands in for the interpreter: qemu runs it with argv[0] set
# to the launcher's own path, so sys.executable is the launcher again.
aarch64_launcher() {
    local version=$1 launcher
    launcher=$(aarch64_python "$version")
    cat > "$launcher" <<EOF
#!/bin/sh
# Runs Debian's arm64 CPython $version under qemu-user.
root=\$(cd "\$(dirname "\$(readlink -f "\$0")")/../.." && pwd)
exec qemu-aarch64 -L "\$root" -0 "\$0" "\$root/usr/bin/python$version" "\$@"
EOF
    chmod +x "$launcher"
}

# The build tools emulated venvs of version $1 see: for 3.11, the host's
# builds' (sid's meson-python, see build_tool_paths in setup.sh) and
# bookworm's pip; for sid's versions, the sid root's meson-python and the pip
# its venvs install, unpacked from its wheel and compiled as the standard
# library is. qemu looks up every path in the sysroot first, so they are
# reached through paths in the version's folder (or under builddir/), which
# exist only outside it. Prints the paths, one a line.
aarch64_tools() {
    local version=$1 dir wheel
    dir=$(aarch64_dir "$version")
    if is_sid_version "$version"; then
        ln -sfn "$SID_ROOT/usr/lib/python3/dist-packages" "$dir/build-tools"
        wheel=$(ls "$SID_ROOT"/usr/share/python-wheels/pip-*.whl | sort -V | tail -n 1)
        if [[ $(cat "$dir/pip/.wheel" 2>/dev/null) != "$(basename "$wheel")" ]]; then
            rm -rf "$dir/pip" "$dir/pip.new"
            python3 -m zipfile -e "$wheel" "$dir/pip.new"
            in_sid "python$version" -m compileall -q "$dir/pip.new" >/dev/null
            basename "$wheel" > "$dir/pip.new/.wheel"
            mv "$dir/pip.new" "$dir/pip"
        fi
        printf '%s\n' "$dir/build-tools" "$dir/pip"
    else
        ln -sfn /usr/lib/python3/dist-packages "$dir/build-tools"
        host_build_tools
        echo "$dir/build-tools"
    fi
}

# The cross file names the emulated interpreter and finds its headers
# through pkg-config in its sysroot.
aarch64_cross_file() {
    local version=$1 dir
    dir=$(aarch64_dir "$version")
    awk -v python="$dir/build-venv/bin/python" \
        '{ print } /^\[binaries\]/ { printf "python = \x27%s\x27\n", python }' \
        "$ROOT/cross/aarch64-linux-gnu.ini" > "$dir/cross.ini"
    cat >> "$dir/cross.ini" <<EOF

[properties]
sys_root = '$dir/sysroot'
pkg_config_libdir = '$dir/sysroot/usr/lib/aarch64-linux-gnu/pkgconfig'

[built-in options]
cpp_args = ['-idirafter', '$dir/sysroot/usr/include']
EOF
}

# Makes an emulated venv of version $1 in $2 unless one is there.
aarch64_venv() {
    local version=$1 dir=$2
    if [[ ! -x "$dir/bin/python" ]]; then
        log "creating $dir (emulated CPython $version)"
        rm -rf "$dir"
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
    mkdir -p "$(aarch64_dir "$version")"
    aarch64_unpack "$version"
}

# Called outside any condition, so that set -e stops the command at the
# first step that fails instead of passing the failure off as "no AArch64".
aarch64_build() {
    local version=$1 dir
    dir=$(aarch64_dir "$version")
    aarch64_launcher "$version"
    aarch64_cross_file "$version"
    aarch64_venv "$version" "$dir/build-venv"
    log "building the wheel for AArch64 CPython $version (emulated build front-end, cross compiler)"
    rm -rf "$dir/wheels"
    (cd "$BUILDDIR" && aarch64_pip "$version" "$dir/build-venv/bin/python" wheel --no-build-isolation \
        -w "$dir/wheels" "--config-settings=setup-args=--cross-file=$dir/cross.ini" "$ROOT") >&2
    AARCH64_WHEEL=$(ls "$dir"/wheels/*.whl)
    AARCH64_VENV="$dir/venv"
    aarch64_venv "$version" "$AARCH64_VENV"
    aarch64_pip "$version" "$AARCH64_VENV/bin/python" install --force-reinstall "$AARCH64_WHEEL" >&2
}
