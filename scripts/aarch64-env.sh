# AArch64 under emulation; sourced after setup.sh, not run.
#
# Debian's arm64 CPython 3.11 is unpacked into builddir/aarch64/root (no
# system install) and run with qemu-user through a small launcher, so that it
# behaves as an ordinary interpreter: its sys.executable starts another
# emulated interpreter, and venvs made from it work. The module is built with
# Debian's cross compiler against that interpreter's own headers, through
# meson-python running in the emulated interpreter, and installed into an
# emulated venv. aarch64_available tells whether the interpreter can be had
# (it says why not and returns 1); aarch64_build then sets AARCH64_VENV
# (module only) and AARCH64_WHEEL, and stops the command if it fails.

AARCH64_DIR="$BUILDDIR/aarch64"
AARCH64_ROOT="$AARCH64_DIR/root"
AARCH64_PYTHON="$AARCH64_ROOT/usr/bin/python3.11-qemu"
AARCH64_VENV="$AARCH64_DIR/venv"
# The interpreter, its standard library and the shared libraries it loads.
AARCH64_PACKAGES=(python3.11 python3.11-minimal libpython3.11 libpython3.11-minimal libpython3.11-stdlib
                  libpython3.11-dev libc6 libgcc-s1 zlib1g libexpat1 libffi8 libbz2-1.0 liblzma5 libssl3
                  libuuid1 libncursesw6 libtinfo6 libreadline8 libsqlite3-0 libcrypt1 libdb5.3 libnsl2
                  libtirpc3 libgssapi-krb5-2 libkrb5-3 libk5crypto3 libkrb5support0 libkeyutils1
                  libcom-err2)

aarch64_unpack() {
    [[ -x "$AARCH64_ROOT/usr/bin/python3.11" ]] && return 0
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        log "adding the arm64 architecture to apt (package lists only)"
        as_root dpkg --add-architecture arm64
        APT_UPDATED=0
    fi
    apt_update
    local debs="$AARCH64_DIR/debs" p
    rm -rf "$debs" "$AARCH64_ROOT"
    mkdir -p "$debs" "$AARCH64_ROOT"
    log "downloading Debian's arm64 CPython 3.11"
    if ! (cd "$debs" && apt-get download -qq "${AARCH64_PACKAGES[@]/%/:arm64}" >/dev/null 2>&1); then
        log "cannot download Debian's arm64 CPython 3.11 packages: skipping AArch64"
        return 1
    fi
    for p in "$debs"/*.deb; do dpkg -x "$p" "$AARCH64_ROOT"; done
}

# The launcher stands in for the interpreter: qemu runs it with argv[0] set
# to the launcher's own path, so sys.executable is the launcher again.
aarch64_launcher() {
    cat > "$AARCH64_PYTHON" <<'EOF'
#!/bin/sh
# Runs Debian's arm64 CPython 3.11 under qemu-user.
root=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
exec qemu-aarch64 -L "$root" -0 "$0" "$root/usr/bin/python3.11" "$@"
EOF
    chmod +x "$AARCH64_PYTHON"
    # qemu looks up every path in the root first; Debian's build tools are
    # reached through a link whose path exists only outside it.
    ln -sfn /usr/lib/python3/dist-packages "$AARCH64_DIR/debian-build-tools"
}

# The cross file names the emulated interpreter and finds its headers
# through pkg-config in the unpacked root.
aarch64_cross_file() {
    awk -v python="$AARCH64_DIR/build-venv/bin/python" \
        '{ print } /^\[binaries\]/ { printf "python = \x27%s\x27\n", python }' \
        "$ROOT/cross/aarch64-linux-gnu.ini" > "$AARCH64_DIR/cross.ini"
    cat >> "$AARCH64_DIR/cross.ini" <<EOF

[properties]
sys_root = '$AARCH64_ROOT'
pkg_config_libdir = '$AARCH64_ROOT/usr/lib/aarch64-linux-gnu/pkgconfig'

[built-in options]
cpp_args = ['-idirafter', '$AARCH64_ROOT/usr/include']
EOF
}

aarch64_venv() {
    local dir=$1
    if [[ ! -x "$dir/bin/python" ]]; then
        log "creating $dir (emulated CPython 3.11)"
        rm -rf "$dir"
        "$AARCH64_PYTHON" -m venv --without-pip "$dir"
    fi
}

# Runs pip in an emulated venv with Debian's pip and meson-python visible.
aarch64_pip() {
    local python=$1 pth
    shift
    pth="$(site_packages "$python")/debian-build-tools.pth"
    echo "$AARCH64_DIR/debian-build-tools" > "$pth"
    local rc=0
    pip_quiet "$python" "$@" || rc=$?
    rm -f "$pth"
    return $rc
}

aarch64_available() {
    ensure_packages build cross
    mkdir -p "$AARCH64_DIR"
    aarch64_unpack
}

# Called outside any condition, so that set -e stops the command at the
# first step that fails instead of passing the failure off as "no AArch64".
aarch64_build() {
    aarch64_launcher
    aarch64_cross_file
    aarch64_venv "$AARCH64_DIR/build-venv"
    log "building the wheel for AArch64 CPython 3.11 (emulated build front-end, cross compiler)"
    rm -rf "$AARCH64_DIR/wheels"
    (cd "$BUILDDIR" && aarch64_pip "$AARCH64_DIR/build-venv/bin/python" wheel --no-build-isolation \
        -w "$AARCH64_DIR/wheels" "--config-settings=setup-args=--cross-file=$AARCH64_DIR/cross.ini" "$ROOT") >&2
    AARCH64_WHEEL=$(ls "$AARCH64_DIR"/wheels/*.whl)
    aarch64_venv "$AARCH64_VENV"
    aarch64_pip "$AARCH64_VENV/bin/python" install --force-reinstall "$AARCH64_WHEEL" >&2
}
