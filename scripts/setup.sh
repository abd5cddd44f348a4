# Shared set-up for the README's commands; sourced, not run. On a fresh
# Debian machine it installs the build tools, finds CPython 3.10, creates the
# project's 3.10 venv (.venv) and builds and installs the module into it from
# a real wheel. Afterwards: $ROOT, $PY310 and $VENV_PY are set.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
VENV_PY="$VENV/bin/python"

# Debian packages the build, the tests and the demo need.
DEB_PACKAGES=(g++ meson ninja-build pkg-config python3-mesonpy zlib1g-dev
              googletest libgtest-dev libgmock-dev binutils valgrind mypy g++-aarch64-linux-gnu)

log() { printf '== %s\n' "$*" >&2; }

install_debian_packages() {
    local missing=() p
    for p in "${DEB_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    ((${#missing[@]} == 0)) && return 0
    log "installing Debian packages: ${missing[*]}"
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

is_python310() {
    [[ -x "$1" ]] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null
}

find_python310() {
    local candidates=() c root
    [[ -n "${PYTHON310:-}" ]] && candidates+=("$PYTHON310")
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root)
    else
        root="${PYENV_ROOT:-$HOME/.pyenv}"
    fi
    # Newest 3.10 first.
    while IFS= read -r c; do candidates+=("$c"); done < <(ls -d "$root"/versions/3.10.*/bin/python3.10 2>/dev/null | sort -V -r)
    for c in "${candidates[@]}"; do
        if is_python310 "$c"; then
            PY310="$c"
            return 0
        fi
    done
    {
        echo "error: no CPython 3.10 found."
        echo "  looked for: \$PYTHON310 (${PYTHON310:-unset}) and $root/versions/3.10.*/bin/python3.10"
        echo "  install CPython 3.10 (for example 'pyenv install 3.10') or set PYTHON310 to its python3.10."
    } >&2
    return 1
}

# Creates a 3.10 venv in $1 unless one is there.
make_venv() {
    local dir=$1
    if [[ -x "$dir/bin/python" ]] && is_python310 "$dir/bin/python"; then
        return 0
    fi
    log "creating $dir with $PY310"
    rm -rf "$dir"
    "$PY310" -m venv "$dir"
}

# Installs local projects into the venv whose python is $1. meson-python
# comes from Debian; the venv sees it through a .pth file only while it
# builds, so tests run in a plain 3.10 environment.
pip_install_local() {
    local python=$1 pth rc=0
    shift
    pth=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/debian-build-tools.pth
    echo /usr/lib/python3/dist-packages > "$pth"
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$python" -m pip install -q --no-build-isolation --no-index \
        --no-deps --force-reinstall "$@" || rc=$?
    rm -f "$pth"
    return $rc
}

build_and_install() {
    log "building and installing tarnivole.ray into $VENV"
    pip_install_local "$VENV_PY" "$ROOT"
}

setup_all() {
    install_debian_packages
    find_python310
    make_venv "$VENV"
    build_and_install
}

# The C-level tests embed CPython 3.10 and include the module source; they
# are built in build/tests, outside the wheel. Sets $UNIT_TESTS.
build_unit_tests() {
    local dir="$ROOT/build/tests" native="$ROOT/build/native-310.ini"
    mkdir -p "$ROOT/build"
    printf "[binaries]\npython = '%s'\n" "$VENV_PY" > "$native"
    if [[ ! -f "$dir/build.ninja" ]]; then
        meson setup "$dir" "$ROOT" --native-file "$native" -Dtests=true >/dev/null
    fi
    log "building the C-level tests"
    ninja -C "$dir" >/dev/null
    UNIT_TESTS="$dir/tests/unit/unit_tests"
}

# The sanitizer configuration: the module and the C-level tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer. The module goes into its own
# venv (.venv-asan) so the end-to-end suite can run against it with the
# sanitizer runtimes preloaded into the (uninstrumented) interpreter.
# Sets $ASAN_UNIT_TESTS, $ASAN_VENV_PY and $ASAN_PRELOAD.
build_sanitized() {
    local dir="$ROOT/build/asan" venv="$ROOT/.venv-asan" options="$ROOT/build/sanitize.ini"
    mkdir -p "$ROOT/build"
    # One machine file carries the options, so the wheel build gets them as a single argument.
    printf "[built-in options]\nb_sanitize = 'address,undefined'\nb_lundef = false\ncpp_args = ['-fno-sanitize-recover=undefined', '-fno-omit-frame-pointer']\n" > "$options"
    if [[ ! -f "$dir/build.ninja" ]]; then
        meson setup "$dir" "$ROOT" --native-file "$ROOT/build/native-310.ini" --native-file "$options" \
            -Dtests=true >/dev/null
    fi
    log "building the sanitizer configuration"
    ninja -C "$dir" >/dev/null
    ASAN_UNIT_TESTS="$dir/tests/unit/unit_tests"
    make_venv "$venv"
    ASAN_VENV_PY="$venv/bin/python"
    pip_install_local "$ASAN_VENV_PY" "--config-settings=setup-args=--native-file=$options" "$ROOT"
    ASAN_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
}
