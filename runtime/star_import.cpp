// The star import, `from tarnivole_train import *`, by its rules:
//   - the names: the package's __all__, or failing that the keys of its
//     __dict__ that do not start with "_"; neither is an ImportError;
//   - the order: the sequence's, read entry by entry until its end (an
//     IndexError ends it as the end does); where the interpreter's own star
//     import iterates the names instead (compat.h), their iteration order;
//   - the values: each name's attribute of the package, through the
//     attribute protocol with its hooks and errors;
//   - the result: each name set on this module, in order, through the
//     attribute protocol; a name that is not a str fails the fetch, one that
//     cannot be encoded as UTF-8 fails with the codec's error.
// Two passes keep this module untouched unless every fetch succeeds: the
// first gathers every (name, value) into a staging dict, the second sets
// them in order. Where a fast path in star_fast.cpp gives the same result,
// the call below says which: reading the leading values in place (1), a
// name set as a store into this module's dict (2), or both passes at once
// (3).
#include "star_import.h"

#include <array>

// The sequence of names to import from `v`: its __all__ (*skip_underscores
// 0), or failing that the keys of its __dict__ (*skip_underscores 1), or
// where the names are iterated the __dict__ itself. New reference, or null
// with an exception set.
static PyObject *__Pyx_star_names(PyObject *v, int *skip_underscores)
{
    *skip_underscores = 0;
    PyObject *all = PyObject_GetAttrString(v, "__all__");
    if (all)
        return all;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return nullptr;
    PyErr_Clear();
    PyObject *dict = PyObject_GetAttrString(v, "__dict__");
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
        return nullptr;
    }
    *skip_underscores = 1;
    if (__Pyx_star_names_iterated)
        return dict;
    all = PyMapping_Keys(dict);
    Py_DECREF(dict);
    return all;
}

// Skip rule for names taken from __dict__: a non-empty str whose first code
// point is "_". Returns 1 to skip, 0 to keep, -1 with an exception set.
static int __Pyx_starts_with_underscore(PyObject *name)
{
    if (!PyUnicode_Check(name))
        return 0;
    if (__Pyx_PyUnicode_Ready(name) < 0)
        return -1;
    return __Pyx_ready_str_starts_with_underscore(name);
}

// Entry `pos` of the name sequence, as PySequence_GetItem gives it: a new
// reference, or null with an exception set. An exact list or tuple is read in
// place, its length checked at each entry (code run by a fetch may change a
// list); past its end *end is set and no IndexError is made. Where the names
// are iterated, `iterator` gives the next one instead, and its end sets *end.
static inline PyObject *__Pyx_name_at(PyObject *all, PyObject *iterator, Py_ssize_t pos, int *end)
{
    if (iterator) {
        PyObject *name = PyIter_Next(iterator);
        *end = !name && !PyErr_Occurred();
        return name;
    }
    if (!__Pyx_names_in_place(all))
        return PySequence_GetItem(all, pos);
    if (pos < __Pyx_sequence_size(all))
        return Py_NewRef(__Pyx_sequence_item(all, pos));
    *end = 1;
    return nullptr;
}

// The staging dict for the names of `all`: sized for them all when their
// number is known, so that it never grows.
static PyObject *__Pyx_new_staging(PyObject *all)
{
    if (__Pyx_names_in_place(all))
        return __Pyx_PyDict_NewPresized(__Pyx_sequence_size(all));
    return PyDict_New();
}

// First pass, what fast path 1 read: its pairs into `locals`, in order.
// Their names are exact str, so storing them runs no code.
static int __Pyx_stage_read(PyObject *locals, const __Pyx_ReadInPlace *read)
{
    for (Py_ssize_t i = 0; i < read->count; i++) {
        if (PyDict_SetItem(locals, read->pairs[i].name, read->pairs[i].value) < 0)
            return -1;
    }
    return 0;
}

// First pass, the rest: store every public (name, value) of `v`, the names
// taken from `all` from entry `start` on, into `locals`, each value fetched
// through the attribute protocol. Where the names are iterated, they come
// from an iterator over `all`, which fast path 1 has not read from.
static int __Pyx_import_all_from(PyObject *locals, PyObject *v, PyObject *all, int skip_leading_underscores,
                                 Py_ssize_t start)
{
    int err = 0;
    PyObject *iterator = nullptr;
    if (__Pyx_star_names_iterated) {
        iterator = PyObject_GetIter(all);
        if (!iterator)
            return -1;
    }
    for (Py_ssize_t pos = start;; pos++) {
        int end = 0;
        PyObject *name = __Pyx_name_at(all, iterator, pos, &end);
        if (!name) {
            if (end)
                break;
            if (!iterator && PyErr_ExceptionMatches(PyExc_IndexError))
                PyErr_Clear();
            else
                err = -1;
            break;
        }
        if (skip_leading_underscores) {
            int skip = __Pyx_starts_with_underscore(name);
            if (skip != 0) {
                Py_DECREF(name);
                if (skip < 0) {
                    err = -1;
                    break;
                }
                continue;
            }
        }
        PyObject *value = __Pyx_PyObject_GetAttrAnyName(v, name);
        if (!value)
            err = -1;
        else
            err = PyDict_SetItem(locals, name, value);
        Py_DECREF(name);
        Py_XDECREF(value);
        if (err != 0)
            break;
    }
    Py_XDECREF(iterator);
    return err;
}

