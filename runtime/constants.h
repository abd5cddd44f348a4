// Start-up constants and checks: the compressed constant-string table and the
// check of the running interpreter's version against the build's.
#ifndef TARNIVOLE_RUNTIME_CONSTANTS_H
#define TARNIVOLE_RUNTIME_CONSTANTS_H

#include "state.h"

// Inflates `length` bytes at `s` through the interpreter's "zlib" module.
// `algo` must be 1 (zlib). New reference, or null with an exception set.
static PyObject *__Pyx_DecompressString(const char *s, Py_ssize_t length, int algo);

// Fills the state's string table: decode, intern (all but entry 0), hash.
static int __Pyx_InitConstants(__pyx_mstatetype *__pyx_mstate);

// Packs a dotted version string ("3.10.13 (main, ...)") as major << 24 |
// minor << 16 | micro << 8 | fourth component. Never fails.
static std::uint64_t __Pyx_parse_version(const char *rt_version);

static void __Pyx_init_runtime_version(void);
static std::uint64_t __Pyx_get_runtime_version(void);
static int __Pyx_check_binary_version(std::uint64_t ct_version, std::uint64_t rt_version,
                                      int allow_newer);

// Whether the running interpreter is major.minor `version` (0xMMmm0000) or
// later. A version-specific build runs only on the version it is built for;
// the stable-ABI build runs on every CPython from 3.10 on and asks the
// running one (its version string, parsed once per process).
static inline bool __Pyx_running_at_least(std::uint64_t version)
{
#if __PYX_STABLE_ABI
    __Pyx_init_runtime_version();
    return (__Pyx_get_runtime_version() & 0xFFFF0000ULL) >= version;
#else
    return (static_cast<std::uint64_t>(__PYX_API_VERSION) & 0xFFFF0000ULL) >= version;
#endif
}

#endif  // TARNIVOLE_RUNTIME_CONSTANTS_H
