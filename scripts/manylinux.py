#!/usr/bin/env python3
"""Checks Linux wheels against the manylinux_2_17 (manylinux2014) policy and
retags the ones that pass.

Usage:
  python scripts/manylinux.py check WHEEL...
  python scripts/manylinux.py retag WHEEL --out DIR [--python PYTHON]
  python scripts/manylinux.py audit WHEEL... [--auditwheel PATH]

`check` reads every shared object in each wheel (names *.so and *.so.*) and
applies four rules, for the architecture named by the wheel's platform tag:

  needed-libraries  every NEEDED library is on the policy's list
  symbol-versions   no versioned symbol requirement newer than the policy's
                    (GLIBC_2.17, GLIBCXX_3.4.19, CXXABI_1.3.7, GCC_4.8.0);
                    any other version namespace is refused
  architecture      the ELF file is 64-bit, little-endian, for the wheel's
                    machine (x86_64 or aarch64)
  no-rpath          no RPATH and no RUNPATH

It prints "PASS WHEEL", or one "FAIL WHEEL: RULE: DETAIL" line per broken
rule, and exits 0 when every wheel passes, 1 otherwise.

`retag` checks one wheel and, when it passes, writes into DIR a copy whose
platform tag is manylinux_2_17_<arch>.manylinux2014_<arch>: the WHEEL file's
Tag lines and the file name change, RECORD is written anew, everything else
is kept as it was. It unpacks and packs with the `wheel` package of PYTHON
(default /usr/bin/python3, Debian's python3-wheel). Zip timestamps come from
SOURCE_DATE_EPOCH when it is set, so the copy is reproducible; otherwise the
members keep their own timestamps. A wheel that fails the check is not
written: the broken rules are printed and the exit status is 1.

`audit` asks auditwheel (from the package index) which platform tag each
wheel is consistent with, and passes a wheel when that tag admits
manylinux_2_17 for its architecture. auditwheel is the authority on the tag;
this checker stays for what auditwheel does not judge (an RPATH or RUNPATH)
and for a retagged copy that is byte-for-byte reproducible.

Only the standard library is used, and the ELF files are parsed here rather
than with binutils, so the result is the same on every machine.
"""

import argparse
import calendar
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

DEFAULT_PYTHON = "/usr/bin/python3"

ALLOWED_LIBRARIES = frozenset({
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libc.so.6",
    "libnsl.so.1", "libutil.so.1", "libpthread.so.0", "libresolv.so.2", "libX11.so.6",
    "libXext.so.6", "libXrender.so.1", "libICE.so.6", "libSM.so.6", "libGL.so.1",
    "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0",
})

# Newest version allowed in each namespace of versioned symbols.
MAX_VERSIONS = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}

EM_X86_64 = 62
EM_AARCH64 = 183
# Per architecture: ELF machine and the dynamic loader's name.
ARCHITECTURES = {
    "x86_64": (EM_X86_64, "ld-linux-x86-64.so.2"),
    "aarch64": (EM_AARCH64, "ld-linux-aarch64.so.1"),
}
MACHINE_NAMES = {3: "i386", 8: "mips", 20: "ppc", 21: "ppc64", 22: "s390", 40: "arm",
                 EM_X86_64: "x86_64", EM_AARCH64: "aarch64", 243: "riscv"}

RULES = ("needed-libraries", "symbol-versions", "architecture", "no-rpath")

WHEEL_NAME = re.compile(r"^(?P<namever>[^-]+-[^-]+)(?:-(?P<build>\d[^-]*))?"
                        r"-(?P<python>[^-]+)-(?P<abi>[^-]+)-(?P<platform>[^-]+)\.whl$")
# Platform tags whose architecture this tool knows: linux_<arch>, manylinux_X_Y_<arch>,
# manylinux1/2010/2014_<arch>.
PLATFORM_TAG = re.compile(r"^(?:linux|manylinux_\d+_\d+|manylinux(?:1|2010|2014))_(?P<arch>.+)$")
SHARED_OBJECT = re.compile(r"\.so(?:\.[^/]*)?$")
VERSION_NAME = re.compile(r"^(?P<namespace>[A-Z]+)_(?P<version>\d+(?:\.\d+)*)$")


class WheelError(Exception):
    """The wheel cannot be judged: bad name, unknown platform, broken archive or ELF file."""


