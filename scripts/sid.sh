# Hand-written: container tools take sid from image registries, which cannot be reached here; debootstrap and bubblewrap do the work.
# CPython 3.14 and 3.15 from Debian sid; sourced by setup.sh, not run.
#
# Debian's current release has no CPython 3.14 or 3.15, and sid's binary
# packages need sid's C library, so those interpreters (the versions
# python-versions.txt takes from sid) run in a sid root made by debootstrap
# from the mirror apt already uses. The root is cached outside the checkout,
# in $TARNIVOLE_CACHE (default ~/.cache/tarnivole), and made again when the
# package list below changes. Making, replacing and removing it go through
# as_root (debootstrap needs root, and what it makes is root's); once made,
# it is only read, by whoever runs the commands. Commands run in it through
# bubblewrap, as the user who runs them, with the root's system folders
# read-only and the checkout, /tmp and the user's home bound at their own
# paths, so that every path under builddir/ means the same inside and out
# and everything written there is the user's: a venv made inside is used
# inside, through a launcher (sid_launcher) that the host runs.

SID_VERSIONS=()
for v in "${SUPPORTED_VERSIONS[@]}" ${PYPY_VERSIONS[@]+"${PYPY_VERSIONS[@]}"}; do
    if [[ ${X86_64_SOURCE[$v]} == sid ]]; then SID_VERSIONS+=("$v"); fi
done
SID_CACHE="${TARNIVOLE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnivole}"
SID_ROOT="$SID_CACHE/sid-$(dpkg --print-architecture 2>/dev/null || echo amd64)"
# What the passes run inside the root need: the interpreters and their
# debug builds, the build tools, the C-level test framework, valgrind, and
# what builds and checks the sdist.
SID_PACKAGES=()
# PyPy is Debian's pypy3, whatever language version it implements (the
# build and find_python check that it is the one python-versions.txt names).
for v in "${SID_VERSIONS[@]}"; do
    if [[ $v == pypy* ]]; then
        SID_PACKAGES+=(pypy3 pypy3-dev pypy3-venv)
    else
        SID_PACKAGES+=("python$v-dev" "python$v-venv" "python$v-dbg")
    fi
done
unset v
SID_PACKAGES+=(g++ gcc meson ninja-build python3-mesonpy pkg-config zlib1g-dev
               libgtest-dev libgmock-dev googletest binutils valgrind ca-certificates
               python3-build python3-wheel git python3-pytest)

is_sid_version() { [[ " ${SID_VERSIONS[*]} " == *" $1 "* ]]; }

# The interpreters of the root, as the messages name them: "CPython 3.14
# 3.15 and PyPy 3.11".
sid_interpreters() {
    local v cpython=() pypy=()
    for v in "${SID_VERSIONS[@]}"; do
        if [[ $v == pypy* ]]; then pypy+=("${v#pypy}"); else cpython+=("$v"); fi
    done
    echo "CPython ${cpython[*]}${pypy[*]:+ and PyPy ${pypy[*]}}"
}
in_sid_root() { [[ -n ${TARNIVOLE_IN_SID:-} ]]; }

# Makes the sid root unless one with the same package list is there.
# debootstrap writes into a fresh folder that replaces the root only once it
# is complete (its package list written last), so an interrupted run leaves
# no half-made root behind. Stops the command, saying why, when it cannot.
ensure_sid_root() {
    local stamp="$SID_ROOT/.tarnivole-packages" wanted
    wanted=$(printf '%s\n' "${SID_PACKAGES[@]}")
    [[ -f $stamp && $(cat "$stamp") == "$wanted" ]] && return 0
    # Commands run at once (the test command's steps, a benchmark) make it
    # once: the first under the lock, the others find it made.
    mkdir -p "$SID_CACHE"
    (
        flock 9
        [[ -f $stamp && $(cat "$stamp") == "$wanted" ]] || make_sid_root "$wanted"
    ) 9> "$SID_CACHE/.lock"
}

