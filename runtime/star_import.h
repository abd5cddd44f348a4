// The star import, `from tarnivole_train import *`: copying a module's
// public names into this module (star_import.cpp, its rules), and the fast
// paths that give the same result at less cost (star_fast.cpp).
#ifndef TARNIVOLE_RUNTIME_STAR_IMPORT_H
#define TARNIVOLE_RUNTIME_STAR_IMPORT_H

#include "state.h"

// Sets every public name of `m` as an attribute of __pyx_m. 0, or -1 with an
// exception set.
static int __pyx_import_star(PyObject *m);

// The names to copy. ---------------------------------------------------------

// Whether the name sequence is an exact list or tuple, whose items can be
// read in place (PySequence_Fast_*) without running any code.
static inline int __Pyx_names_in_place(PyObject *all)
{
    return PyList_CheckExact(all) || PyTuple_CheckExact(all);
}

// Whether a ready str's first code point is "_" (an empty str's is not): the
// names from __dict__ that are not copied.
static inline int __Pyx_ready_str_starts_with_underscore(PyObject *name)
{
    return __Pyx_PyUnicode_Length(name) > 0 && __Pyx_PyUnicode_First(name) == '_';
}

// Whether two NUL-terminated strings are equal. Compared here rather than
// by the C library's strcmp, whose symbol the dynamic loader would look up
// through every library the interpreter loaded before the C library.
static inline int __Pyx_StrEq(const char *s1, const char *s2)
{
    for (; *s1 == *s2; s1++, s2++) {
        if (*s1 == '\0')
            return 1;
    }
    return 0;
}

// The fast paths (star_fast.cpp). ---------------------------------------------

// Each fast path is on unless the build turns it off (the benchmark of what
// each one saves, bench/fast_paths.py, builds the module without it) or the
// interpreter does not allow it (compat.h).
enum class __Pyx_FastPath : unsigned { read_in_place = 1, set_in_dict = 2, direct = 4 };
#ifndef TARNIVOLE_FAST_PATHS
#define TARNIVOLE_FAST_PATHS 7u
#endif
static constexpr bool __Pyx_fast_path_on(__Pyx_FastPath path)
{
    return (TARNIVOLE_FAST_PATHS & __Pyx_fast_paths_available & static_cast<unsigned>(path)) != 0;
}

// A name read by fast path 1 and its value: a new reference to the name,
// the value held by __Pyx_hold (a reference, but for an object the
// interpreter counts as immortal).
struct __Pyx_NameValue {
    PyObject *name;
    PyObject *value;
};

// How the module type sets attributes, as fast paths 2 and 3 need to know.
enum class __Pyx_ModuleSetattr : int { unknown, generic, other };

// What fast path 1 read from the source module's dict: the leading names of
// the name sequence, up to the first that needs the attribute protocol.
struct __Pyx_ReadInPlace {
    __Pyx_NameValue *pairs;  // PyMem array of `count` pairs, in order; null when nothing was read
    Py_ssize_t count;
    Py_ssize_t next;  // index of the first name left to the protocol
    int complete;     // every name of the sequence was read (or skipped by the underscore rule)
    int utf8;         // every name read has its UTF-8 text at hand (star_fast.cpp)
    // What the star import looks up at most once, for its own use only, and
    // releases with the pairs (__Pyx_read_in_place_done); a look-up that may
    // run code is made before path 1 reads anything, which it then reads
    // again from the start.
    int lazy_looked_up;     // 3.15 and later: lazy_type was looked up
    PyObject *lazy_type;    // types.LazyImportType (owned), null when it could not be had
    PyObject *descriptors;  // stable-ABI build: the module type's attribute names, each True when a data
                            // descriptor comes first in its method resolution order (owned); null until needed
    __Pyx_ModuleSetattr module_setattr;  // stable-ABI build: how the module type sets attributes, once asked
};

// 1. Reads the leading names of `all` and their values from the dict of `v`
//    where the attribute protocol would only read that dict; what it does
//    not read is left to the protocol. 0, or -1 with MemoryError set when
//    there is no room for what it would read.
static int __Pyx_read_in_place(PyObject *v, PyObject *all, int skip_underscores, __Pyx_ReadInPlace *read);

// Releases what fast path 1 read.
static void __Pyx_read_in_place_done(__Pyx_ReadInPlace *read);

// 2. setattr(module, name, value), storing into the module's dict directly
//    where that is what the attribute protocol would do; `read` holds what
//    this star import looked up. 0, or -1 with an exception set.
static int __Pyx_SetModuleAttr(PyObject *module, PyObject *name, PyObject *value, __Pyx_ReadInPlace *read);

// 3. Both passes at once: the names fast path 1 read, set on `target`
//    straight from what it read, where that gives the two passes' result. 1
//    when it took the names (each pair then holding its name's interned
//    instance), 0 when it does not apply (nothing changed), -1 with an
//    exception set.
static int __Pyx_import_direct(PyObject *target, __Pyx_ReadInPlace *read);

#endif  // TARNIVOLE_RUNTIME_STAR_IMPORT_H