class PolicyError(Exception):
    """The wheel breaks the policy; `problems` lists (rule, detail)."""

    def __init__(self, wheel, problems):
        super().__init__("; ".join(f"{rule}: {detail}" for rule, detail in problems))
        self.wheel = wheel
        self.problems = problems


# --- ELF --------------------------------------------------------------------

SHT_DYNAMIC = 6
SHT_GNU_VERNEED = 0x6FFFFFFE
DT_NULL, DT_NEEDED, DT_RPATH, DT_RUNPATH = 0, 1, 15, 29


class ElfInfo:
    """What the policy looks at in one ELF file."""

    def __init__(self, machine, is_64, little_endian, needed, rpath, runpath, version_needs):
        self.machine = machine
        self.is_64 = is_64
        self.little_endian = little_endian
        self.needed = needed                # NEEDED names, in order
        self.rpath = rpath                  # DT_RPATH strings
        self.runpath = runpath              # DT_RUNPATH strings
        self.version_needs = version_needs  # (library, version name) from .gnu.version_r


def _unpack(fmt, data, offset):
    try:
        return struct.unpack_from(fmt, data, offset)
    except struct.error:
        raise WheelError(f"truncated ELF file (reading {struct.calcsize(fmt)} bytes at {offset})") from None


def _string(data, offset):
    end = data.find(b"\0", offset)
    if offset >= len(data) or end < 0:
        raise WheelError(f"string offset {offset} outside its string table")
    return data[offset:end].decode("utf-8", "replace")


def read_elf(data):
    """Parses an ELF file held in `data` (bytes); returns an ElfInfo."""
    if data[:4] != b"\x7fELF":
        raise WheelError("not an ELF file")
    if len(data) < 6 or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise WheelError("unknown ELF class or data encoding")
    is_64 = data[4] == 2
    little = data[5] == 1
    e = "<" if little else ">"
    word = "Q" if is_64 else "I"

    # The header after e_ident, then the section headers.
    (_type, machine, _version, _entry, _phoff, shoff, _flags, _ehsize, _phentsize, _phnum,
     shentsize, shnum, _shstrndx) = _unpack(f"{e}HHI{word}{word}{word}IHHHHHH", data, 16)
    shdr = f"{e}II{word}{word}{word}{word}II{word}{word}"
    if shoff and shnum == 0:
        # More sections than fit e_shnum: the count is in section 0's sh_size.
        shnum = _unpack(shdr, data, shoff)[5]
    if shoff and shentsize < struct.calcsize(shdr):
        raise WheelError(f"section header entries of {shentsize} bytes")
    sections = []
    for i in range(shnum if shoff else 0):
        _name, sh_type, _fl, _addr, offset, size, link, info, _align, _entsize = \
            _unpack(shdr, data, shoff + i * shentsize)
        sections.append((sh_type, offset, size, link, info))

    def contents(index):
        if not 0 <= index < len(sections):
            raise WheelError(f"section index {index} out of range")
        _t, offset, size, _l, _i = sections[index]
        if offset + size > len(data):
            raise WheelError(f"section {index} extends past the end of the file")
        return data[offset:offset + size]

    needed, rpath, runpath = [], [], []
    dyn = f"{e}{'q' if is_64 else 'i'}{word}"
    for index, (sh_type, _o, _s, link, _i) in enumerate(sections):
        if sh_type != SHT_DYNAMIC:
            continue
        table, strings = contents(index), contents(link)
        for offset in range(0, len(table) - struct.calcsize(dyn) + 1, struct.calcsize(dyn)):
            tag, value = _unpack(dyn, table, offset)
            if tag == DT_NULL:
                break
            if tag == DT_NEEDED:
                needed.append(_string(strings, value))
            elif tag == DT_RPATH:
                rpath.append(_string(strings, value))
            elif tag == DT_RUNPATH:
                runpath.append(_string(strings, value))

    version_needs = []
    for index, (sh_type, _o, _s, link, count) in enumerate(sections):
        if sh_type != SHT_GNU_VERNEED:
            continue
        table, strings = contents(index), contents(link)
        # Elf_Verneed and Elf_Vernaux are the same size in both classes.
        offset = 0
        for _ in range(count):
            _vn_version, vn_cnt, vn_file, vn_aux, vn_next = _unpack(f"{e}HHIII", table, offset)
            library = _string(strings, vn_file)
            aux = offset + vn_aux
            for _ in range(vn_cnt):
                _hash, _flags, _other, vna_name, vna_next = _unpack(f"{e}IHHII", table, aux)
                version_needs.append((library, _string(strings, vna_name)))
                if not vna_next:
                    break
                aux += vna_next
            if not vn_next:
                break
            offset += vn_next

    return ElfInfo(machine, is_64, little, needed, rpath, runpath, version_needs)