make_sid_root() {
    local wanted=$1 mirror list fresh="$SID_ROOT.new"
    local log="$SID_CACHE/debootstrap.log" failed="cannot make the Debian sid root for $(sid_interpreters)"
    ensure_packages sid
    mirror=$(debian_mirror "$(. /etc/os-release && echo "$VERSION_CODENAME")")
    [[ -n $mirror ]] || die "$failed: no Debian mirror in apt's sources to make it from"
    log "making a Debian sid root for $(sid_interpreters) in $SID_ROOT (debootstrap from $mirror, about 2 minutes)"
    mkdir -p "$SID_CACHE"
    if [[ -e $fresh ]]; then as_root rm -rf "$fresh"; fi
    list=$(IFS=,; echo "${SID_PACKAGES[*]}")
    as_root debootstrap --variant=minbase --include="$list" sid "$fresh" "$mirror" > "$log" 2>&1 \
        || die "$failed: debootstrap failed: $(tail -n 1 "$log") (the whole log: $log)"
    local name
    for name in "${SID_MERGED[@]}"; do
        [[ $(readlink "$fresh/$name") == "usr/$name" ]] \
            || die "$failed: /$name is not a link to usr/$name (the sandbox expects a merged-/usr root)"
    done
    # The mirror may serve a fixed snapshot of sid, whose release file has
    # passed its date: apt inside (for AArch64's packages) must still use it.
    echo 'Acquire::Check-Valid-Until "false";' | as_root tee "$fresh/etc/apt/apt.conf.d/99tarnivole-snapshot" >/dev/null
    # The packages debootstrap downloaded are installed now: a quarter of the root.
    as_root find "$fresh/var/cache/apt/archives" -name '*.deb' -delete
    echo "$wanted" | as_root tee "$fresh/.tarnivole-packages" >/dev/null
    if [[ -e $SID_ROOT ]]; then as_root rm -rf "$SID_ROOT"; fi
    as_root mv "$fresh" "$SID_ROOT"
    log "sid root ready: $(du -sh "$SID_ROOT" 2>/dev/null | cut -f1)"
}

# The sid root is merged-/usr, as debootstrap makes every Debian release
# since 12: these top-level folders are links into /usr. The sandbox takes
# the layout from here, not from the root on disk, so that a launcher
# written before the root is made (the test command's plan writes them)
# works once it is; making the root checks it.
SID_MERGED=(bin sbin lib lib64)

# The sandbox's arguments, but for its working folder: a fresh root holding
# the sid root's system folders read-only (/usr, its merged-/usr links,
# /etc, /var), the checkout, /tmp and the user's home (pip's cache) at their
# own paths, /proc and /dev for the sanitizers and valgrind, and the host's
# name servers and certificates (which may hold a proxy's authority) for apt
# and pip, whose own bundle would not hold it. Their mount points are made
# in the fresh root, so nothing inside writes to the sid root.
sid_sandbox_args() {
    local name
    printf '%s\0' --tmpfs /
    for name in "${SID_MERGED[@]}"; do printf '%s\0' --symlink "usr/$name" "/$name"; done
    for name in usr etc var; do printf '%s\0' --ro-bind "$SID_ROOT/$name" "/$name"; done
    if [[ -d ${HOME:-} && $HOME != / ]]; then printf '%s\0' --bind "$HOME" "$HOME"; fi
    printf '%s\0' --bind "$ROOT" "$ROOT" --bind /tmp /tmp --proc /proc --dev /dev \
        --ro-bind /etc/resolv.conf /etc/resolv.conf --ro-bind /etc/ssl/certs /etc/ssl/certs \
        --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin --setenv TARNIVOLE_IN_SID 1 \
        --setenv PIP_CERT /etc/ssl/certs/ca-certificates.crt
    # A worktree's repository is its main checkout's: bound as well, so that
    # git (and meson dist, which asks it for the files) works inside.
    local common
    if [[ -f $ROOT/.git ]] && common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) \
        && [[ $common != "$ROOT"/* ]]; then
        printf '%s\0' --bind "$common" "$common"
    fi
}

# Runs a command in the sid root. The working folder is kept where it
# exists inside.
in_sid() {
    local args=() here=$PWD
    ensure_sid_root
    mapfile -d '' args < <(sid_sandbox_args)
    [[ $here == "$ROOT"* || $here == /tmp* ]] || here=$ROOT
    bwrap "${args[@]}" --chdir "$here" -- "$@"
}

# Writes a launcher that runs `target` (a path inside the root) with its
# arguments in the sid root, and prints the launcher's path. The host's
# LD_PRELOAD would apply to the sandbox itself, so a preload meant for the
# target comes in as TARNIVOLE_PRELOAD.
sid_launcher() {
    local target=$1 launcher args=()
    launcher="$BUILDDIR/sid-bin/$(echo "${target#$ROOT/}" | tr / _)"
    mkdir -p "$BUILDDIR/sid-bin"
    mapfile -d '' args < <(sid_sandbox_args)
    cat > "$launcher" <<EOF
#!/bin/sh
# Runs $(basename "$target") in the Debian sid root (made by scripts/sid.sh).
here=\$PWD
case \$here in "$ROOT"*|/tmp*) ;; *) here="$ROOT" ;; esac
exec bwrap $(printf '%q ' "${args[@]}")--chdir "\$here" \\
    \${TARNIVOLE_PRELOAD:+--setenv LD_PRELOAD "\$TARNIVOLE_PRELOAD"} \\
    -- "$target" "\$@"
EOF
    chmod +x "$launcher"
    echo "$launcher"
}
