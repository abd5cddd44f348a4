# CPython 3.14 and 3.15 from Debian sid; sourced by setup.sh, not run.
#
# Debian's current release has no CPython 3.14 or 3.15, and sid's binary
# packages need sid's C library, so those interpreters run in a sid root
# made by debootstrap from the mirror apt already uses. The root is cached
# outside the checkout, in $TARNIVOLE_CACHE (default ~/.cache/tarnivole),
# and made again when the package list below changes. Commands run in it
# through bubblewrap, with the checkout and /tmp bound at their own paths, so
# that every path under builddir/ means the same inside and out: a venv made
# inside is used inside, through a launcher (sid_launcher) that the host runs.

SID_VERSIONS=(3.14 3.15)
SID_CACHE="${TARNIVOLE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnivole}"
SID_ROOT="$SID_CACHE/sid-$(dpkg --print-architecture 2>/dev/null || echo amd64)"
# What the passes run inside the root need: the interpreters and their
# debug builds, the build tools, the C-level test framework, valgrind, and
# what builds and checks the sdist.
SID_PACKAGES=(python3.14-dev python3.14-venv python3.14-dbg python3.15-dev python3.15-venv python3.15-dbg
              g++ gcc meson ninja-build python3-mesonpy pkg-config zlib1g-dev
              libgtest-dev libgmock-dev googletest binutils valgrind ca-certificates
              python3-build python3-wheel git)

is_sid_version() { [[ " ${SID_VERSIONS[*]} " == *" $1 "* ]]; }
in_sid_root() { [[ -n ${TARNIVOLE_IN_SID:-} ]]; }

# Makes the sid root unless one with the same package list is there.
# debootstrap writes into a fresh folder that replaces the root only once it
# is complete, so an interrupted run leaves no half-made root behind.
ensure_sid_root() {
    local stamp="$SID_ROOT/.tarnivole-packages" wanted mirror fresh
    wanted=$(printf '%s\n' "${SID_PACKAGES[@]}")
    [[ -f $stamp && $(cat "$stamp") == "$wanted" ]] && return 0
    ensure_packages sid
    mirror=$(debian_mirror "$(. /etc/os-release && echo "$VERSION_CODENAME")")
    [[ -n $mirror ]] || die "cannot find the Debian mirror apt uses, to make the sid root from"
    log "making a Debian sid root for CPython ${SID_VERSIONS[*]} in $SID_ROOT (debootstrap from $mirror, about 2 minutes)"
    mkdir -p "$SID_CACHE"
    fresh="$SID_ROOT.new"
    rm -rf "$fresh"
    local list
    list=$(IFS=,; echo "${SID_PACKAGES[*]}")
    debootstrap --variant=minbase --include="$list" sid "$fresh" "$mirror" > "$SID_CACHE/debootstrap.log" 2>&1 \
        || die "debootstrap failed (see $SID_CACHE/debootstrap.log)"
    # The mirror may serve a fixed snapshot of sid, whose release file has
    # passed its date: apt inside (for AArch64's packages) must still use it.
    echo 'Acquire::Check-Valid-Until "false";' > "$fresh/etc/apt/apt.conf.d/99tarnivole-snapshot"
    rm -rf "$SID_ROOT"
    mv "$fresh" "$SID_ROOT"
    echo "$wanted" > "$stamp"
    log "sid root ready: $(du -sh "$SID_ROOT" | cut -f1)"
}

# The sandbox's arguments: the root, the checkout and /tmp at their own
# paths, /proc and /dev for the sanitizers and valgrind, the host's name
# servers and certificates (which may hold a proxy's authority) for apt and
# pip, whose own bundle would not hold it. The working folder is kept where
# it exists inside.
sid_sandbox_args() {
    local here=$PWD
    [[ $here == "$ROOT"* || $here == /tmp* ]] || here=$ROOT
    printf '%s\0' --bind "$SID_ROOT" / --bind "$ROOT" "$ROOT" --bind /tmp /tmp --proc /proc --dev /dev \
        --ro-bind /etc/resolv.conf /etc/resolv.conf --ro-bind /etc/ssl/certs /etc/ssl/certs --chdir "$here" \
        --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin --setenv TARNIVOLE_IN_SID 1 \
        --setenv PIP_CERT /etc/ssl/certs/ca-certificates.crt
}

# Runs a command in the sid root.
in_sid() {
    local args=()
    ensure_sid_root
    mapfile -d '' args < <(sid_sandbox_args)
    bwrap "${args[@]}" -- "$@"
}

# Writes a launcher that runs `target` (a path inside the root) with its
# arguments in the sid root, and prints the launcher's path. The host's
# LD_PRELOAD would apply to the sandbox itself, so a preload meant for the
# target comes in as TARNIVOLE_PRELOAD.
sid_launcher() {
    local target=$1 launcher
    launcher="$BUILDDIR/sid-bin/$(echo "${target#$ROOT/}" | tr / _)"
    mkdir -p "$BUILDDIR/sid-bin"
    cat > "$launcher" <<EOF
#!/bin/sh
# Runs $(basename "$target") in the Debian sid root (made by scripts/sid.sh).
here=\$PWD
case \$here in "$ROOT"*|/tmp*) ;; *) here="$ROOT" ;; esac
exec bwrap --bind "$SID_ROOT" / --bind "$ROOT" "$ROOT" --bind /tmp /tmp --proc /proc --dev /dev \\
    --ro-bind /etc/resolv.conf /etc/resolv.conf --ro-bind /etc/ssl/certs /etc/ssl/certs --chdir "\$here" --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \\
    --setenv TARNIVOLE_IN_SID 1 --setenv PIP_CERT /etc/ssl/certs/ca-certificates.crt \\
    \${TARNIVOLE_PRELOAD:+--setenv LD_PRELOAD "\$TARNIVOLE_PRELOAD"} \\
    -- "$target" "\$@"
EOF
    chmod +x "$launcher"
    echo "$launcher"
}
