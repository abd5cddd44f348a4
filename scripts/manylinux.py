#!/usr/bin/env python3
# Hand-written: auditwheel judges the policy and retags; RPATH, RUNPATH, exported symbols and needed libraries it does not judge.
"""What auditwheel does not judge in the module's wheels: RPATH and RUNPATH, the exported symbols, the needed libraries.

Usage: python scripts/manylinux.py --auditwheel PATH --out DIR [--policy manylinux_2_X] WHEEL

The release's last step for each wheel. First this check of its own, on
every shared object in WHEEL (read with binutils' readelf, which reads any
architecture's ELF files):

  rpath     no RPATH and no RUNPATH
  exports   the dynamic symbols it defines are exactly PyInit_ray and
            __pyx_module_is_main_tarnivole__ray
  needed    it needs no library but libc.so.6
  abi3      in a wheel tagged abi3 (the stable-ABI module's), it is named
            NAME.abi3.so, as the stable ABI's modules are: a module built for
            one version (NAME.cpython-XY-...so) retagged abi3 would install
            on versions it cannot run on

then auditwheel judges the policy (symbol versions, libraries,
architecture; manylinux_2_17, or --policy's: the one architectures.txt names
for an architecture whose oldest policy is another) and writes the copy
tagged with it (manylinux_2_17_<arch>.manylinux2014_<arch>) into DIR, with `repair
--only-plat --patcher none`: the wheel is retagged, never patched or given
a library. auditwheel rewrites the wheel with SOURCE_DATE_EPOCH as every
member's time; the folders it packs take their modes from the umask, which
is set here, so that the copy is the same bytes whoever makes it.

Prints "PASS NAME" with the name of the wheel written, or one
"FAIL WHEEL: RULE: DETAIL" line per broken rule (RULE auditwheel for its
refusal, readelf for a shared object that cannot be read, platform for a
wheel not tagged linux_<arch> as the build tags it) and exits 1.
"""

import argparse
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

EXPORTS = ["PyInit_ray", "__pyx_module_is_main_tarnivole__ray"]
NEEDED = ["libc.so.6"]
SHARED_OBJECT = re.compile(r"\.so(\.[\d.]+)?$")


