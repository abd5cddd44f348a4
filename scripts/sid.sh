# Hand-written: container tools take sid from image registries, which cannot be reached here; mmdebstrap and bubblewrap do the work.
# CPython 3.14 and 3.15 and PyPy 3.11 from Debian sid; sourced by setup.sh, not run.
#
# Debian's current release has no CPython 3.14 or 3.15 and no PyPy 3.11, and
# sid's binary packages need sid's C library, so those interpreters (the
# versions python-versions.txt takes from sid) run in a sid root made by mmdebstrap
# from the mirror apt already uses. The root is an entry of the cache (see
# `cached` in setup.sh), named by a digest of its package list: a new list
# makes a new root beside the old one, which stays as it was for whoever
# still uses it. mmdebstrap writes the root as a tar stream that is unpacked
# by the user who runs the command, so the root is that user's: as root it
# runs on its own; a user who is not root needs no privilege where user
# namespaces and subordinate ids are at hand (mmdebstrap's unshare mode),
# and otherwise runs mmdebstrap through sudo. Once made, it is only read.
# Commands run in it through bubblewrap, as the user who runs them, with the
# root's system folders read-only and the checkout, the cache, /tmp and the
# temporary folder bound at their own paths, so that every path means the
# same inside and out and everything written there is the user's: a venv
# made inside is used inside, through a launcher (sid_launcher) that the
# host runs.

SID_VERSIONS=()
for v in "${SUPPORTED_VERSIONS[@]}" ${PYPY_VERSIONS[@]+"${PYPY_VERSIONS[@]}"}; do
    if [[ ${X86_64_SOURCE[$v]} == sid ]]; then SID_VERSIONS+=("$v"); fi
done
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
               python3-build python3-wheel git python3-pytest python3-pytest-timeout)
# How mmdebstrap makes it: a minimal root, and apt inside it (which fetches
# AArch64's packages) takes a mirror that serves a fixed snapshot of sid,
# whose release file has passed its date.
SID_OPTIONS=(--variant=minbase '--aptopt=Acquire::Check-Valid-Until "false"')
SID_ARCH=$(dpkg --print-architecture 2>/dev/null || echo amd64)
SID_ROOT="$CACHE/sid-$SID_ARCH-$(printf '%s\n' "${SID_OPTIONS[@]}" "${SID_PACKAGES[@]}" | digest)"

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

# Makes the sid root unless it is there; stops the command, saying why, when
# it cannot.
ensure_sid_root() {
    [[ -d $SID_ROOT ]] || cached "$SID_ROOT" make_sid_root >/dev/null
}

# How this user runs mmdebstrap: as root, on its own; as a user with
# subordinate ids and user namespaces, in unshare mode; else through sudo.
sid_maker() {
    if ((EUID == 0)); then
        echo mmdebstrap --mode=root
    elif grep -q "^$(id -un):" /etc/subuid 2>/dev/null && command -v newuidmap >/dev/null \
        && unshare --user --map-root-user true 2>/dev/null; then
        echo mmdebstrap --mode=unshare
    else
        echo sudo mmdebstrap --mode=root
    fi
}

