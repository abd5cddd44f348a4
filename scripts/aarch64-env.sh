# Hand-written: cibuildwheel's AArch64 builds run in container images, which cannot be fetched here.
# AArch64 under emulation; sourced after setup.sh, not run.
#
# Debian's arm64 CPython is unpacked into a sysroot of its own per version,
# builddir/aarch64/X.Y/sysroot (no system install): the versions
# python-versions.txt names, from the host's release (3.11, bookworm's) with
# the host's apt, or from Debian sid (3.14 and 3.15) with the sid root's apt
# (see sid.sh). Either apt resolves what the interpreter needs as for a
# fresh arm64 machine, with package lists of its own under builddir/, so
# nothing of the machine's apt changes and no root is needed. It runs with
# qemu-user through a small launcher, so that it behaves as an ordinary
# interpreter: its sys.executable starts another emulated interpreter, and
# venvs made from it work. The module is built with Debian's cross compiler
# (which keeps its glibc symbol versions at the oldest AArch64 one) against
# that interpreter's own headers, through meson-python running in the
# emulated interpreter, and installed into an emulated venv.
# aarch64_available X.Y tells whether the interpreter can be had (it says why
# not and returns 1); aarch64_wheel X.Y then sets AARCH64_WHEEL, and
# aarch64_build X.Y [VENV] also installs it into an emulated venv (default:
# the test command's, builddir/aarch64/X.Y/venv) and sets AARCH64_VENV; each
# stops the command if it fails.

AARCH64_VERSIONS=()
for v in "${SUPPORTED_VERSIONS[@]}"; do
    if [[ ${AARCH64_SOURCE[$v]} != - ]]; then AARCH64_VERSIONS+=("$v"); fi
done
unset v

aarch64_dir() { echo "$BUILDDIR/aarch64/$1"; }
aarch64_python() { echo "$(aarch64_dir "$1")/sysroot/usr/bin/python$1-qemu"; }

# Runs apt-get with the arguments after $1 as on an arm64 machine where
# nothing is installed yet: its package lists (kept compressed, with no
# binary cache of them) and its (empty) list of installed packages are in
# folder $1. The sources and the rest of the configuration are this
# system's.
aarch64_apt() {
    local state=$1
    shift
    mkdir -p "$state/lists/partial" "$state/archives/partial"
    touch "$state/status"
    apt-get -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o Acquire::Languages=none \
        -o Acquire::GzipIndexes=true -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
        -o Dir::State="$state" -o Dir::State::status="$state/status" -o Dir::Cache="$state" \
        -o Dir::Cache::archives="$state/archives" -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}

# Downloads Debian's arm64 CPython $1 into folder $2 with this system's apt,
# its lists in folder $3: the interpreter and what it needs, as apt resolves
# it, with the shared library and the C++ runtime's libgcc, and the
# interpreter's headers (libpythonX.Y-dev, without the compilers' headers it
# pulls in). The lists are fetched when there are none, and again when
# they name packages the mirror no longer has.
aarch64_fetch() {
    local version=$1 debs=$2 state=$3 try
    local wanted=("python$version" "libpython$version" libgcc-s1)
    for try in 1 2; do
        if ((try == 2)) || ! compgen -G "$state/lists/*Packages*" >/dev/null; then
            aarch64_apt "$state" update -qq >/dev/null || return 1
        fi
        aarch64_apt "$state" install -qq --download-only --no-install-recommends \
            -o Dir::Cache::archives="$debs" "${wanted[@]}" >/dev/null \
            && (cd "$debs" && aarch64_apt "$state" download -qq "libpython$version-dev" >/dev/null) \
            && return 0
    done
    return 1
}