# --- Policy -----------------------------------------------------------------

def parse_version(name):
    """'GLIBC_2.17' -> ('GLIBC', (2, 17)); None for names outside that form."""
    match = VERSION_NAME.match(name)
    if not match:
        return None
    return match["namespace"], tuple(int(part) for part in match["version"].split("."))


def _padded(version, length):
    return version + (0,) * (length - len(version))


def version_allowed(name):
    """Whether a required symbol version is within the policy."""
    parsed = parse_version(name)
    if parsed is None or parsed[0] not in MAX_VERSIONS:
        return False
    limit = MAX_VERSIONS[parsed[0]]
    length = max(len(parsed[1]), len(limit))
    return _padded(parsed[1], length) <= _padded(limit, length)


def check_elf(info, arch):
    """(rule, detail) pairs for one parsed ELF file of a wheel for `arch`, without its name."""
    machine, loader = ARCHITECTURES[arch]
    problems = []
    refused = [lib for lib in info.needed if lib not in ALLOWED_LIBRARIES and lib != loader]
    if refused:
        problems.append(("needed-libraries", "needs " + ", ".join(refused)))
    too_new = [f"{version} ({library})" for library, version in info.version_needs
               if not version_allowed(version)]
    if too_new:
        problems.append(("symbol-versions", "requires " + ", ".join(too_new)))
    wrong = []
    if info.machine != machine:
        name = MACHINE_NAMES.get(info.machine, "unknown")
        wrong.append(f"machine {info.machine} ({name}), not {machine} ({arch})")
    if not info.is_64:
        wrong.append("32-bit")
    if not info.little_endian:
        wrong.append("big-endian")
    if wrong:
        problems.append(("architecture", ", ".join(wrong)))
    paths = [f"RPATH {p}" for p in info.rpath] + [f"RUNPATH {p}" for p in info.runpath]
    if paths:
        problems.append(("no-rpath", ", ".join(paths)))
    return problems


# --- Wheels -----------------------------------------------------------------

def parse_wheel_name(path):
    """The parts of a wheel's file name: namever, build, python, abi, platform."""
    match = WHEEL_NAME.match(os.path.basename(path))
    if not match:
        raise WheelError(f"not a wheel file name: {os.path.basename(path)}")
    return match.groupdict()


def wheel_architecture(path):
    """The architecture named by the wheel's platform tag(s): 'x86_64' or 'aarch64'."""
    platforms = parse_wheel_name(path)["platform"].split(".")
    arches = set()
    for platform in platforms:
        match = PLATFORM_TAG.match(platform)
        if not match:
            raise WheelError(f"platform tag {platform} is not a Linux one")
        arches.add(match["arch"])
    if len(arches) != 1:
        raise WheelError(f"platform tags for several architectures: {'.'.join(platforms)}")
    (arch,) = arches
    if arch not in ARCHITECTURES:
        raise WheelError(f"architecture {arch} is not one of {', '.join(ARCHITECTURES)}")
    return arch


def shared_objects(names):
    """Archive members that are shared objects (*.so, *.so.*)."""
    return [n for n in names if not n.endswith("/") and SHARED_OBJECT.search(n)]


def check_wheel(path):
    """Every (rule, detail) the wheel breaks; an empty list when it passes.

    Raises WheelError for a wheel that cannot be judged."""
    arch = wheel_architecture(path)
    problems = []
    try:
        with zipfile.ZipFile(path) as archive:
            for member in sorted(shared_objects(archive.namelist())):
                try:
                    info = read_elf(archive.read(member))
                except WheelError as e:
                    raise WheelError(f"{member}: {e}") from None
                problems += [(rule, f"{member}: {detail}") for rule, detail in check_elf(info, arch)]
    except (zipfile.BadZipFile, OSError) as e:
        raise WheelError(str(e)) from None
    return problems


def manylinux_platforms(arch):
    return [f"manylinux_2_17_{arch}", f"manylinux2014_{arch}"]


