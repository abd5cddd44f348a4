# Hand-written: no task runner (tox, nox) installs Debian packages, makes a sid root or runs emulated interpreters.
# Shared set-up for the project's commands; sourced, not run.
#
# Every command starts from a fresh Debian machine and sets up only what it
# needs: the Debian packages of the groups it names, the CPython versions it
# uses (3.10 to 3.13 found under pyenv, 3.14 and 3.15 in a Debian sid root:
# see sid.sh), and venvs and builds under builddir/. Nothing here depends on
# another command having run first.
#
# Run rather than sourced, it calls its arguments as a command: that is how
# a routine runs in the sid root (see `versioned`).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILDDIR="$ROOT/builddir"
# The supported versions, oldest first, and where each one's x86-64 and
# AArch64 interpreters come from: python-versions.txt.
# PyPy's rows (pypyX.Y) are PYPY_VERSIONS: they have passes of their own,
# and no CPython pass runs on them.
SUPPORTED_VERSIONS=()
PYPY_VERSIONS=()
declare -gA X86_64_SOURCE=() AARCH64_SOURCE=()
while read -r v x86_64 aarch64 _; do
    [[ -n $v && $v != \#* ]] || continue
    if [[ $v == pypy* ]]; then PYPY_VERSIONS+=("$v"); else SUPPORTED_VERSIONS+=("$v"); fi
    X86_64_SOURCE[$v]=$x86_64
    AARCH64_SOURCE[$v]=$aarch64
done < "$ROOT/python-versions.txt"
unset v x86_64 aarch64

log() { printf '== %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }
# Prints the calling script's header comment (after the #! line) as its help.
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

# Debian packages by what needs them (contributor: running the commands as
# a user who is not root, as the test command does once). Meson comes from
# the backports suite when the release's own is too old to configure for
# CPython 3.12 and later. The build group's meson-python is the release's
# own, for what it brings with it (tomli); the host's builds run Debian
# sid's (see build_tool_paths).
declare -A PACKAGE_GROUPS=(
    [build]="g++ ninja-build pkg-config python3-mesonpy zlib1g-dev"
    [test]="libgtest-dev libgmock-dev googletest binutils valgrind mypy make python3-pytest"
    [clang]="clang"
    [coverage]="gcovr"
    [cross]="g++-aarch64-linux-gnu qemu-user python3-pip binutils"
    [release]="python3-build binutils"
    [sid]="debootstrap bubblewrap"
    [contributor]="sudo"
)
# The project needs 1.1; meson-python needs 1.2.3 to build for CPython 3.12
# and later.
MESON_MINIMUM=1.2.3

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

meson_is_recent() {
    command -v meson >/dev/null 2>&1 || return 1
    local version
    version=$(meson --version 2>/dev/null) || return 1
    [[ $(printf '%s\n%s\n' "$MESON_MINIMUM" "$version" | sort -V | head -n1) == "$MESON_MINIMUM" ]]
}

ensure_meson() {
    meson_is_recent && return 0
    local codename mirror list=/etc/apt/sources.list.d/tarnivole-backports.sources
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
    meson_is_recent || die "meson $(meson --version 2>/dev/null) is older than $MESON_MINIMUM"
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

oldest_version() {
    local versions
    versions=$(found_versions)
    echo "${versions%% *}"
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

# Creates a venv of interpreter $2 in $1 unless one of that version is there.
# Steps that run at once may ask for the same venv (the build venv of a
# version): the first makes it, under a lock, and the others wait for it.
make_venv() {
    local dir=$1 python=$2 version
    version=$(python_version_of "$python")
    mkdir -p "$(dirname "$dir")" "$BUILDDIR/locks"
    (
        flock 9
        if [[ -x "$dir/bin/python" ]] && is_python_version "$dir/bin/python" "$version"; then
            exit 0
        fi
        log "creating $dir ($(version_title "$version"))"
        rm -rf "$dir"
        "$python" -m venv "$dir"
    ) 9> "$BUILDDIR/locks/$(printf '%s' "${dir#$ROOT/}" | tr / _).lock"
}

site_packages() {
    "$1" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'
}

# Debian sid's meson-python for the builds on the host, and the two packages
# it needs newer than the host's release has. pyproject.toml states the
# licence as PEP 639 has it, which meson-python reads from 0.18 on; bookworm
# has 0.12 and its backports none newer. The packages hold only Python code:
# apt downloads them (with a list of sid's packages of its own under
# builddir/, from the mirror apt already uses; the system's sources and
# lists are left alone) and they are unpacked into builddir/build-tools.
# The sid root's builds use the root's own copies.
HOST_BUILD_TOOLS=(python3-mesonpy python3-pyproject-metadata python3-packaging)
host_build_tools() {
    local dir="$BUILDDIR/build-tools" apt mirror arch p
    if [[ ! -f "$dir/.complete" ]]; then
        apt="$BUILDDIR/build-tools-apt"
        mirror=$(debian_mirror "$(. /etc/os-release && echo "$VERSION_CODENAME")")
        [[ -n $mirror ]] || die "cannot find the Debian mirror apt uses, to take sid's meson-python from"
        arch=$(dpkg --print-architecture)
        rm -rf "$apt" "$dir.new"
        mkdir -p "$apt/lists/partial" "$apt/cache" "$apt/debs" "$dir.new"
        echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" > "$apt/sources.list"
        local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                       -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Acquire::Languages=none
                       -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User="$(id -un)")
        log "downloading Debian sid's ${HOST_BUILD_TOOLS[*]} for the host's builds"
        apt-get "${options[@]}" update -qq >/dev/null || die "cannot read Debian sid's package list from $mirror"
        (cd "$apt/debs" && apt-get "${options[@]}" download -qq "${HOST_BUILD_TOOLS[@]}" >/dev/null) \
            || die "cannot download Debian sid's ${HOST_BUILD_TOOLS[*]}"
        for p in "$apt"/debs/*.deb; do dpkg-deb -x "$p" "$dir.new"; done
        touch "$dir.new/.complete"
        rm -rf "$dir" "$apt"
        mv "$dir.new" "$dir"
    fi
    echo "$dir/usr/lib/python3/dist-packages"
}

# The folders where a build venv finds its build tools, one a line: in the
# sid root, Debian's; on the host, sid's meson-python first (see above), then
# the host's Debian packages.
build_tool_paths() {
    in_sid_root || host_build_tools
    echo /usr/lib/python3/dist-packages
}

# A venv that builds the project: it sees Debian's meson-python through a
# .pth file. Tests and users never run in it. Prints its python.
build_venv() {
    local version=$1 python dir="$BUILDDIR/build-venv-$1" paths pth
    python=$(find_python "$version") || die "CPython $version not found"
    paths=$(build_tool_paths)
    make_venv "$dir" "$python"
    pth="$(site_packages "$dir/bin/python")/debian-build-tools.pth"
    # Written whole or not at all: another step may be building with it.
    if [[ "$(cat "$pth" 2>/dev/null)" != "$paths" ]]; then
        echo "$paths" > "$pth.$$"
        mv "$pth.$$" "$pth"
    fi
    echo "$dir/bin/python"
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
    native="$BUILDDIR/native-$(basename "$dir").ini"
    mkdir -p "$BUILDDIR"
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
# the module preloaded (into the sandbox's program, for the sid root's) and
# the interpreter's allocator the C library's.
with_sanitizers() {
    local version=$1 preload
    shift
    preload=$(versioned sanitizer_runtimes "$version")
    if is_sid_version "$version"; then export TARNIVOLE_PRELOAD=$preload; else export LD_PRELOAD=$preload; fi
    export PYTHONMALLOC=malloc TARNIVOLE_SANITIZED=1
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
# $2, holding the module module_venv built for the release interpreter: the
# debug build loads release-built modules as they are.
debug_venv() {
    local version=$1 dir=$2
    make_venv "$dir" "/usr/bin/python$version-dbg"
    install_wheel "$dir/bin/python" "$(ls "$BUILDDIR/wheels/venv-$version"/*.whl)"
}

# Tools from the package index: chosen by hand in tools/requirements.in,
# locked with everything they pull in into tools/constraints.txt, which is
# what every install reads; with them, the packages whose namespaces the
# Python tests compare the alias on (tests/behaviour/test_namespaces.py).
TOOLS_REQUIREMENTS="$ROOT/tools/requirements.in"
TOOLS_CONSTRAINTS="$ROOT/tools/constraints.txt"
TOOLS=(build twine check-wheel-contents auditwheel mypy pytest uv attrs click lazy-loader pygments six)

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

# Whether version $1's venv of tools holds the pinned tools as they stand, so
# that it needs nothing from the index.
tools_ready() {
    [[ "$(cat "$BUILDDIR/tools-venv-$1/constraints.txt" 2>/dev/null)" == "$(tools_stamp "$1")" ]]
}

# What version $1's venv of tools was installed from: the lock and the list.
tools_stamp() {
    printf '%s\n# installed: %s\n' "$(cat "$TOOLS_CONSTRAINTS")" "$(tools_of "$1" | tr '\n' ' ' | sed 's/ $//')"
}

# A venv of version $1 under builddir/ holding the pinned tools from the
# package index (installed again when the pins or the list change). Prints
# its bin folder.
tools_venv() {
    local version=$1 dir="$BUILDDIR/tools-venv-$1" python
    python=$(find_python "$version") || die "CPython $version not found"
    make_venv "$dir" "$python"
    if ! tools_ready "$version"; then
        local tools
        mapfile -t tools < <(tools_of "$version")
        log "installing ${tools[*]} from the package index into ${dir#$ROOT/}"
        uv_env "$(uv_bin)" pip install --quiet --python "$dir/bin/python" -c "$TOOLS_CONSTRAINTS" "${tools[@]}" >&2
        tools_stamp "$version" > "$dir/constraints.txt"
    fi
    echo "$dir/bin"
}

# Compiles tools/requirements.in into tools/constraints.txt (or into file
# $1, starting from the committed lock: what the lock's test compares) with
# uv's universal resolution: every package the pins pull in, for every
# supported CPython, with the markers uv writes. uv keeps what the lock
# already holds unless a pin moves it. The uv that does it is the one
# requirements.in pins, in a venv of its own, so that a lock that no longer
# resolves can still be made again. Run it after changing a pin.
# The uv that tools/requirements.in pins, in a venv of its own under
# builddir/ (installed with pip the first time, and again when the pin
# moves): the installer of the commands' venvs and the lock's compiler.
# Prints its path.
uv_bin() {
    local dir="$BUILDDIR/uv-venv"
    # A command that made it already says where (the sid root's steps run it
    # from there, as they find no host interpreter to install it with).
    if [[ -n ${TARNIVOLE_UV:-} ]]; then echo "$TARNIVOLE_UV"; return 0; fi
    make_venv "$dir" "$(find_python "$(newest_host_version)")"
    (
        flock 9
        if [[ "$(cat "$dir/requirements.in" 2>/dev/null)" != "$(cat "$TOOLS_REQUIREMENTS")" ]]; then
            PIP_DISABLE_PIP_VERSION_CHECK=1 "$dir/bin/python" -m pip install -qq -c "$TOOLS_REQUIREMENTS" uv >&2
            cp "$TOOLS_REQUIREMENTS" "$dir/requirements.in"
        fi
    ) 9> "$dir/.install.lock"
    echo "$dir/bin/uv"
}

# Runs uv ($1) with the arguments after it as the commands use it: no user
# configuration, the machine's certificate store (the index may be reached
# through a proxy only that store trusts), no interpreter downloads.
uv_env() {
    UV_NO_CONFIG=1 UV_SYSTEM_CERTS=1 UV_PYTHON_DOWNLOADS=never "$@"
}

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

# pytest for the Python tests of version $1: pinned, from the package index,
# into builddir/pytest-X.Y (installed again when the pins change). It is pure
# Python, so the one folder serves every venv of that version, the sid
# root's and the emulated ones too (link_pytest). Where the index cannot be
# reached, the venvs see Debian's pytest instead (the host's, or the sid
# root's for its versions), and this does nothing.
pytest_for() {
    local version=$1 dir="$BUILDDIR/pytest-$1" python
    index_reachable || return 0
    if [[ "$(cat "$dir/.constraints" 2>/dev/null)" != "$(cat "$TOOLS_CONSTRAINTS")" || ! -f $dir/.compiled ]]; then
        log "installing pytest for $(version_title "$version") from the package index into ${dir#$ROOT/}"
        rm -rf "$dir.new"
        uv_env "$(uv_bin)" pip install --quiet --target "$dir.new" --python-version "${version#pypy}" \
            -c "$TOOLS_CONSTRAINTS" pytest >&2
        # Compiled once here, by an interpreter of that version: the passes
        # may not write bytecode, and compiling pytest at each start costs
        # 20 seconds under emulation (the AArch64 interpreters read the
        # same files). A version only emulated here has none on the host.
        # (uv's --compile-bytecode would compile with an interpreter it finds
        # on the host, where 3.14 and 3.15 are not.)
        if python=$(find_python "$version" 2>/dev/null); then
            "$python" -m compileall -q "$dir.new" >/dev/null
        fi
        touch "$dir.new/.compiled"
        cp "$TOOLS_CONSTRAINTS" "$dir.new/.constraints"
        rm -rf "$dir"
        mv "$dir.new" "$dir"
    fi
}

# Makes venv $2 of version $1 see the pytest of pytest_for, through a .pth
# file: a path as the venv's interpreter sees it (the sid root's own
# interpreters see its /usr as theirs; the emulated ones, the host's paths).
link_pytest() {
    local version=$1 venv=$2 site path=/usr/lib/python3/dist-packages
    site=$(echo "$venv"/lib/*/site-packages)  # lib/pythonX.Y, or PyPy's lib/pypyX.Y
    [[ -d $site ]] || die "no site-packages in $venv"
    if index_reachable; then
        path="$BUILDDIR/pytest-$version"
    elif is_sid_version "$version" && [[ $venv == "$BUILDDIR"/aarch64/* ]]; then
        path="$SID_ROOT/usr/lib/python3/dist-packages"
    fi
    echo "$path" > "$site/tarnivole-pytest.pth"
}

# The module and the C-level tests as Clang builds them for version $1, with
# the machine file $2 (Clang, warnings as errors): the C-level build in
# builddir/clang-unit-X.Y, the module's wheel installed into
# builddir/clang-venv-X.Y.
clang_builds() {
    local version=$1 file=$2
    unit_build "$version" "$BUILDDIR/clang-unit-$version" --native-file "$file"
    module_venv "$version" "$BUILDDIR/clang-venv-$version" "--config-settings=setup-args=--native-file=$file"
}

# Everything the emulated passes of AArch64 CPython $1 need: the interpreter,
# the module built for it, and an emulated venv holding the module.
aarch64_setup() {
    source "$ROOT/scripts/aarch64-env.sh"
    aarch64_available "$1" || die "no AArch64 CPython $1 (above)"
    aarch64_build "$1"
}

# A fresh venv of version $1 in $2 with wheel $3 installed.
wheel_venv() {
    local python
    python=$(find_python "$1") || die "CPython $1 not found"
    make_venv "$2" "$python"
    install_wheel "$2/bin/python" "$3"
}

# A venv of version $1 in $2 holding only the module, built from the tree.
module_venv() {
    local version=$1 dir=$2 python wheel
    shift 2
    python=$(find_python "$version") || die "CPython $version not found"
    wheel=$(build_wheel "$version" "$BUILDDIR/wheels/$(basename "$dir")" "$@")
    make_venv "$dir" "$python"
    install_wheel "$dir/bin/python" "$wheel"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    "$@"
fi
