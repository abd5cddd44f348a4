// The star import, `from tarnivole_train import *`: copying a module's
// public names into this module (star_import.cpp, its rules), and the fast
// paths that give the same result at less cost (star_fast.cpp).
#ifndef TARNIVOLE_RUNTIME_STAR_IMPORT_H
#define TARNIVOLE_RUNTIME_STAR_IMPORT_H

#include "dict_guard.h"
#include "state.h"

#include <array>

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
    return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
}

// True for an exact, ready str whose first character is not "_". No type in
// the module type's MRO has an attribute of such a name: all of theirs are
// dunder names, and those types are immutable.
static inline __attribute__((always_inline)) int __Pyx_is_plain_name(PyObject *name)
{
    return PyUnicode_CheckExact(name) && __Pyx_PyUnicode_IsReady(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) != '_';
}

// The fast paths (star_fast.cpp). ---------------------------------------------

// Whether looking a str up in the source module's dict can run no code of
// the package's: see __Pyx_GetSourceAttr.
enum class __Pyx_SourceKeys : int { unchecked, all_str, other };

struct __Pyx_SourceKeysCheck {
    __Pyx_SourceKeys state;
    __Pyx_DictGuard guard;  // started when the keys are checked
};

// getattr(v, name), reading the source module's dict directly where that is
// what the attribute protocol would do. New reference, or null with an
// exception set.
static PyObject *__Pyx_GetSourceAttr(PyObject *v, PyObject *name, __Pyx_SourceKeysCheck *keys);

// Ends the guard of a check, if one was started.
static void __Pyx_source_keys_done(__Pyx_SourceKeysCheck *check);

// setattr(module, name, value), storing into the module's dict directly where
// that is what the attribute protocol would do. 0, or -1 with an exception.
static int __Pyx_SetModuleAttr(PyObject *module, PyObject *name, PyObject *value);

// Both passes at once, straight from the source module's dict into this
// module's, where nothing can fail or run code: 1 when it took the names, 0
// when it does not apply (nothing changed), -1 with an exception set.
static int __Pyx_import_direct(PyObject *v, PyObject *all, int skip_underscores);

#endif  // TARNIVOLE_RUNTIME_STAR_IMPORT_H
