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

#endif  // TARNIVOLE_RUNTIME_CONSTANTS_H