def retag_wheel_metadata(text, arch):
    """The WHEEL file `text` with its Tag lines replaced by manylinux ones.

    Each python-abi pair keeps its place and gets one Tag line per manylinux
    platform; other lines and the line ending are kept."""
    lines = text.splitlines(keepends=True)
    ending = "\r\n" if lines and lines[0].endswith("\r\n") else "\n"
    out, seen = [], set()
    for line in lines:
        if not line.startswith("Tag:"):
            out.append(line)
            continue
        parts = line[len("Tag:"):].strip().split("-")
        if len(parts) != 3:
            raise WheelError(f"malformed Tag line: {line.strip()}")
        for platform in manylinux_platforms(arch):
            tag = f"{parts[0]}-{parts[1]}-{platform}"
            if tag not in seen:
                seen.add(tag)
                out.append(f"Tag: {tag}{ending}")
    if not seen:
        raise WheelError("WHEEL has no Tag lines")
    return "".join(out)


def _run_wheel(python, *args, cwd):
    proc = subprocess.run([python, "-I", "-m", "wheel", *args], cwd=cwd,
                          capture_output=True, text=True)
    if proc.returncode:
        raise WheelError(f"`wheel {args[0]}` failed: {(proc.stderr or proc.stdout).strip()}")


def wheel_available(python=DEFAULT_PYTHON):
    """Whether `python -m wheel` unpack/pack can run."""
    try:
        return subprocess.run([python, "-I", "-c", "import wheel.cli.pack, wheel.cli.unpack"],
                              capture_output=True).returncode == 0
    except OSError:
        return False


def _restore_attributes(archive, root):
    """Gives each extracted member the mode and time it had in the archive.

    Extraction leaves modes to the umask and stamps the current time; `pack`
    writes both back, so without this the executable bits would be lost and
    the copy would depend on when and by whom it was made."""
    for info in archive.infolist():
        if info.is_dir():
            continue
        target = os.path.normpath(os.path.join(root, *info.filename.split("/")))
        if os.path.commonpath([root, target]) != root or not os.path.isfile(target):
            raise WheelError(f"member {info.filename} was not unpacked where expected")
        mode = (info.external_attr >> 16) & 0o7777
        if mode:
            os.chmod(target, mode)
        # Wheels store UTC times; zip has no time zone.
        stamp = calendar.timegm(info.date_time + (0, 0, 0))
        os.utime(target, (stamp, stamp))


def retag(path, out_dir, python=DEFAULT_PYTHON):
    """Writes the manylinux-tagged copy of the wheel at `path` into `out_dir`.

    Returns the new file's path. Raises PolicyError (writing nothing) when the
    wheel breaks the policy, WheelError when it cannot be read or repacked."""
    problems = check_wheel(path)
    if problems:
        raise PolicyError(path, problems)
    arch = wheel_architecture(path)
    with tempfile.TemporaryDirectory(prefix="manylinux-") as scratch:
        unpacked, packed = os.path.join(scratch, "unpacked"), os.path.join(scratch, "packed")
        os.mkdir(packed)
        _run_wheel(python, "unpack", "--dest", unpacked, os.path.abspath(path), cwd=scratch)
        (root,) = [os.path.join(unpacked, d) for d in os.listdir(unpacked)]
        with zipfile.ZipFile(path) as archive:
            _restore_attributes(archive, root)
        (dist_info,) = [d for d in os.listdir(root) if d.endswith(".dist-info")]
        metadata = os.path.join(root, dist_info, "WHEEL")
        with open(metadata, newline="", encoding="utf-8") as f:
            text = f.read()
        stat = os.stat(metadata)
        with open(metadata, "w", newline="", encoding="utf-8") as f:
            f.write(retag_wheel_metadata(text, arch))
        os.utime(metadata, (stat.st_atime, stat.st_mtime))
        _run_wheel(python, "pack", "--dest-dir", packed, root, cwd=scratch)
        (made,) = os.listdir(packed)
        # `pack` names the file after the Tag lines with each tag set sorted,
        # which puts manylinux2014 first; the name lists the newer form first.
        parts = parse_wheel_name(made)
        build = f"-{parts['build']}" if parts["build"] else ""
        name = (f"{parts['namever']}{build}-{parts['python']}-{parts['abi']}-"
                f"{'.'.join(manylinux_platforms(arch))}.whl")
        os.makedirs(out_dir, exist_ok=True)
        target = os.path.join(out_dir, name)
        shutil.copyfile(os.path.join(packed, made), target)
    return target


# --- Command line -----------------------------------------------------------

