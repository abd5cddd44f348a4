# Hand-written: no task runner (tox, nox) installs Debian packages, makes a sid root or runs emulated interpreters.
# Shared set-up for the project's commands; sourced, not run.
#
# Every command starts from a fresh Debian machine and sets up only what it
# needs: the Debian packages of the groups it names, the interpreters it
# uses (CPython 3.10 to 3.13 found under pyenv; 3.14, 3.15 and PyPy 3.11 in
# a Debian sid root: see sid.sh), and what it builds. Nothing here depends on another command
# having run first.
#
# Where things go. What several commands and checkouts can share, and what
# takes long to make (the sid root, the emulated interpreters, the venvs of
# tools from the package index, pytest, the build tools), is the one cache,
# $TARNIVOLE_CACHE (default ~/.cache/tarnivole): each entry there is named
# by a digest of what it is made from, made in a fresh folder that is
# renamed into place in one step, and only read once it is there (see
# `cached`). Everything else a command makes is in a folder of its own under
# builddir/ ($WORK: builddir/<command>, or the test command's run), and the
# command runs with a home and temporary folder of its own there
# (`private_home`), so that nothing it runs writes into the user's home or
# the machine's /tmp.
#
# Run rather than sourced, it calls its arguments as a command: that is how
# a routine runs in the sid root (see `versioned`).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILDDIR="$ROOT/builddir"
# The folder of the command (use_work_folder), or the test command's run.
WORK=${TARNIVOLE_WORK:-$BUILDDIR}
# The one cache outside the checkout (and the user's own settings, read
# before the commands point HOME elsewhere).
CACHE=$(realpath -m "${TARNIVOLE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnivole}")
# The supported versions, oldest first, and where each one's x86-64
# interpreter comes from: python-versions.txt (the other architectures'
# are architectures.txt's, read by emulated-env.sh).
# PyPy's rows (pypyX.Y) are PYPY_VERSIONS: they have passes of their own,
# and no CPython pass runs on them.
SUPPORTED_VERSIONS=()
PYPY_VERSIONS=()
declare -gA X86_64_SOURCE=()
while read -r v x86_64 _; do
    [[ -n $v && $v != \#* ]] || continue
    if [[ $v == pypy* ]]; then PYPY_VERSIONS+=("$v"); else SUPPORTED_VERSIONS+=("$v"); fi
    X86_64_SOURCE[$v]=$x86_64
done < "$ROOT/python-versions.txt"
unset v x86_64

log() { printf '== %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }
# Prints the calling script's header comment (after the #! line) as its help.
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

# A short digest of standard input: the name of what it was made from.
digest() { sha256sum | cut -c1-16; }

# cached ENTRY BUILDER [ARGUMENT...]: makes cache entry ENTRY (a path under
# $CACHE) unless it is there, by calling BUILDER with a fresh folder beside
# it and the arguments, then renaming that folder to ENTRY in one step; and
# prints ENTRY. An entry is never changed once it is there: its name holds
# the digest of what it is made from, so other inputs make another entry.
# Commands that want the same entry at once make it once: the first under
# the entry's lock, the others wait and find it made. A folder left by a
# builder that failed or was killed is removed, under the same lock.
cached() {
    local entry=$1 builder=$2
    shift 2
    if [[ ! -e $entry ]]; then
        mkdir -p "$(dirname "$entry")"
        (
            flock 9
            [[ -e $entry ]] && exit 0
            rm -rf "$entry".new.*
            fresh=$(mktemp -d "$entry.new.XXXXXX")
            "$builder" "$fresh" "$@" || { rm -rf "$fresh"; exit 1; }
            mv -T "$fresh" "$entry"
        ) 9> "$entry.lock" || die "cannot make ${entry#$CACHE/} in $CACHE (above)"
    fi
    echo "$entry"
}

# What of the user's own settings a private home keeps: pip's configuration
# file (which may name a mirror of the index), git's and the netrc file (the
# index's credentials), each read where it is.
user_settings() {
    local f
    if [[ -z ${PIP_CONFIG_FILE:-} ]]; then
        for f in "${XDG_CONFIG_HOME:-$HOME/.config}/pip/pip.conf" "$HOME/.pip/pip.conf"; do
            [[ -f $f ]] && { echo "PIP_CONFIG_FILE=$f"; break; }
        done
    fi
    [[ -n ${GIT_CONFIG_GLOBAL:-} || ! -f $HOME/.gitconfig ]] || echo "GIT_CONFIG_GLOBAL=$HOME/.gitconfig"
    [[ -n ${NETRC:-} || ! -f $HOME/.netrc ]] || echo "NETRC=$HOME/.netrc"
}

# Points HOME, the temporary folder and every per-user folder that the tools
# a command runs write to (XDG's, matplotlib's, pip's and uv's caches,
# mypy's cache) into folder $1, keeping the user's settings and the one
# cache. Commands run so from here on; the test command gives each
# of its steps a folder of its own.
private_home() {
    local dir=$1 setting
    while IFS= read -r setting; do export "${setting?}"; done < <(user_settings)
    export TARNIVOLE_CACHE=$CACHE PYENV_ROOT=${PYENV_ROOT:-$(pyenv_root)} TARNIVOLE_USER_HOME=${TARNIVOLE_USER_HOME:-$HOME}
    mkdir -p "$dir/home" "$dir/tmp"
    export HOME="$dir/home" TMPDIR="$dir/tmp" XDG_CACHE_HOME="$dir/home/.cache" \
        XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
        XDG_STATE_HOME="$dir/home/.local/state" MPLCONFIGDIR="$dir/home/.config/matplotlib" \
        PIP_CACHE_DIR="$dir/home/.cache/pip" UV_CACHE_DIR="$dir/home/.cache/uv" MYPY_CACHE_DIR="$dir/mypy-cache" \
        TARNIVOLE_PRIVATE_HOME="$dir"
}

# The command's own folder under builddir/ ($WORK), and a private home in
# it; within the test command, the step's (passes.py gives each its own).
use_work_folder() {
    if [[ -n ${TARNIVOLE_WORK:-} ]]; then
        WORK=$TARNIVOLE_WORK
    else
        WORK="$BUILDDIR/$1"
    fi
    mkdir -p "$WORK"
    export TARNIVOLE_WORK=$WORK
    [[ -n ${TARNIVOLE_PRIVATE_HOME:-} ]] || private_home "$WORK"
}

# Debian packages by what needs them (sid: making the sid root, as root or
# as a user without privilege, and entering it; each emulated
# architecture's, cross-ARCH, are emulated-env.sh's). Meson comes from
# the backports suite when the release's own is too old to configure for
# CPython 3.12 and later. The build group's meson-python is the release's
# own, for what it brings with it (tomli); the host's builds run Debian
# sid's (see build_tool_paths).
declare -A PACKAGE_GROUPS=(
    [build]="g++ ninja-build pkg-config python3-mesonpy zlib1g-dev"
    [test]="libgtest-dev libgmock-dev googletest binutils valgrind mypy make python3-pytest python3-pytest-timeout"
    [clang]="clang"
    [coverage]="gcovr"
    [release]="python3-build binutils"
    [sid]="mmdebstrap uidmap bubblewrap"
)
# The project needs 1.3, which builds for the limited API.
MESON_MINIMUM=1.3.0

# Every step that changes the machine outside the checkout and the user's
# own cache goes through here: apt, dpkg, /etc/apt, and making, replacing or
# removing the sid root. (sudo resets the environment: pass variables with
# `as_root env NAME=value command`.)
as_root() {
    if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

APT_UPDATED=0
apt_update() {
    ((APT_UPDATED)) && return 0
    as_root apt-get update -qq
    APT_UPDATED=1
}

apt_install() {
    apt_update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# The mirror apt already uses for this release's main suite. Only the source
# lists that exist are read (awk stops at the first it cannot open).
debian_mirror() {
    local codename=$1 f lists=()
    for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
        [[ -f $f ]] && lists+=("$f")
    done
    ((${#lists[@]})) || return 0
    awk -v suite="$codename" '
        /^URIs:/ { uris = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) found = uris }
        /^$/ { uris = "" }
        /^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i + 1) == suite) found = $i; break } }
        END { if (found) print found }
    ' "${lists[@]}"
}

# Whether the meson given (a command or a path) is at least MESON_MINIMUM.
meson_is_recent() {
    local version
    version=$("$1" --version 2>/dev/null) || return 1
    [[ $(printf '%s\n%s\n' "$MESON_MINIMUM" "$version" | sort -V | head -n1) == "$MESON_MINIMUM" ]]
}

# Debian's own meson is what every account finds (an unprivileged one has
# no other on its PATH), so that one is made recent enough, even where a
# newer one comes first on this PATH; the one on this PATH must be too.
ensure_meson() {
    local codename mirror list=/etc/apt/sources.list.d/tarnivole-backports.sources
    if ! meson_is_recent /usr/bin/meson; then
        codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
        if [[ ! -f $list ]]; then
            mirror=$(debian_mirror "$codename")
            [[ -n $mirror ]] || die "cannot find the Debian mirror apt uses for $codename"
            log "adding $codename-backports (for Meson >= $MESON_MINIMUM) on $mirror"
            printf 'Types: deb\nURIs: %s\nSuites: %s-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
                "$mirror" "$codename" | as_root tee "$list" >/dev/null
            APT_UPDATED=0
        fi
        log "installing meson from $codename-backports"
        apt_update
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -t "$codename-backports" meson >/dev/null
        meson_is_recent /usr/bin/meson || die "Debian's meson $(/usr/bin/meson --version 2>/dev/null) is older than $MESON_MINIMUM"
    fi
    meson_is_recent meson || die "the meson on PATH, $(command -v meson), is older than $MESON_MINIMUM"
}

# Installs what the named groups need and is missing. The sid root was made
# with everything its passes need.
ensure_packages() {
    local group p missing=()
    in_sid_root && return 0
    for group in "$@"; do
        for p in ${PACKAGE_GROUPS[$group]}; do
            is_installed "$p" || missing+=("$p")
        done
    done
    if ((${#missing[@]})); then
        log "installing Debian packages: ${missing[*]}"
        apt_install "${missing[@]}"
    fi
    for group in "$@"; do
        [[ $group == build ]] && ensure_meson
    done
    return 0
}

source "$ROOT/scripts/sid.sh"

pyenv_root() {
    if command -v pyenv >/dev/null 2>&1; then pyenv root; else echo "${PYENV_ROOT:-$HOME/.pyenv}"; fi
}

# Whether $1 is the interpreter of version $2: CPython X.Y, or for pypyX.Y
# a PyPy of language version X.Y. The version comes in as an argument, not
# as code, so any text is safe.
is_python_version() {
    [[ -x "$1" ]] && "$1" -c 'import sys; v = sys.argv[1]; pypy = v.startswith("pypy")
sys.exit(sys.implementation.name != ("pypy" if pypy else "cpython")
         or sys.version_info[:2] != tuple(map(int, v.removeprefix("pypy").split("."))))' "$2" 2>/dev/null
}

# The version of interpreter $1 as python-versions.txt names it: X.Y, or
# pypyX.Y.
python_version_of() {
    "$1" -c 'import sys; print(("pypy" if sys.implementation.name == "pypy" else "") + "%d.%d" % sys.version_info[:2])'
}

# Version $1 as the messages name it: "CPython X.Y" or "PyPy X.Y".
version_title() {
    if [[ $1 == pypy* ]]; then echo "PyPy ${1#pypy}"; else echo "CPython $1"; fi
}

# The interpreter of sid version $1 inside the root: Debian's pythonX.Y, or
# for pypyX.Y its pypyX.Y.
sid_interpreter() {
    if [[ $1 == pypy* ]]; then echo "/usr/bin/$1"; else echo "/usr/bin/python$1"; fi
}

# Prints the interpreter for version X.Y: $PYTHON3_X (e.g. PYTHON3_12) if set,
# else the newest $(pyenv root)/versions/X.Y.*; for 3.14 and 3.15, a launcher
# of Debian sid's (the interpreter itself inside the sid root). Returns 1 when
# there is none.
find_python() {
    local version=$1 var c
    if is_sid_version "$version"; then
        if in_sid_root; then
            is_python_version "$(sid_interpreter "$version")" "$version" && { sid_interpreter "$version"; return 0; }
            return 1
        fi
        # The test command makes the root in a step of its own, beside others.
        [[ -n ${TARNIVOLE_SID_DEFERRED:-} ]] || (ensure_sid_root) || return 1
        sid_launcher "$(sid_interpreter "$version")"
        return 0
    fi
    var="PYTHON${version/./_}"
    if [[ -n "${!var:-}" ]]; then
        is_python_version "${!var}" "$version" && { echo "${!var}"; return 0; }
        log "$var=${!var} is not CPython $version"
    fi
    while IFS= read -r c; do
        is_python_version "$c" "$version" && { echo "$c"; return 0; }
    done < <(ls -d "$(pyenv_root)"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V -r)
    return 1
}

# The supported versions found on this machine; says which are missing.
available_versions() {
    local v found=()
    for v in "${SUPPORTED_VERSIONS[@]}"; do
        if find_python "$v" >/dev/null; then
            found+=("$v")
        else
            if is_sid_version "$v"; then
                log "CPython $v: no Debian sid root could be made (above): skipping it"
            else
                log "CPython $v not found (set PYTHON${v/./_} or install it under $(pyenv_root)/versions): skipping it"
            fi
        fi
    done
    echo "${found[@]}"
}

# Prints the interpreter of version $1, or stops when it is not a supported
# version or is not found.
supported_python() {
    local version=$1 python
    [[ " ${SUPPORTED_VERSIONS[*]} " == *" $version "* ]] || die "CPython $version is not supported (${SUPPORTED_VERSIONS[*]})"
    if ! python=$(find_python "$version"); then
        is_sid_version "$version" && die "CPython $version runs in the Debian sid root, which could not be made (see above)"
        die "CPython $version not found (set PYTHON${version/./_} or install it under $(pyenv_root)/versions)"
    fi
    echo "$python"
}

# The supported versions found, as available_versions prints them; stops
# when there is none.
found_versions() {
    local versions
    versions=$(available_versions)
    [[ -n $versions ]] || die "no supported CPython (${SUPPORTED_VERSIONS[*]}) found under $(pyenv_root)/versions"
    echo "$versions"
}

newest_version() {
    local versions
    versions=$(found_versions)
    echo "${versions##* }"
}

# The newest version that runs on the host itself (not in the sid root): for
# the demo's venv and the tools that drive the others.
newest_host_version() {
    local v host=()
    for v in "${SUPPORTED_VERSIONS[@]}"; do
        is_sid_version "$v" || host+=("$v")
    done
    for v in "${host[@]}"; do
        find_python "$v" >/dev/null && echo "$v"
    done | tail -n 1 | grep . || die "no CPython ${host[0]} to ${host[-1]} found under $(pyenv_root)/versions"
}

# Calls routine $1 for version $2 with the remaining arguments: in the sid
# root for its versions, here for the others. Paths under the checkout and
# /tmp mean the same in both places.
versioned() {
    local version=$2
    if is_sid_version "$version" && ! in_sid_root; then
        in_sid bash "$ROOT/scripts/setup.sh" "$@"
    else
        "$@"
    fi
}

# The path the host runs for `target`, a program of version $1's build: the
# program itself, or for a sid version a launcher that runs it in the root.
host_runnable() {
    if is_sid_version "$1" && ! in_sid_root; then sid_launcher "$2"; else echo "$2"; fi
}

# The oldest supported version found (looking no further, so that no sid
# root is made for it where a host version is found).
oldest_version() {
    local v
    for v in "${SUPPORTED_VERSIONS[@]}"; do
        find_python "$v" >/dev/null && { echo "$v"; return 0; }
    done
    die "no supported CPython (${SUPPORTED_VERSIONS[*]}) found under $(pyenv_root)/versions"
}

# Sets $versions to the versions given, each checked to be supported and
# found, or when none is given to every supported version found.
resolve_versions() {
    local v found
    versions=("$@")
    if ((${#versions[@]})); then
        for v in "${versions[@]}"; do
            supported_python "$v" >/dev/null
        done
    else
        found=$(found_versions)
        read -r -a versions <<< "$found"
    fi
}

# For commands whose only option is --python X.Y: sets $version to it, checked
# to be supported and found (empty when not given), or stops with "usage: $1".
parse_python_option() {
    local usage=$1
    shift
    version=""
    while (($#)); do
        case $1 in
            --python) version=$2; shift 2 ;;
            *) die "usage: $usage" ;;
        esac
    done
    [[ -z $version ]] || supported_python "$version" >/dev/null
}

# Creates a venv of interpreter $2 in $1 unless one of that version is there
# (a folder of another version is replaced). Only the step or command that
# owns the folder makes it.
make_venv() {
    local dir=$1 python=$2 version
    version=$(python_version_of "$python")
    if [[ -x "$dir/bin/python" ]] && is_python_version "$dir/bin/python" "$version"; then
        return 0
    fi
    log "creating ${dir#$ROOT/} ($(version_title "$version"))"
    rm -rf "$dir"
    mkdir -p "$(dirname "$dir")"
    "$python" -m venv "$dir"
}

site_packages() {
    "$1" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'
}

# What version $1's interpreter $2 is, for the digests of what is made with
# it: the sid root's own digest and the interpreter's name for the root's
# versions (the same inside the root and out), else its path, version and
# build.
python_identity() {
    if is_sid_version "$1"; then
        echo "$SID_ROOT python$1"
    else
        realpath "$2"
        "$2" -c 'import sys; print(sys.version)'
    fi
}

# Debian sid's meson-python for the builds on the host, and the two packages
# it needs newer than the host's release has. pyproject.toml states the
# licence as PEP 639 has it, which meson-python reads from 0.18 on; bookworm
# has 0.12 and its backports none newer. The packages hold only Python code:
# apt downloads them (with a list of sid's packages of its own, from the
# mirror apt already uses; the system's sources and lists are left alone)
# and they are unpacked into a cache entry. The sid root's builds use the
# root's own copies. Prints the folder they are in.
HOST_BUILD_TOOLS=(python3-mesonpy python3-pyproject-metadata python3-packaging)
host_build_tools() {
    local entry
    entry="$CACHE/build-tools-$(printf '%s\n' "$(dpkg --print-architecture)" "${HOST_BUILD_TOOLS[@]}" | digest)"
    cached "$entry" make_host_build_tools >/dev/null
    echo "$entry/usr/lib/python3/dist-packages"
}

make_host_build_tools() {
    local dir=$1 apt="$1/apt" mirror arch p
    mirror=$(debian_mirror "$(. /etc/os-release && echo "$VERSION_CODENAME")")
    [[ -n $mirror ]] || die "cannot find the Debian mirror apt uses, to take sid's meson-python from"
    arch=$(dpkg --print-architecture)
    mkdir -p "$apt/lists/partial" "$apt/cache" "$apt/debs"
    echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" > "$apt/sources.list"
    local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                   -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Acquire::Languages=none
                   -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User="$(id -un)")
    log "downloading Debian sid's ${HOST_BUILD_TOOLS[*]} for the host's builds"
    apt-get "${options[@]}" update -qq >/dev/null || die "cannot read Debian sid's package list from $mirror"
    (cd "$apt/debs" && apt-get "${options[@]}" download -qq "${HOST_BUILD_TOOLS[@]}" >/dev/null) \
        || die "cannot download Debian sid's ${HOST_BUILD_TOOLS[*]}"
    for p in "$apt"/debs/*.deb; do dpkg-deb -x "$p" "$dir"; done
    rm -rf "$apt"
}

# The folders where a build venv finds its build tools, one a line: in the
# sid root, Debian's; on the host, sid's meson-python first (see above), then
# the host's Debian packages.
build_tool_paths() {
    in_sid_root || host_build_tools
    echo /usr/lib/python3/dist-packages
}

# A venv that builds the project: it sees Debian's meson-python through a
# .pth file. Tests and users never run in it, and builds only read it, so it
# is a cache entry of the interpreter and the build tools. Prints its python.
build_venv() {
    local version=$1 python paths entry
    python=$(find_python "$version") || die "CPython $version not found"
    paths=$(build_tool_paths)
    entry="$CACHE/build-venv-$version-$({ python_identity "$version" "$python"; echo "$paths"; } | digest)"
    cached "$entry" make_build_venv "$python" "$paths" >/dev/null
    echo "$entry/bin/python"
}

make_build_venv() {
    local dir=$1 python=$2 paths=$3
    "$python" -m venv "$dir"
    echo "$paths" > "$(site_packages "$dir/bin/python")/debian-build-tools.pth"
}

pip_quiet() {
    local python=$1
    shift
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$python" -m pip "$@" -q --no-index --no-deps
}

# Builds a wheel of the project in folder $3 with build venv python $1 into
# folder $2; extra arguments go to pip. Run from builddir/, so that no folder
# of the checkout shadows a package.
pip_wheel() {
    local python=$1 out=$2 project=$3
    shift 3
    mkdir -p "$BUILDDIR"
    (cd "$BUILDDIR" && pip_quiet "$python" wheel --no-build-isolation -w "$out" "$@" "$project") >&2
}

# Builds the module's wheel for version $1 into folder $2 (emptied first);
# extra arguments go to pip. Prints the wheel's path.
build_wheel() {
    local version=$1 out=$2 python
    shift 2
    python=$(build_venv "$version")
    rm -rf "$out"
    mkdir -p "$out"
    log "building the wheel for $(version_title "$version")"
    pip_wheel "$python" "$out" "$ROOT" "$@"
    ls "$out"/*.whl
}

# The module built without fast path $2 (1, 2 or 3) of its star import, for
# version $1, into folder $3 (the benchmark of what each path saves): prints
# its shared object.
build_without_fast_path() {
    local version=$1 path=$2 out=$3 wheel
    wheel=$(build_wheel "$version" "$out" \
        "--config-settings=setup-args=-Dcpp_args=-DTARNIVOLE_FAST_PATHS=$((7 & ~(1 << (path - 1))))u")
    (cd "$out" && python3 -m zipfile -e "$wheel" unpacked >&2)
    ls "$out"/unpacked/tarnivole/ray*.so
}
# Builds the sdist with build venv python $1 into folder $2. Prints its path.
# -I: the current folder is not put on sys.path, so no folder there can
# shadow the "build" package. The build requirements' lower bounds are what
# a resolver may fetch from the package index; offline, Debian's older
# meson-python builds the project with Debian's own helpers, so they are
# not checked here.
build_sdist() {
    local python=$1 out=$2
    log "building the sdist"
    mkdir -p "$BUILDDIR"
    (cd "$BUILDDIR" && "$python" -I -m build --sdist --no-isolation --skip-dependency-check --outdir "$out" "$ROOT" >&2)
    ls "$out"/tarnivole_ray-*.tar.gz
}

# Builds the C-level test binary for version $1 in folder $2; extra arguments
# go to meson setup. The binary embeds one interpreter and includes the
# module's source; it is built outside the wheel.
unit_build() {
    local version=$1 dir=$2 python native
    shift 2
    python=$(supported_python "$version")
    native="$dir.native.ini"
    mkdir -p "$(dirname "$dir")"
    printf "[binaries]\npython = '%s'\n" "$python" > "$native"
    if [[ ! -f "$dir/build.ninja" ]]; then
        meson setup "$dir" "$ROOT" --native-file "$native" -Dtests=true "$@" >/dev/null
    fi
    log "building $(basename "$dir")"
    ninja -C "$dir" > "$dir/build.log" || { cat "$dir/build.log" >&2; die "building $(basename "$dir") failed"; }
}

# The sanitizer runtimes of this machine's compiler, as LD_PRELOAD lists them.
sanitizer_runtimes() {
    echo "$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
}

# Runs the command after $1, an interpreter of version $1's sanitized build
# and its arguments, with the sanitizer runtimes of the compiler that built
# the module preloaded (in the sid root for its versions) and the
# interpreter's allocator the C library's.
with_sanitizers() {
    local version=$1 preload
    shift
    preload=$(versioned sanitizer_runtimes "$version")
    export PYTHONMALLOC=malloc TARNIVOLE_SANITIZED=1
    if is_sid_version "$version" && ! in_sid_root; then
        in_sid env LD_PRELOAD="$preload" "$@"
    else
        LD_PRELOAD=$preload exec "$@"
    fi
}

# Runs "$@" with a private home in folder $1: a step of the test command.
in_private_home() {
    private_home "$1"
    shift
    exec "$@"
}

# Runs "$@" for what it does, not for what it prints: a routine that prints
# a path for its callers, run as a step of the test command.
quietly() {
    "$@" >/dev/null
}

# The shared object of tarnivole.ray as the interpreter $1 imports it.
installed_module() {
    "$1" -c 'import importlib.util as u; print(u.find_spec("tarnivole.ray").origin)'
}

install_wheel() {
    pip_quiet "$1" install --force-reinstall "$2" >&2
}

# A venv of version $1's debug interpreter (Debian sid's pythonX.Y-dbg) in
# $2, holding the wheel in folder $3: the one module_venv built for the
# release interpreter, or the stable-ABI module's (the debug build loads
# release-built modules as they are, and lists .abi3.so among its suffixes).
# It sees pytest, as the tests' venvs do.
debug_venv() {
    local version=$1 dir=$2 wheels=$3
    make_venv "$dir" "/usr/bin/python$version-dbg"
    install_wheel "$dir/bin/python" "$(ls "$wheels"/*.whl)"
    link_pytest "$version" "$dir"
}

# The stable-ABI module (meson.build): the one setting that asks for it on a
# listed version, Meson's own python.allow_limited_api, as pip passes it and
# as a machine file states it (the emulated builds, whose pip takes one
# setup-args setting only: the cross file).
STABLE_ABI_SETTING="--config-settings=setup-args=-Dpython.allow_limited_api=true"
STABLE_ABI_OPTION="python.allow_limited_api = true"

# The stable-ABI module's wheel, built with the oldest supported version $1
# (whose headers are those of the limited API it is built for: 3.10's) into
# folder $2. Prints its path. That one file is what the stable-ABI venvs of
# every version install (wheel_test_venv).
stable_abi_wheel() {
    build_wheel "$1" "$2" "$STABLE_ABI_SETTING"
}

# A venv of version $1 in $2 holding the wheel in folder $3 (the stable-ABI
# module's, or the one unlisted_wheel made), seeing pytest.
wheel_test_venv() {
    wheel_venv "$1" "$2" "$(ls "$3"/*.whl)"
    link_pytest "$1" "$2"
}

# The module as the sdist builds it on a CPython newer than the newest one
# listed, shown with version $1: a copy of the checkout's files (tracked,
# and untracked but not ignored: what the sdist holds) whose
# python-versions.txt lists only the CPython versions older than $1, built
# for $1 into folder $2/wheel. meson.build then takes $1 for a newer CPython
# and builds the stable-ABI module, as its message in $2/build.log says.
# Prints the wheel's path.
unlisted_wheel() {
    local version=$1 out=$2 python
    rm -rf "$out"
    mkdir -p "$out/source"
    (cd "$ROOT" && git ls-files -z -co --exclude-standard | tar --null -T - -c) | tar -x -C "$out/source"
    python=$(find_python "$version") || die "CPython $version not found"
    "$python" - "$out/source/python-versions.txt" "$version" <<'EOF'
import sys
path, version = sys.argv[1], tuple(map(int, sys.argv[2].split(".")))
def kept(line):
    fields = line.split()
    return not fields or fields[0].startswith(("#", "pypy")) or tuple(map(int, fields[0].split("."))) < version
with open(path) as f:
    lines = [line for line in f if kept(line)]
with open(path, "w") as f:
    f.writelines(lines)
EOF
    python=$(build_venv "$version")
    log "building the wheel for $(version_title "$version") from a copy of the tree that lists only older versions"
    pip_wheel "$python" "$out/wheel" "$out/source" -vv > "$out/build.log" 2>&1 \
        || { cat "$out/build.log" >&2; die "building the wheel for $(version_title "$version") as unlisted failed"; }
    grep -h 'Message: tarnivole.ray: ' "$out/build.log" >&2 || die "the build said nothing of the stable-ABI module"
    ls "$out"/wheel/*.whl
}

# Tools from the package index: chosen by hand in tools/requirements.in,
# locked with everything they pull in into tools/constraints.txt, which is
# what every install reads; with them, the packages whose namespaces the
# Python tests compare the alias on (tests/behaviour/test_namespaces.py).
TOOLS_REQUIREMENTS="$ROOT/tools/requirements.in"
TOOLS_CONSTRAINTS="$ROOT/tools/constraints.txt"
TOOLS=(build twine check-wheel-contents auditwheel abi3audit wheel mypy pytest pytest-timeout uv attrs click lazy-loader pygments six)
# What the tests run under: the runner and its per-test hang limit.
PYTEST=(pytest pytest-timeout)

# The tools of version $1, one a line. PyPy's leave out those that pull in a
# compiled package with no wheel for its ABI, which would build only with a
# Rust toolchain that its build downloads: twine (nh3), check-wheel-contents
# (pydantic-core) and mypy (ast-serialize). The first two the release
# alone runs, on CPython; the typing tests check the stub on CPython.
PYPY_LEFT_OUT_TOOLS=(twine check-wheel-contents mypy)
tools_of() {
    local tool
    for tool in "${TOOLS[@]}"; do
        [[ $1 == pypy* && " ${PYPY_LEFT_OUT_TOOLS[*]} " == *" $tool "* ]] || echo "$tool"
    done
}

# Whether the package index answers, as pip is configured to reach it; asked
# once per command.
INDEX_STATE=${INDEX_STATE:-}
index_reachable() {
    if [[ -z $INDEX_STATE ]]; then
        INDEX_STATE=no
        PIP_DISABLE_PIP_VERSION_CHECK=1 timeout 60 "$(find_python "$(newest_host_version)")" -m pip index versions pip \
            >/dev/null 2>&1 && INDEX_STATE=yes
    fi
    [[ $INDEX_STATE == yes ]]
}

# The cache entry of version $1's venv of tools: named by the interpreter, the
# lock and the list of tools.
tools_entry() {
    local python=
    is_sid_version "$1" || python=$(find_python "$1") || die "CPython $1 not found"
    echo "$CACHE/tools-$1-$({ python_identity "$1" "$python"; cat "$TOOLS_CONSTRAINTS"; tools_of "$1"; } | digest)"
}

# Whether version $1's venv of tools is made already, so that it needs
# nothing from the index.
tools_ready() {
    [[ -d $(tools_entry "$1") ]]
}

# A venv of version $1 holding the pinned tools from the package index, made
# once for the lock as it stands (a venv whose scripts find their
# interpreter from where they lie, so that it works once renamed into
# place). Prints its bin folder.
tools_venv() {
    local version=$1 python entry
    python=$(find_python "$version") || die "CPython $version not found"
    entry=$(tools_entry "$version")
    cached "$entry" make_tools_venv "$python" "$version" >/dev/null
    echo "$entry/bin"
}

make_tools_venv() {
    local dir=$1 python=$2 version=$3 uv tools
    uv=$(uv_bin)
    mapfile -t tools < <(tools_of "$version")
    log "installing ${tools[*]} from the package index into ${dir#$CACHE/}"
    uv_env "$uv" venv --quiet --relocatable --seed --python "$python" "$dir" >&2
    uv_env "$uv" pip install --quiet --python "$dir/bin/python" -c "$TOOLS_CONSTRAINTS" "${tools[@]}" >&2
}

# The uv that tools/requirements.in pins, installed with pip into a cache
# entry named by that pin: the installer of the commands' venvs and the
# lock's compiler. Prints its path.
uv_bin() {
    local entry
    # A command that made it already says where (the sid root's steps run it
    # from there, as they find no host interpreter to install it with).
    if [[ -n ${TARNIVOLE_UV:-} ]]; then echo "$TARNIVOLE_UV"; return 0; fi
    entry="$CACHE/uv-$(grep -E '^uv==' "$TOOLS_REQUIREMENTS" | digest)"
    cached "$entry" make_uv "$(find_python "$(newest_host_version)")" >/dev/null
    echo "$entry/bin/uv"
}

make_uv() {
    local dir=$1 python=$2
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$python" -m pip install -qq --target "$dir" -c "$TOOLS_REQUIREMENTS" uv >&2
}

# Runs uv ($1) with the arguments after it as the commands use it: no user
# configuration, the machine's certificate store (the index may be reached
# through a proxy only that store trusts), no interpreter downloads.
uv_env() {
    UV_NO_CONFIG=1 UV_SYSTEM_CERTS=1 UV_PYTHON_DOWNLOADS=never "$@"
}

# Compiles tools/requirements.in into tools/constraints.txt (or into file
# $1, starting from the committed lock: what the lock's test compares) with
# uv's universal resolution: every package the pins pull in, for every
# supported CPython, with the markers uv writes. uv keeps what the lock
# already holds unless a pin moves it. The uv that does it is the one
# requirements.in pins, so that a lock that no longer resolves can still be
# made again. Run it after changing a pin.
lock_tools() {
    local out uv
    out=$(realpath -m "${1:-$TOOLS_CONSTRAINTS}")
    index_reachable || die "locking the tools needs the package index, which cannot be reached"
    uv=$(uv_bin)
    [[ $out -ef $TOOLS_CONSTRAINTS ]] || cp "$TOOLS_CONSTRAINTS" "$out"
    (cd "$ROOT" && uv_env "$uv" pip compile --quiet \
        --universal --python-version "${SUPPORTED_VERSIONS[0]}" --annotation-style line \
        --custom-compile-command "bash scripts/setup.sh lock_tools" \
        tools/requirements.in --output-file "$out")
}

# Installs the named tools, at their pinned versions, into the venv of
# version $1 in $2.
install_pinned() {
    local dir=$2
    shift 2
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$dir/bin/python" -m pip install -qq -c "$TOOLS_CONSTRAINTS" "$@" >&2
}

# pytest for the Python tests of version $1, pinned, from the package index:
# a cache entry named by the version and the lock. It is pure Python, so the
# one folder serves every venv of that version, the sid root's and the
# emulated ones too (link_pytest). Where the index cannot be reached, the
# venvs see Debian's pytest instead (the host's, or the sid root's for its
# versions), and this does nothing.
pytest_entry() {
    echo "$CACHE/pytest-$1-$({ cat "$TOOLS_CONSTRAINTS"; echo "${PYTEST[*]}"; } | digest)"
}

pytest_for() {
    local version=$1
    index_reachable || return 0
    cached "$(pytest_entry "$version")" make_pytest "$version" >/dev/null
}

make_pytest() {
    local dir=$1 version=$2 python
    log "installing ${PYTEST[*]} for $(version_title "$version") from the package index into ${dir#$CACHE/}"
    uv_env "$(uv_bin)" pip install --quiet --target "$dir" --python-version "${version#pypy}" \
        -c "$TOOLS_CONSTRAINTS" "${PYTEST[@]}" >&2
    # Compiled once here, by an interpreter of that version: the passes
    # may not write bytecode, and compiling pytest at each start costs
    # 20 seconds under emulation (the emulated interpreters read the
    # same files). A version only emulated here has none on the host.
    # (uv's --compile-bytecode would compile with an interpreter it finds
    # on the host, where 3.14 and 3.15 are not.)
    if python=$(find_python "$version" 2>/dev/null); then
        "$python" -m compileall -q "$dir" >/dev/null
    fi
}

# Makes venv $2 of version $1 see the pytest of pytest_for, through a .pth
# file: a path as the venv's interpreter sees it (the sid root's own
# interpreters see its /usr as theirs; the emulated ones, the host's paths:
# with "emulated" as $3).
link_pytest() {
    local version=$1 venv=$2 site path=/usr/lib/python3/dist-packages
    site=$(echo "$venv"/lib/*/site-packages)  # lib/pythonX.Y, or PyPy's lib/pypyX.Y
    [[ -d $site ]] || die "no site-packages in $venv"
    if index_reachable; then
        path=$(pytest_entry "$version")
    elif is_sid_version "$version" && [[ ${3-} == emulated ]]; then
        path="$SID_ROOT/usr/lib/python3/dist-packages"
    fi
    echo "$path" > "$site/tarnivole-pytest.pth"
}

# The module and the C-level tests as Clang builds them for version $1, with
# the machine file $2 (Clang, warnings as errors): the C-level build in
# folder $3, the module's wheel installed into venv $4.
clang_builds() {
    local version=$1 file=$2
    unit_build "$version" "$3" --native-file "$file"
    test_venv "$version" "$4" "--config-settings=setup-args=--native-file=$file"
}

# Everything the emulated Python passes of CPython $2 on architecture $1
# (a line of architectures.txt) need: the interpreter, the module built for
# it, and an emulated venv $3 holding the module and seeing pytest.
emulated_setup() {
    source "$ROOT/scripts/emulated-env.sh"
    emulated_available "$1" "$2" || die "no $1 CPython $2 (above)"
    emulated_build "$1" "$2" "$3"
    link_pytest "$2" "$3" emulated
}

# The C-level tests of CPython $2 on architecture $1, cross-built in folder
# $3 (see emulated_unit_build).
emulated_c_setup() {
    source "$ROOT/scripts/emulated-env.sh"
    emulated_unit_build "$@"
}

# The stable-ABI module for architecture $1 (a line of architectures.txt):
# built once (a cache entry, as its other wheels are) against the headers of
# its oldest interpreter (AArch64's 3.11: no 3.10 of another architecture can
# be had) for the limited API of 3.10, and installed into an emulated venv $3
# of version $2, which sees pytest.
emulated_stable_abi_setup() {
    # (Sourced first: reading the table sets and unsets names of its own.)
    source "$ROOT/scripts/emulated-env.sh"
    local arch=$1 version=$2 dir=$3 build
    build=${ARCH_VERSIONS[$arch]%% *}
    emulated_available "$arch" "$build" || die "no $arch CPython $build to build the stable-ABI module with (above)"
    emulated_available "$arch" "$version" || die "no $arch CPython $version (above)"
    emulated_wheel "$arch" "$build" "$STABLE_ABI_OPTION"
    emulated_install "$arch" "$version" "$dir"
    link_pytest "$version" "$dir" emulated
}

# A fresh venv of version $1 in $2 with wheel $3 installed.
wheel_venv() {
    local python
    python=$(find_python "$1") || die "CPython $1 not found"
    make_venv "$2" "$python"
    install_wheel "$2/bin/python" "$3"
}

# Where module_venv keeps the wheel it built for venv $1: in the command's
# folder.
module_wheels() {
    echo "$WORK/wheels/$(basename "$1")"
}

# A venv of version $1 in $2 holding only the module, built from the tree;
# extra arguments go to the build.
module_venv() {
    local version=$1 dir=$2 python wheel
    shift 2
    python=$(find_python "$version") || die "CPython $version not found"
    wheel=$(build_wheel "$version" "$(module_wheels "$dir")" "$@")
    make_venv "$dir" "$python"
    install_wheel "$dir/bin/python" "$wheel"
}

# The same, seeing pytest: the venv a pass of the Python tests runs in.
test_venv() {
    module_venv "$@"
    link_pytest "$1" "$2"
}

# The account the contributor's run of the tests is made under
# (tests/tools/test_commands.py), and what runs that were killed before they
# removed it left: that account with its home, and the accounts, sudoers
# rules and folders of the earlier form of that test. Runs as root; the
# caller holds the test's lock. With "own", the test removes its own
# account, which it does not report.
remove_contributor_leftovers() {
    local user
    for user in tarnivole-contributor $(awk -F: '$1 ~ /^tarnivole-[0-9]+$/ { print $1 }' /etc/passwd); do
        id "$user" >/dev/null 2>&1 || continue
        [[ ${1-} == own ]] || log "removing the account $user, which an earlier run left"
        pkill -KILL -u "$user" 2>/dev/null || true
        userdel --remove "$user" 2>/dev/null || userdel "$user"
    done
    rm -f /etc/sudoers.d/tarnivole-[0-9]*
    rm -rf /tmp/tarnivole-contributor-*
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    use_work_folder setup
    "$@"
fi
