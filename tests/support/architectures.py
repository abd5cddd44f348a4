"""architectures.txt, the architectures the module is built for and tested
on under emulation besides x86-64, as the test command's plan and the tests
read it (scripts/emulated-env.sh reads it for the scripts)."""

import os
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@dataclass(frozen=True)
class Architecture:
    arch: str       # the wheel's platform tag's and platform.machine()'s name
    debian: str     # Debian's name
    triplet: str    # the GNU triplet
    qemu: str       # qemu-user's name
    cpu: str        # the CPU qemu-user emulates ("" for its default)
    cross: str      # the cross compiler's Debian package
    meson: str      # Meson's cpu_family/cpu/endian
    manylinux: str  # the policy its wheels meet (manylinux_2_17)
    suites: tuple   # ((version, Debian suite), ...), oldest first
    tests: tuple    # what runs under emulation: "c", and suites of tests/

    @property
    def versions(self):
        return [version for version, _ in self.suites]


def architectures():
    """The table's rows, in its order."""
    rows = []
    with open(os.path.join(ROOT, "architectures.txt")) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            arch, debian, triplet, qemu, cpu, cross, meson, manylinux, versions, tests = fields[:10]
            rows.append(Architecture(arch, debian, triplet, qemu, cpu.removeprefix("-"), cross, meson,
                                     f"manylinux_{manylinux}",
                                     tuple(tuple(v.split(":", 1)) for v in versions.split(",")),
                                     tuple(tests.split(","))))
    return rows


ARCHITECTURES = {a.arch: a for a in architectures()}
