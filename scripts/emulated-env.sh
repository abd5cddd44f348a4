# Hand-written: cibuildwheel's emulated builds run in container images, which cannot be fetched here.
# The architectures under emulation; sourced after setup.sh, not run.
#
# Each architecture is a line of architectures.txt: its Debian name, GNU
# triplet, qemu-user name and CPU, cross compiler, Meson's name of its CPU,
# the manylinux policy of its wheels, and the
# versions of Debian's CPython taken for it, each from a Debian suite (the
# host's release, e.g. bookworm's 3.11, or sid). Every routine here takes the
# architecture (the table's first column) and the version; nothing is
# written for one architecture alone.
#
# Debian's CPython of that architecture is unpacked into a sysroot of its
# own per version. mmdebstrap resolves what the interpreter needs as for a
# fresh machine of that architecture and unpacks it, with package lists of
# its own, so nothing of the machine's apt changes and no root is needed. The
# sysroot, with the launcher that runs its interpreter and the build tools
# its venvs see, is an entry of the cache (see `cached` in setup.sh), named by
# a digest of what it is made from; so is each wheel built for it, named by a
# digest of the checkout's files and everything else the build reads. The
# interpreter runs with qemu-user through the launcher, so that it behaves as
# an ordinary interpreter: its sys.executable starts another emulated
# interpreter, and venvs made from it work. The module is built with Debian's
# cross compiler (which keeps its glibc symbol versions at the oldest of the
# architecture) against that interpreter's own headers, through meson-python
# running in the emulated interpreter, and installed into an emulated venv
# of the command's own; the C-level tests are built by the same cross file
# and run by meson test through qemu-user (its exe_wrapper).
#
# Paths: qemu-user looks every path up in the sysroot first (-L), but for
# statx, which the 32-bit guests' C library uses for stat(): a 32-bit guest
# stats the host's file where it opens the sysroot's. So the interpreter
# runs by the sysroot's own absolute path (the launcher lies in it): its
# prefix, sys.path and sysconfig's paths are the sysroot's paths on the host,
# which mean the same to both. The C-level test binary, which lies outside,
# is given the same home (PYTHONHOME).
#
# emulated_available ARCH X.Y tells whether the interpreter can be had (it
# says why not and returns 1); emulated_wheel ARCH X.Y [OPTION...] then sets
# EMULATED_WHEEL, emulated_install ARCH X.Y VENV installs that wheel into the
# emulated venv VENV, and emulated_build ARCH X.Y VENV does both; each stops
# the command if it fails.

# The table, as arrays by architecture (EMULATED_ARCHES in its order), and
# each architecture's versions (ARCH_VERSIONS, oldest first) with their
# suites (ARCH_SUITE["ARCH X.Y"]).
EMULATED_ARCHES=()
declare -gA ARCH_DEBIAN=() ARCH_TRIPLET=() ARCH_QEMU=() ARCH_CROSS=() ARCH_MESON=() ARCH_VERSIONS=() \
    ARCH_SUITE=() ARCH_TESTS=() ARCH_MANYLINUX=() ARCH_CPU=()