make_sid_root() {
    local fresh=$1 mirror list name maker
    local log="$SID_ROOT.log" failed="cannot make the Debian sid root for $(sid_interpreters)"
    ensure_packages sid
    mirror=$(debian_mirror "$(. /etc/os-release && echo "$VERSION_CODENAME")")
    [[ -n $mirror ]] || die "$failed: no Debian mirror in apt's sources to make it from"
    read -r -a maker <<< "$(sid_maker)"
    log "making a Debian sid root for $(sid_interpreters) in $SID_ROOT (${maker[*]} from $mirror, about 2 minutes)"
    list=$(IFS=,; echo "${SID_PACKAGES[*]}")
    # Device files are the sandbox's own (/dev), so none is unpacked.
    local made=()
    set +e
    "${maker[@]}" "${SID_OPTIONS[@]}" --include="$list" --format=tar sid - "$mirror" 2> "$log" \
        | tar -x -C "$fresh" --exclude='./dev/*' 2> "$log.tar"
    made=("${PIPESTATUS[@]}")
    set -e
    ((made[0] == 0)) || die "$failed: mmdebstrap failed: $(grep -v '^I: ' "$log" | tail -n 1) (the whole log: $log)"
    ((made[1] == 0)) || die "$failed: unpacking what mmdebstrap wrote failed: $(tail -n 1 "$log.tar")"
    rm -f "$log.tar"
    for name in "${SID_MERGED[@]}"; do
        [[ $(readlink "$fresh/$name") == "usr/$name" ]] \
            || die "$failed: /$name is not a link to usr/$name (the sandbox expects a merged-/usr root)"
    done
    log "sid root ready: $(du -sh "$fresh" 2>/dev/null | cut -f1)"
}

# The sid root is merged-/usr, as every Debian release since 12 is: these
# top-level folders are links into /usr. The sandbox takes the layout from
# here, not from the root on disk, so that a launcher written before the
# root is made (the test command's plan writes them) works once it is;
# making the root checks it.
SID_MERGED=(bin sbin lib lib64)

# The sandbox's arguments, but for its working folder: a fresh root holding
# the sid root's system folders read-only (/usr, its merged-/usr links,
# /etc, /var), the checkout, the cache, /tmp and the temporary folder at
# their own paths, /proc and /dev for the sanitizers and valgrind, and the
# host's name servers and certificates (which may hold a proxy's authority)
# for apt and pip, whose own bundle would not hold it. Their mount points
# are made in the fresh root, so nothing inside writes to the sid root.
sid_sandbox_args() {
    local name tmp=${TMPDIR:-/tmp}
    printf '%s\0' --tmpfs /
    for name in "${SID_MERGED[@]}"; do printf '%s\0' --symlink "usr/$name" "/$name"; done
    for name in usr etc var; do printf '%s\0' --ro-bind "$SID_ROOT/$name" "/$name"; done
    printf '%s\0' --bind "$ROOT" "$ROOT" --bind "$CACHE" "$CACHE" --bind /tmp /tmp
    if [[ -d $tmp && $tmp != "$ROOT"/* && $tmp != /tmp && $tmp != /tmp/* ]]; then printf '%s\0' --bind "$tmp" "$tmp"; fi
    printf '%s\0' --proc /proc --dev /dev \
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
    [[ $here == "$ROOT"* || $here == "$CACHE"* || $here == /tmp* || $here == "${TMPDIR:-/tmp}"* ]] || here=$ROOT
    bwrap "${args[@]}" --chdir "$here" -- "$@"
}

# A launcher that runs `target` (a path inside the root) with its arguments
# in the sid root: prints its path. It is a cache entry named by its text,
# so a launcher is never rewritten while a pass may be running it. (A
# preload meant for the target goes through in_sid, as `env LD_PRELOAD=…`
# inside the sandbox: the host's would apply to the sandbox itself.)
sid_launcher() {
    local target=$1 args=() text
    mapfile -d '' args < <(sid_sandbox_args)
    text=$(cat <<EOS
#!/bin/sh
# Runs $(basename "$target") in the Debian sid root (made by scripts/sid.sh).
here=\$PWD
case \$here in "$ROOT"*|"$CACHE"*|/tmp*) ;; *) here="$ROOT" ;; esac
exec bwrap $(printf '%q ' "${args[@]}")--chdir "\$here" -- "$target" "\$@"
EOS
)
    local name entry
    name=$(echo "${target#$ROOT/}" | tr / _)
    entry=$(cached "$CACHE/launchers/$(printf '%s' "$text" | digest)" write_launcher "$name" "$text")
    echo "$entry/$name"
}

write_launcher() {
    printf '%s\n' "$3" > "$1/$2"
    chmod +x "$1/$2"
}