def read_elf(path):
    """(needed libraries, RPATH and RUNPATH entries, defined dynamic symbols)
    of the ELF file at `path`; a ValueError saying why it cannot be read."""
    proc = subprocess.run(["readelf", "--dynamic", "--dyn-syms", "--wide", path], capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C"))
    errors = [line.removeprefix("readelf: ").removeprefix("Error: ") for line in proc.stderr.splitlines()]
    if proc.returncode or errors or "There is no dynamic section" in proc.stdout:
        raise ValueError(errors[0] if errors else "no dynamic section")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", proc.stdout)
    paths = [f"{kind} {value}" for kind, value in re.findall(r"\((RPATH|RUNPATH)\)\s+Library r\w+: \[(.*)\]", proc.stdout)]
    # Num: Value Size Type Bind Vis Ndx Name[@version], where Vis may carry
    # a note in brackets (ppc64le's "[<localentry>: 8]", which a function
    # that sets up its TOC has).
    exports = sorted(fields[7].split("@")[0] for fields in (re.sub(r"\[[^]]*\]", "", line).split()
                                                            for line in proc.stdout.splitlines())
                     if len(fields) >= 8 and fields[0][:-1].isdigit() and fields[4] in ("GLOBAL", "WEAK")
                     and fields[6] != "UND")
    return needed, paths, exports


def wheel_tags(wheel):
    """The interpreter, ABI and platform tags of `wheel`, from its name."""
    return os.path.basename(wheel)[:-len(".whl")].split("-")[-3:]


def own_check(wheel):
    """[(rule, detail)] for every rule a shared object in `wheel` breaks."""
    problems = []
    abi = wheel_tags(wheel)[1]
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as tmp:
        for member in sorted(n for n in archive.namelist() if SHARED_OBJECT.search(n)):
            if abi == "abi3" and not member.endswith(".abi3.so"):
                problems.append(("abi3", f"{member}: not a stable-ABI module (NAME.abi3.so) in a wheel tagged abi3"))
            path = archive.extract(member, tmp)
            try:
                needed, paths, exports = read_elf(path)
            except ValueError as e:
                problems.append(("readelf", f"{member}: {e}"))
                continue
            if paths:
                problems.append(("rpath", f"{member}: {', '.join(paths)}"))
            missing, extra = sorted(set(EXPORTS) - set(exports)), sorted(set(exports) - set(EXPORTS))
            if missing or extra:
                problems.append(("exports", f"{member}: " + "; ".join(
                    ([f"does not export {', '.join(missing)}"] if missing else []) +
                    ([f"also exports {', '.join(extra)}"] if extra else []))))
            if set(needed) - set(NEEDED):
                problems.append(("needed", f"{member}: needs {', '.join(sorted(set(needed) - set(NEEDED)))}"))
    return problems


def platform_tags(wheel):
    return wheel_tags(wheel)[2].split(".")


def auditwheel_repair(wheel, arch, auditwheel, out, policy="manylinux_2_17"):
    """Has auditwheel judge `wheel`, built for `arch`, and write its copy of
    `policy` into `out`: the copy's path, or a ValueError in auditwheel's
    words."""
    # auditwheel offers --plat only for this machine's architecture; for
    # another, "auto" takes the oldest policy the wheel meets, which for
    # AArch64 is manylinux_2_17 itself (architectures.txt names each
    # architecture's), and another one is refused below.
    plat = f"{policy}_{arch}" if arch == platform.machine() else "auto"
    with tempfile.TemporaryDirectory() as tmp:
        previous = os.umask(0o022)
        try:
            proc = subprocess.run([auditwheel, "repair", "--plat", plat, "--only-plat", "--patcher", "none",
                                   "--wheel-dir", tmp, wheel], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
        finally:
            os.umask(previous)
        if proc.returncode:
            # Its refusal is the last message that is not a listing under another.
            said = [line for line in proc.stdout.splitlines() if line.strip() and not line[0].isspace()]
            raise ValueError(re.sub(r"^(auditwheel[\w ]*: error: |[A-Z]+:auditwheel[\w.]*:)", "",
                                    said[-1] if said else f"exited {proc.returncode}"))
        (made,) = os.listdir(tmp)
        tags = platform_tags(made)
        if f"{policy}_{arch}" not in tags:
            raise ValueError(f"the wheel meets {'.'.join(tags)} at best, not {policy}_{arch}")
        os.makedirs(out, exist_ok=True)
        return shutil.move(os.path.join(tmp, made), os.path.join(out, made))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="manylinux.py", description=__doc__.split("\n")[0])
    parser.add_argument("wheel", metavar="WHEEL")
    parser.add_argument("--auditwheel", required=True, metavar="PATH", help="the auditwheel command")
    parser.add_argument("--out", required=True, metavar="DIR", help="folder for the retagged wheel")
    parser.add_argument("--policy", default="manylinux_2_17", metavar="manylinux_2_X",
                        help="the policy the wheel must meet (default manylinux_2_17)")
    args = parser.parse_args(argv)
    problems = own_check(args.wheel)
    tags = platform_tags(args.wheel)
    if len(tags) != 1 or not tags[0].startswith("linux_"):
        problems.append(("platform", f"tagged {'.'.join(tags)}, not linux_<architecture> as built"))
    if not problems:
        try:
            made = auditwheel_repair(args.wheel, tags[0].removeprefix("linux_"), args.auditwheel, args.out,
                                     args.policy)
            print(f"PASS {os.path.basename(made)}")
            return 0
        except ValueError as e:
            problems = [("auditwheel", str(e))]
    print("\n".join(f"FAIL {args.wheel}: {rule}: {detail}" for rule, detail in problems))
    return 1


if __name__ == "__main__":
    sys.exit(main())