// UTF-8 text of `name`, valid while `name` and *utf8_name live. A compact
// ASCII str is its own UTF-8 and is read in place; any other name is encoded
// into a new bytes object stored in *utf8_name, with the encoder's errors.
// The stable-ABI build reads an exact str's text through
// PyUnicode_AsUTF8AndSize, with the same errors: an ASCII str's own, any
// other's a copy the str keeps, which fast path 1 may have made already.
static const char *__Pyx_name_as_utf8(PyObject *name, PyObject **utf8_name)
{
#if __PYX_STABLE_ABI
    if (PyUnicode_CheckExact(name))
        return PyUnicode_AsUTF8AndSize(name, nullptr);
#else
    if (PyUnicode_CheckExact(name) && __Pyx_PyUnicode_IsReady(name) && PyUnicode_IS_COMPACT_ASCII(name))
        return static_cast<const char *>(PyUnicode_DATA(name));
#endif
    *utf8_name = PyUnicode_AsUTF8String(name);
    return *utf8_name ? __Pyx_PyBytes_Data(*utf8_name) : nullptr;
}

// Second pass, one name: refuse the name of one of this module's own C
// types, else set it on __pyx_m (fast path 2 where the attribute protocol
// would only store into its dict). The state holds nothing this needs.
static int __pyx_import_star_set(__pyx_mstatetype *__pyx_mstate, PyObject *o, PyObject *py_name, const char *name,
                                 __Pyx_ReadInPlace *read)
{
    // The names of this module's own C types, which the star import refuses
    // to overwrite ("Cannot overwrite C type"). The module defines no types,
    // so no name is refused: what the comparison with them leaves is the
    // UTF-8 encoding of each name, and with it the documented
    // UnicodeEncodeError for a name that cannot be encoded.
    static constexpr std::array<const char *, 0> internal_type_names = {};
    (void)__pyx_mstate;
    for (const char *type_name : internal_type_names) {
        if (__Pyx_StrEq(name, type_name)) {
            PyErr_Format(PyExc_TypeError, "Cannot overwrite C type %s", name);
            return -1;
        }
    }
    return __Pyx_SetModuleAttr(__pyx_m, py_name, o, read);
}

// Second pass: iterates the private staging dict in place instead of a list
// of (name, value) tuples made from it. Nothing else holds the dict, so the
// order and the values are those a snapshot would give.
static int __Pyx_set_staged(__pyx_mstatetype *__pyx_mstate, PyObject *locals, __Pyx_ReadInPlace *read)
{
    int ret = -1;
    PyObject *utf8_name = nullptr;
    Py_ssize_t pos = 0;
    PyObject *name;
    PyObject *value;
    while (PyDict_Next(locals, &pos, &name, &value)) {
        const char *s = __Pyx_name_as_utf8(name, &utf8_name);
        if (!s)
            goto bad;
        if (__pyx_import_star_set(__pyx_mstate, value, name, s, read) < 0)
            goto bad;
        Py_CLEAR(utf8_name);
    }
    ret = 0;
bad:
    Py_XDECREF(utf8_name);
    return ret;
}

// Releases what it took in the reverse order: the staging dict, what fast
// path 1 read, the names.
__PYX_PHASE static int __pyx_import_star(PyObject *m)
{
    int ret = -1;
    int skip_underscores;
    int direct;
    PyObject *locals = nullptr;
    __Pyx_ReadInPlace read = {};
    PyObject *all = __Pyx_star_names(m, &skip_underscores);
    if (!all)
        return -1;
    if (__Pyx_read_in_place(m, all, skip_underscores, &read) < 0)
        goto done;
    direct = __Pyx_import_direct(__pyx_m, &read);
    if (direct != 0) {
        ret = direct < 0 ? -1 : 0;
        goto done;
    }
    locals = __Pyx_new_staging(all);
    if (!locals)
        goto done;
    if (__Pyx_stage_read(locals, &read) < 0)
        goto done;
    if (__Pyx_import_all_from(locals, m, all, skip_underscores, read.next) < 0)
        goto done;
    ret = __Pyx_set_staged(__pyx_mstate_global, locals, &read);
done:
    Py_XDECREF(locals);
    __Pyx_read_in_place_done(&read);
    Py_DECREF(all);
    return ret;
}
