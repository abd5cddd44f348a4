// Process-wide state of tarnivole.ray: the module state record with its
// code-object cache, and the file-scope statics. The module is built as one
// compilation unit, so this header is included exactly once, first, and holds
// the definitions themselves. Everything here is zero-initialised static
// storage and lives until the shared object is unloaded.
#ifndef TARNIVOLE_RUNTIME_STATE_H
#define TARNIVOLE_RUNTIME_STATE_H

#include "compat.h"

#include <cstdint>

#include "phase_clock.h"

// One cached traceback code object, keyed by source line.
typedef PyCodeObject __Pyx_CachedCodeObjectType;

struct __Pyx_CodeObjectCacheEntry {
    __Pyx_CachedCodeObjectType *code_object;  // owned reference
    int code_line;
};

// Sorted, growable array of entries; `entries` is null until first insert.
struct __Pyx_CodeObjectCache {
    int count;
    int max_count;
    __Pyx_CodeObjectCacheEntry *entries;
};

// Indices into the constant string table, in table order (strings.def).
// Code names the entries through these, never by number.
enum class __Pyx_StringId : int {
#define TARNIVOLE_STRING(id, text) id,
#include "strings.def"
#undef TARNIVOLE_STRING
    count_
};
inline constexpr int __pyx_string_tab_size = static_cast<int>(__Pyx_StringId::count_);
static_assert(__pyx_string_tab_size == 10);

struct __pyx_mstatetype {
    PyObject *__pyx_d;               // module globals (owned)
    PyObject *__pyx_b;               // builtins module (owned)
    PyObject *__pyx_cython_runtime;  // shared runtime module (owned)
    PyObject *__pyx_empty_tuple;
    PyObject *__pyx_empty_bytes;
    PyObject *__pyx_empty_unicode;
    PyObject *__pyx_string_tab[__pyx_string_tab_size];
    __Pyx_CodeObjectCache __pyx_code_cache;
};

static __pyx_mstatetype __pyx_mstate_global_static;
static __pyx_mstatetype *const __pyx_mstate_global = &__pyx_mstate_global_static;

// For the routines of each start-up phase, which run once per exec: kept out
// of line so that they cost no code in their caller and profiles show each
// phase on its own.
#define __PYX_PHASE __attribute__((noinline))

// Borrowed reference to a string-table entry.
static inline PyObject *__Pyx_String(const __pyx_mstatetype *__pyx_mstate, __Pyx_StringId id)
{
    return __pyx_mstate->__pyx_string_tab[static_cast<int>(id)];
}

// The module object, owning one reference from exec's start until a failed
// exec clears it.
static PyObject *__pyx_m = nullptr;

// Set nonzero by an embedding host, before exec, to run the module as
// "__main__". Exported; never written by this module. Being defined here with
// external linkage, it also keeps the state to one compilation unit: a
// second unit of the shared object that included this header (a runtime
// source added to the build on its own) would silently get a copy of every
// static above, and instead fails to link ("multiple definition").
extern "C" {
__attribute__((visibility("default"))) int __pyx_module_is_main_tarnivole__ray = 0;
}
static_assert(sizeof(__pyx_module_is_main_tarnivole__ray) == 4);

#endif  // TARNIVOLE_RUNTIME_STATE_H