# Downloads Debian's arm64 CPython $1 into folder $2: from the host's release
# with the host's apt, or from sid with the sid root's. Versions set up at
# once share a source's package lists (apt's own locks are off, as the
# lists are not the system's): one fetches at a time, under a lock.
aarch64_download() {
    local version=$1 debs=$2 state
    mkdir -p "$debs/partial"
    if [[ ${AARCH64_SOURCE[$version]} == sid ]]; then
        (ensure_sid_root) || return 1
        state="$BUILDDIR/aarch64/apt-sid"
    else
        state="$BUILDDIR/aarch64/apt-host"
    fi
    mkdir -p "$state"
    (
        flock 9
        if [[ ${AARCH64_SOURCE[$version]} == sid ]]; then
            in_sid bash -c 'source "$1/scripts/setup.sh" && source "$1/scripts/aarch64-env.sh" && aarch64_fetch "${@:2}"' \
                bash "$ROOT" "$version" "$debs" "$state"
        else
            aarch64_fetch "$version" "$debs" "$state"
        fi
    ) 9> "$state.lock"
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
    local from="the host's release, with its apt"
    [[ ${AARCH64_SOURCE[$version]} == sid ]] && from="Debian sid, with the sid root's apt"
    log "downloading Debian's arm64 CPython $version (from $from)"
    if ! aarch64_download "$version" "$debs"; then
        log "cannot download Debian's arm64 CPython $version packages: skipping it"
        return 1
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
# to the launcher's own path, so sys.executable is the launcher again. It is
# replaced in one step, and only when it changes: passes may be running it.
aarch64_launcher() {
    local version=$1 launcher
    launcher=$(aarch64_python "$version")
    cat > "$launcher.new" <<EOF
#!/bin/sh
# Runs Debian's arm64 CPython $version under qemu-user.
root=\$(cd "\$(dirname "\$(readlink -f "\$0")")/../.." && pwd)
exec qemu-aarch64 -L "\$root" -0 "\$0" "\$root/usr/bin/python$version" "\$@"
EOF
    chmod +x "$launcher.new"
    if cmp -s "$launcher.new" "$launcher"; then
        rm -f "$launcher.new"
    else
        mv -f "$launcher.new" "$launcher"
    fi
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

# What the wheel of version $1 is made from, as one digest: the checkout's
# files (tracked, and untracked but not ignored), the cross file, the build
# tools, the cross compiler, the interpreter's packages and the timestamp
# the wheel's members get. Fails outside a git checkout.
aarch64_wheel_key() {
    local version=$1 dir tool
    dir=$(aarch64_dir "$version")
    git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 1
    {
        git -C "$ROOT" ls-files -z -co --exclude-standard | LC_ALL=C sort -z \
            | (cd "$ROOT" && while IFS= read -r -d '' f; do [[ -f $f ]] && printf '%s\0' "$f"; done \
                | xargs -0 sha256sum --)
        cat "$dir/cross.ini"
        aarch64_tools "$version" | while IFS= read -r tool; do
            echo "$tool"
            ls -a "$tool/" | grep -E '\.dist-info$|^\.wheel$'
        done
        aarch64-linux-gnu-g++ --version | head -n 1
        ls "$dir/debs"
        echo "${SOURCE_DATE_EPOCH:-}"
    } | sha256sum | cut -d ' ' -f 1
}

# Called outside any condition, so that set -e stops the command at the
# first step that fails instead of passing the failure off as "no AArch64".
# The wheel is made again only when what it is made from changed (the
# release, the recipe and the test command's set-up build the same one);
# its members are dated by the commit, as the release dates them.
aarch64_wheel() {
    local version=$1 dir key
    dir=$(aarch64_dir "$version")
    aarch64_launcher "$version"
    aarch64_cross_file "$version"
    aarch64_venv "$version" "$dir/build-venv"
    local -x SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}
    key=$(aarch64_wheel_key "$version") || key=
    if [[ -n $key && $(cat "$dir/wheels/.key" 2>/dev/null) == "$key" ]] && compgen -G "$dir/wheels/*.whl" >/dev/null; then
        log "the wheel for AArch64 CPython $version is up to date: $(basename "$dir"/wheels/*.whl)"
    else
        log "building the wheel for AArch64 CPython $version (emulated build front-end, cross compiler)"
        rm -rf "$dir/wheels"
        (cd "$BUILDDIR" && aarch64_pip "$version" "$dir/build-venv/bin/python" wheel --no-build-isolation \
            -w "$dir/wheels" "--config-settings=setup-args=--cross-file=$dir/cross.ini" "$ROOT") >&2
        [[ -z $key ]] || echo "$key" > "$dir/wheels/.key"
    fi
    AARCH64_WHEEL=$(ls "$dir"/wheels/*.whl)
}

# The venv takes the wheel again only when it is not the one it holds.
aarch64_build() {
    local version=$1 sum
    aarch64_wheel "$version"
    AARCH64_VENV=${2:-$(aarch64_dir "$version")/venv}
    aarch64_venv "$version" "$AARCH64_VENV"
    sum=$(sha256sum < "$AARCH64_WHEEL")
    if [[ $(cat "$AARCH64_VENV/.wheel" 2>/dev/null) != "$sum" ]]; then
        rm -f "$AARCH64_VENV/.wheel"
        aarch64_pip "$version" "$AARCH64_VENV/bin/python" install --force-reinstall "$AARCH64_WHEEL" >&2
        echo "$sum" > "$AARCH64_VENV/.wheel"
    fi
}
