"""What a shared object exports and needs, read as the release's own check
reads every wheel's (scripts/manylinux.py, with binutils' readelf)."""

from distribution import load_script

_check = load_script("manylinux")
EXPORTS = _check.EXPORTS
ALLOWED_NEEDED = set(_check.NEEDED)


def exported_symbols(path):
    """Sorted names of the dynamic symbols the object defines."""
    return _check.read_elf(path)[2]


def needed_libraries(path):
    """The object's NEEDED entries."""
    return set(_check.read_elf(path)[0])