# auditwheel, from the package index, is the authority on the manylinux tag:
# `auditwheel show` names the most compatible tag it finds. It does not judge
# RPATH or RUNPATH (its repair rewrites them), so that rule stays ours.
AUDITWHEEL_TAG = re.compile(r'consistent with the following platform tag:\s*"([^"]+)"')
POLICY_TAG = re.compile(r"manylinux_(\d+)_(\d+)_(\w+)")


def auditwheel_verdict(path, auditwheel):
    """The platform tag `auditwheel show` finds for the wheel, or None when
    it finds the wheel invalid."""
    proc = subprocess.run([auditwheel, "show", path], capture_output=True, text=True)
    found = AUDITWHEEL_TAG.search(" ".join((proc.stdout + proc.stderr).split()))
    return found.group(1) if proc.returncode == 0 and found else None


def auditwheel_allows(tag, arch):
    """Whether an auditwheel verdict admits the manylinux_2_17 tag for `arch`."""
    found = POLICY_TAG.fullmatch(tag or "")
    return bool(found) and found.group(3) == arch and (int(found.group(1)), int(found.group(2))) <= MAX_VERSIONS["GLIBC"]


def _failure_lines(wheel, problems):
    return [f"FAIL {wheel}: {rule}: {detail}" for rule, detail in problems]


def command_check(args):
    status = 0
    for wheel in args.wheels:
        try:
            problems = check_wheel(wheel)
        except WheelError as e:
            print(f"ERROR {wheel}: {e}")
            status = 1
            continue
        if problems:
            print("\n".join(_failure_lines(wheel, problems)))
            status = 1
        else:
            print(f"PASS {wheel}")
    return status


def command_retag(args):
    try:
        target = retag(args.wheel, args.out, python=args.python)
    except PolicyError as e:
        print("\n".join(_failure_lines(args.wheel, e.problems)))
        print(f"not retagged: {args.wheel}", file=sys.stderr)
        return 1
    except WheelError as e:
        print(f"ERROR {args.wheel}: {e}")
        return 1
    print(target)
    return 0


def command_audit(args):
    """Prints auditwheel's verdict on each wheel; fails unless every one admits
    the policy's tag."""
    ok = True
    for wheel in args.wheels:
        tag = auditwheel_verdict(wheel, args.auditwheel)
        allowed = auditwheel_allows(tag, wheel_architecture(wheel))
        ok = ok and allowed
        print(f"{'PASS' if allowed else 'FAIL'} {os.path.basename(wheel)}: auditwheel: {tag or 'not a valid binary wheel'}")
    return 0 if ok else 1


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="manylinux.py",
        description="Check Linux wheels against the manylinux_2_17 (manylinux2014) policy, "
                    "and retag those that pass.",
        epilog="Rules: " + ", ".join(RULES) + ". Exit status: 0 when every wheel passes, 1 otherwise.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    check = commands.add_parser(
        "check", help="check each wheel; print PASS, or FAIL with each broken rule",
        description="Check every shared object in each wheel. Prints 'PASS WHEEL' or one "
                    "'FAIL WHEEL: RULE: DETAIL' line per broken rule.")
    check.add_argument("wheels", nargs="+", metavar="WHEEL")
    check.set_defaults(run=command_check)
    re_tag = commands.add_parser(
        "retag", help="check a wheel and write a manylinux_2_17/manylinux2014 copy of it",
        description="Check the wheel; when it passes, write into DIR a copy tagged "
                    "manylinux_2_17_<arch>.manylinux2014_<arch> and print its path. "
                    "Zip timestamps follow SOURCE_DATE_EPOCH when set.")
    re_tag.add_argument("wheel", metavar="WHEEL")
    re_tag.add_argument("--out", required=True, metavar="DIR", help="folder for the new wheel")
    re_tag.add_argument("--python", default=DEFAULT_PYTHON, metavar="PYTHON",
                        help=f"interpreter whose `wheel` package unpacks and packs (default {DEFAULT_PYTHON})")
    re_tag.set_defaults(run=command_retag)
    audit = commands.add_parser(
        "audit", help="ask auditwheel which tag each wheel is consistent with",
        description="Run `auditwheel show` on each wheel; PASS when the tag it finds admits "
                    "manylinux_2_17 for the wheel's architecture.")
    audit.add_argument("wheels", nargs="+", metavar="WHEEL")
    audit.add_argument("--auditwheel", default="auditwheel", metavar="PATH", help="the auditwheel command")
    audit.set_defaults(run=command_audit)
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