while read -r arch debian triplet qemu cpu cross meson manylinux versions tests _; do
    [[ -n $arch && $arch != \#* ]] || continue
    EMULATED_ARCHES+=("$arch")
    ARCH_DEBIAN[$arch]=$debian ARCH_TRIPLET[$arch]=$triplet ARCH_QEMU[$arch]=$qemu ARCH_CROSS[$arch]=$cross
    ARCH_CPU[$arch]=${cpu#-}
    ARCH_MESON[$arch]=$meson ARCH_TESTS[$arch]=$tests ARCH_MANYLINUX[$arch]=manylinux_$manylinux ARCH_VERSIONS[$arch]=
    for v in ${versions//,/ }; do
        ARCH_VERSIONS[$arch]+="${ARCH_VERSIONS[$arch]:+ }${v%%:*}"
        ARCH_SUITE["$arch ${v%%:*}"]=${v#*:}
    done
    # What its set-up installs: its cross compiler, qemu-user, what unpacks
    # the interpreter, what reads its shared objects and what names its
    # multiarch folder.
    PACKAGE_GROUPS[cross-$arch]="$cross qemu-user python3-pip binutils mmdebstrap dpkg-dev"
done < "$ROOT/architectures.txt"
unset arch debian triplet qemu cpu cross meson manylinux versions tests v

# The architecture as the messages name it.
arch_title() { echo "${ARCH_DEBIAN[$1]} ($1)"; }

arch_suite() { echo "${ARCH_SUITE["$1 $2"]}"; }
# Whether version $2 of architecture $1 comes from sid (and so is compiled
# and given its build tools by the sid root).
arch_from_sid() { [[ $(arch_suite "$1" "$2") == sid ]]; }

# What Debian's CPython $2 is made of: the interpreter and what it needs, as
# apt resolves it, with the shared library and the C++ runtime's libgcc; and
# what builds against it: its headers (libpythonX.Y-dev, without the
# compilers' headers it pulls in), and for an architecture whose C-level
# tests run, the C++ runtime the test binary links, and the version of the
# host's GoogleTest sources (the test group's googletest), which the entry
# links to and Meson builds with the cross compiler: the suite's own would
# not do (sid's static libraries, made by a newer toolchain, crash
# bookworm's riscv64 linker, and sid's sources need a newer compiler).
emulated_packages() { echo "python$2 libpython$2 libgcc-s1"; }
arch_runs_c() { [[ ,${ARCH_TESTS[$1]}, == *,c,* ]]; }
emulated_headers() {
    local headers="libpython$2-dev"
    arch_runs_c "$1" && headers+=" libstdc++6"
    echo "$headers"
}
emulated_googletest() {
    if arch_runs_c "$1"; then dpkg-query -W -f='googletest ${Version}\n' googletest 2>/dev/null || echo "no googletest"; fi
}
# Debian's multiarch folder of the architecture (i386's is i386-linux-gnu,
# whose compiler is i686-linux-gnu's).
arch_multiarch() { dpkg-architecture -a "${ARCH_DEBIAN[$1]}" -qDEB_HOST_MULTIARCH 2>/dev/null; }

# The cache entry of CPython $2 for architecture $1: named by the
# architecture, the version, where it comes from (the host's release, another
# suite, or the sid root it is fetched and compiled with), its packages, and
# the CPU its launcher asks qemu for, where the table names one.
emulated_entry() {
    local arch=$1 version=$2 suite source from codename
    suite=$(arch_suite "$arch" "$version")
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    if [[ $suite == sid ]]; then
        source=sid from=$SID_ROOT
    else
        source=$suite from="$codename $(dpkg --print-architecture)"
        [[ $suite == "$codename" ]] && source=host
    fi
    echo "$CACHE/$arch-$version-$(printf '%s\n' "$version" "$source" "$from" \
        "$(emulated_packages "$arch" "$version")" "$(emulated_headers "$arch" "$version")" \
        $(emulated_googletest "$arch") ${ARCH_CPU[$arch]:+"cpu ${ARCH_CPU[$arch]}"} | digest)"
}
emulated_root() { echo "$(emulated_entry "$1" "$2")/sysroot"; }
emulated_python() { echo "$(emulated_root "$1" "$2")/usr/bin/python$2-qemu"; }

# Unpacks Debian's CPython $2 of architecture $1 into folder $3, from its
# suite, on the mirror apt already uses: mmdebstrap resolves the packages
# with apt as for a fresh machine and unpacks them without running any of
# them (its extract variant, in chrootless mode: no privilege is needed), as
# a tar stream. What it said is in the log $4.
emulated_unpack() {
    local arch=$1 version=$2 root=$3 log=$4 suite mirror packages made=()
    mirror=$(debian_mirror "$(. /etc/os-release && echo "$VERSION_CODENAME")")
    suite=$(arch_suite "$arch" "$version")
    [[ -n $mirror ]] || { log "no Debian mirror in apt's sources"; return 1; }
    packages="$(emulated_packages "$arch" "$version" | tr ' ' ,),$(emulated_headers "$arch" "$version" | tr ' ' ,)"
    mkdir -p "$root"
    set +e
    mmdebstrap --mode=chrootless --variant=extract --architectures="${ARCH_DEBIAN[$arch]}" --include="$packages" \
        '--aptopt=Acquire::Check-Valid-Until "false"' --format=tar "$suite" - "$mirror" 2> "$log" \
        | tar -x -C "$root" --exclude='./dev/*' 2>> "$log"
    made=("${PIPESTATUS[@]}")
    set -e
    ((made[0] == 0 && made[1] == 0)) || { log "$(grep -v '^I: ' "$log" | tail -n 1) (the whole log: $log)"; return 1; }
}

# Makes the entry of version $3 of architecture $2 in the fresh folder $1:
# the sysroot (sid's packages are merged-/usr: the dynamic loader's path goes
# through /lib), its launcher and the build tools.
make_emulated() {
    local dir=$1 arch=$2 version=$3 root="$1/sysroot" python suite
    suite=$(arch_suite "$arch" "$version")
    log "unpacking Debian's ${ARCH_DEBIAN[$arch]} CPython $version (from Debian $suite, with mmdebstrap)"
    if ! emulated_unpack "$arch" "$version" "$root" "${dir%.new.*}.log"; then
        log "cannot unpack Debian's ${ARCH_DEBIAN[$arch]} CPython $version packages"
        return 1
    fi
    [[ -e "$root/lib" ]] || ln -s usr/lib "$root/lib"
    # Links to absolute paths (ppc64el's /lib64/ld64.so.2) would lead qemu to
    # the host's files: each is made relative, within the sysroot.
    local link target
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        [[ -e $root$target || -L $root$target ]] || continue
        ln -sfn "$(realpath -ms --relative-to="$(dirname "$link")" "$root$target")" "$link"
    done < <(find "$root" -type l -lname '/*' -print0)
    if [[ ! -x "$root/usr/bin/python$version" ]]; then
        log "no python$version in Debian's ${ARCH_DEBIAN[$arch]} packages"
        return 1
    fi
    # Unpacked, the standard library has no bytecode, and the emulated
    # interpreter cannot write any (qemu puts new files outside the sysroot):
    # the sid root's interpreter of the same version compiles it once, or,
    # for a version of another suite, the host's of that version where it has
    # one (an emulated interpreter that compiles every module it imports
    # starts four times slower).
    if arch_from_sid "$arch" "$version"; then
        log "compiling the standard library of ${ARCH_DEBIAN[$arch]} CPython $version (with the sid root's CPython $version)"
        in_sid "python$version" -m compileall -q -s "$root" -p / "$root/usr/lib/python$version" >/dev/null
    elif python=$(find_python "$version" 2>/dev/null); then
        log "compiling the standard library of ${ARCH_DEBIAN[$arch]} CPython $version (with $python)"
        "$python" -m compileall -q -s "$root" -p / "$root/usr/lib/python$version" >/dev/null
    fi
    # Meson looks for GoogleTest's sources in the sysroot.
    arch_runs_c "$arch" && mkdir -p "$root/usr/src" && ln -sfn /usr/src/googletest "$root/usr/src/googletest"
    emulated_launcher "$arch" "$version" "$root/usr/bin/python$version-qemu"
    emulated_make_tools "$arch" "$version" "$dir"
}

# The launcher stands in for the interpreter: qemu runs it with argv[0] set
# to the launcher's own path, so sys.executable is the launcher again. It
# finds the sysroot from where it lies.
emulated_launcher() {
    cat > "$3" <<EOS
#!/bin/sh
# Runs Debian's ${ARCH_DEBIAN[$1]} CPython $2 under qemu-user.
root=\$(cd "\$(dirname "\$(readlink -f "\$0")")/../.." && pwd)
exec qemu-${ARCH_QEMU[$1]}${ARCH_CPU[$1]:+ -cpu ${ARCH_CPU[$1]}} -L "\$root" -0 "\$0" "\$root/usr/bin/python$2" "\$@"
EOS
    chmod +x "$3"
}

# The build tools emulated venvs of version $2 see (made into entry $3): for
# a version of the host's release, the host's builds' (sid's meson-python,
# see build_tool_paths in setup.sh) and the release's pip; for sid's
# versions, the sid root's meson-python and the pip its venvs install,
# unpacked from its wheel and compiled as the standard library is. qemu looks
# up every path in the sysroot first, so they are reached through paths in
# the entry, which exist only outside it.
emulated_make_tools() {
    local arch=$1 version=$2 dir=$3 wheel
    if arch_from_sid "$arch" "$version"; then
        ln -s "$SID_ROOT/usr/lib/python3/dist-packages" "$dir/build-tools"
        wheel=$(ls "$SID_ROOT"/usr/share/python-wheels/pip-*.whl | sort -V | tail -n 1)
        python3 -m zipfile -e "$wheel" "$dir/pip"
        in_sid "python$version" -m compileall -q "$dir/pip" >/dev/null
    else
        ln -s /usr/lib/python3/dist-packages "$dir/build-tools"
    fi
}

# The folders of those build tools, one a line, sid's meson-python first for
# the host's release (as for the host's builds).
emulated_tools() {
    local arch=$1 version=$2 dir
    dir=$(emulated_entry "$arch" "$version")
    if arch_from_sid "$arch" "$version"; then
        printf '%s\n' "$dir/build-tools" "$dir/pip"
    else
        host_build_tools
        echo "$dir/build-tools"
    fi
}

# Writes into file $3 the cross file of version $2 of architecture $1 for a
# build whose emulated interpreter is python $4: Debian's cross toolchain,
# Meson's name of the CPU, the headers found through pkg-config in the
# sysroot (and the libraries libpython needs, for what links it: the C-level
# tests), and qemu-user as the wrapper that runs what the build makes (the
# C-level tests) with the interpreter's home. With "embed" as $5, for what
# links libpython (the C-level tests), the sysroot's C library is linked
# too: sid's libpython needs a newer one than the cross toolchain's. (The
# module itself links the toolchain's, whose symbol versions are the
# oldest.) Otherwise lines $5... are Meson options of its own (such as
# "python.allow_limited_api = true").
emulated_cross_file() {
    local arch=$1 version=$2 out=$3 python=$4 root triplet=${ARCH_TRIPLET[$1]} multiarch family cpu endian links
    shift 4
    root=$(emulated_root "$arch" "$version")
    multiarch=$(arch_multiarch "$arch")
    links="'-Wl,-rpath-link,$root/usr/lib/$multiarch:$root/lib/$multiarch'"
    if [[ ${1-} == embed ]]; then
        links+=", '-L$root/usr/lib/$multiarch', '-Wl,--sysroot=$root'"
        shift
    fi
    IFS=/ read -r family cpu endian <<< "${ARCH_MESON[$arch]}"
    cat > "$out" <<EOS
# Cross build for $(arch_title "$arch") Linux with Debian's cross toolchain,
# against Debian's CPython $version (scripts/emulated-env.sh).
[binaries]
python = '$python'
c = '$triplet-gcc'
cpp = '$triplet-g++'
ar = '$triplet-ar'
strip = '$triplet-strip'
pkg-config = 'pkg-config'
exe_wrapper = ['env', 'PYTHONHOME=$root/usr', 'qemu-${ARCH_QEMU[$arch]}',${ARCH_CPU[$arch]:+ '-cpu', '${ARCH_CPU[$arch]}',} '-L', '$root']

[host_machine]
system = 'linux'
cpu_family = '$family'
cpu = '$cpu'
endian = '$endian'

[properties]
# Even where the build machine could run it (i686 on x86-64): under
# emulation, with the sysroot's libraries.
needs_exe_wrapper = true
sys_root = '$root'
pkg_config_libdir = '$root/usr/lib/$multiarch/pkgconfig'

[built-in options]
cpp_args = ['-idirafter', '$root/usr/include']
cpp_link_args = [$links]
EOS
    (($# == 0)) || printf '%s\n' "$@" >> "$out"
}

# Makes an emulated venv of version $2 of architecture $1 in $3 unless one
# is there.
emulated_venv() {
    local arch=$1 version=$2 dir=$3
    if [[ ! -x "$dir/bin/python" ]]; then
        log "creating ${dir#$ROOT/} (emulated ${ARCH_DEBIAN[$arch]} CPython $version)"
        rm -rf "$dir"
        mkdir -p "$(dirname "$dir")"
        "$(emulated_python "$arch" "$version")" -m venv --without-pip "$dir"
    fi
}

# Runs pip in emulated venv python $3 of version $2 of architecture $1 with
# the build tools visible.
emulated_pip() {
    local arch=$1 version=$2 python=$3 pth
    shift 3
    pth="$(site_packages "$python")/debian-build-tools.pth"
    emulated_tools "$arch" "$version" > "$pth"
    local rc=0
    pip_quiet "$python" "$@" || rc=$?
    rm -f "$pth"
    return $rc
}

emulated_available() {
    local arch=$1 version=$2
    if [[ -z ${ARCH_DEBIAN[$arch]:-} ]]; then
        log "no architecture $arch: architectures.txt has ${EMULATED_ARCHES[*]}"
        return 1
    fi
    if [[ " ${ARCH_VERSIONS[$arch]} " != *" $version "* ]]; then
        log "no $arch CPython $version: Debian's ${ARCH_DEBIAN[$arch]} packages are used for ${ARCH_VERSIONS[$arch]} only"
        return 1
    fi
    ensure_packages build test "cross-$arch"
    if ! (cached "$(emulated_entry "$arch" "$version")" make_emulated "$arch" "$version" >/dev/null); then
        log "no $arch CPython $version: skipping it"
        return 1
    fi
}

# What the wheel of version $2 of architecture $1 (Meson options $3... of its
# cross file) is made from, as one digest: those options, the checkout's
# files (tracked, and untracked but not ignored), the interpreter's entry
# (its packages), the build tools, the cross compiler and the timestamp the
# wheel's members get. Fails where the project is not a git checkout of its
# own (a folder inside another repository's work tree is none).
emulated_wheel_key() {
    local arch=$1 version=$2 tool top
    shift 2
    top=$(git -C "$ROOT" rev-parse --show-toplevel 2>/dev/null) && [[ $top -ef $ROOT ]] || return 1
    {
        if (($#)); then printf '%s\n' "$@"; fi
        git -C "$ROOT" ls-files -z -co --exclude-standard | LC_ALL=C sort -z \
            | (cd "$ROOT" && while IFS= read -r -d '' f; do [[ -f $f ]] && printf '%s\0' "$f"; done \
                | xargs -0 sha256sum --)
        emulated_entry "$arch" "$version"
        emulated_tools "$arch" "$version" | while IFS= read -r tool; do
            echo "$tool"
            ls -a "$tool/" | grep -E '\.dist-info$'
        done
        "${ARCH_TRIPLET[$arch]}-g++" --version | head -n 1
        echo "${SOURCE_DATE_EPOCH:-}"
    } | digest
}

# The wheel of version $2 of architecture $1, as a cache entry named by that
# digest: the release, the recipe and the test command's set-up take the same
# one. Its members are dated by the commit, as the release dates them. Sets
# EMULATED_WHEEL. Outside a git checkout there is no digest, and the wheel is
# built in the command's own folder. Arguments after $2 are Meson options of
# its cross file (the stable-ABI wheel of an architecture is this wheel with
# "$STABLE_ABI_OPTION": the emulated 3.11's pip keeps one setup-args setting
# only, the cross file).
emulated_wheel() {
    local arch=$1 version=$2 key entry name=$2
    local -x SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}
    shift 2
    if key=$(emulated_wheel_key "$arch" "$version" "$@"); then
        entry="$CACHE/$arch-wheel-$version-$key"
        [[ -d $entry ]] && log "the wheel for $arch CPython $version is up to date: $(basename "$entry"/*.whl)"
        cached "$entry" make_emulated_wheel "$arch" "$version" "$@" >/dev/null
    else
        if (($#)); then name+="-$(printf '%s\n' "$@" | digest)"; fi
        entry="$WORK/$arch-wheel-$name"
        rm -rf "$entry"
        mkdir -p "$entry"
        make_emulated_wheel "$entry" "$arch" "$version" "$@"
    fi
    EMULATED_WHEEL=$(ls "$entry"/*.whl)
}

# Builds the wheel of version $3 of architecture $2 into folder $1, with an
# emulated build venv and a cross file made there for the build and removed
# after it; Meson options $4... go into the cross file.
make_emulated_wheel() {
    local dir=$1 arch=$2 version=$3
    shift 3
    log "building the wheel for $arch CPython $version (emulated build front-end, cross compiler)"
    emulated_venv "$arch" "$version" "$dir/build-venv"
    emulated_cross_file "$arch" "$version" "$dir/cross.ini" "$dir/build-venv/bin/python" "$@"
    mkdir -p "$BUILDDIR"
    (cd "$BUILDDIR" && emulated_pip "$arch" "$version" "$dir/build-venv/bin/python" wheel --no-build-isolation \
        -w "$dir" "--config-settings=setup-args=--cross-file=$dir/cross.ini" "$ROOT") >&2
    rm -rf "$dir/build-venv" "$dir/cross.ini"
}

# Installs EMULATED_WHEEL into the emulated venv $3 of version $2 of
# architecture $1 (made if missing); the venv takes it again only when it is
# not the one it holds. Sets EMULATED_VENV.
emulated_install() {
    local arch=$1 version=$2 sum
    EMULATED_VENV=$3
    emulated_venv "$arch" "$version" "$EMULATED_VENV"
    sum=$(sha256sum < "$EMULATED_WHEEL")
    if [[ $(cat "$EMULATED_VENV/.wheel" 2>/dev/null) != "$sum" ]]; then
        rm -f "$EMULATED_VENV/.wheel"
        emulated_pip "$arch" "$version" "$EMULATED_VENV/bin/python" install --force-reinstall "$EMULATED_WHEEL" >&2
        echo "$sum" > "$EMULATED_VENV/.wheel"
    fi
}

# The wheel of version $2 of architecture $1, installed into emulated venv $3
# (emulated_install).
emulated_build() {
    emulated_wheel "$1" "$2"
    emulated_install "$@"
}

# Builds the C-level test binary of version $2 of architecture $1 in folder
# $3 with the cross compiler, against the emulated interpreter (which Meson
# asks what it is, and which writes the failure table's header); meson test
# runs it under qemu-user.
emulated_unit_build() {
    local arch=$1 version=$2 dir=$3
    emulated_available "$arch" "$version" || die "no $arch CPython $version (above)"
    mkdir -p "$(dirname "$dir")"
    emulated_cross_file "$arch" "$version" "$dir.cross.ini" "$(emulated_python "$arch" "$version")" embed
    if [[ ! -f "$dir/build.ninja" ]]; then
        meson setup "$dir" "$ROOT" --cross-file "$dir.cross.ini" -Dtests=true >/dev/null
    fi
    log "building $(basename "$dir") for $arch"
    ninja -C "$dir" > "$dir/build.log" || { cat "$dir/build.log" >&2; die "building $(basename "$dir") for $arch failed"; }
}
