// The star import's fast paths. Each is taken only under a condition that
// makes it give exactly what the rules in star_import.cpp give, the same
// names, order, values, interned keys and errors, and each says why:
//   1. reading the source's values: the leading names, straight from the
//      dict of an exact module, up to the first that needs the protocol;
//   2. setting a name on this module: a store into its dict;
//   3. the direct path: both passes at once, when path 1 read every name.
// None of them keeps anything between star imports or registers anything
// with the interpreter.
#include "star_import.h"

// Whether looking `name` up on a module, or setting it, meets a data
// descriptor of the module type or one of its bases, which then wins over
// the module's dict (__dict__, __class__, __annotations__, and from 3.14
// __annotate__): as the running interpreter's types define them, found as
// the attribute protocol finds them, the first in the method resolution
// order. `name` is an exact str, so the look-ups cannot fail.
static int __Pyx_is_module_data_descriptor(PyObject *name)
{
    PyObject *mro = PyModule_Type.tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *type_dict = __Pyx_PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        PyObject *attribute = type_dict ? PyDict_GetItemWithError(type_dict, name) : nullptr;
        int descriptor = attribute && Py_TYPE(attribute)->tp_descr_set != nullptr;
        Py_XDECREF(type_dict);
        if (attribute)
            return descriptor;
    }
    return 0;
}

// Whether `name`, an exact and ready str, is set and got on an exact module
// through its dict alone. A name whose first character is not "_" always
// is: the module type and its bases have only dunder attributes, which
// cannot change, being the interpreter's own static types.
static int __Pyx_is_dict_name(PyObject *name)
{
    if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) != '_')
        return 1;
    return !__Pyx_is_module_data_descriptor(name);
}

// Whether every key of `dict` is an exact str; and, in the same walk, the
// values of the leading names of `names[0:size]` that are the dict's own key
// objects in the dict's order: each in pairs[i].value (borrowed), their
// number in *matched. The other names are left to a look-up.
static int __Pyx_dict_keys_are_exact_str(PyObject *dict, PyObject *const *names, Py_ssize_t size,
                                         __Pyx_NameValue *pairs, Py_ssize_t *matched)
{
    Py_ssize_t pos = 0;
    Py_ssize_t next = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key))
            return 0;
        if (next < size && names[next] == key)
            pairs[next++].value = value;
    }
    *matched = next;
    return 1;
}

// 1. Reading the source's values. --------------------------------------------
//
// Taken for an exact module whose dict has only exact str keys and a name
// sequence that is an exact list or tuple, name by name from the first,
// while each is an exact, ready str naming no data descriptor of the module
// type, found in the dict, and not a lazy import. Same result: looking such
// a name up in that dict compares strings only and runs no code, so nothing
// of the package's has run since the keys were checked, the dict and the
// sequence are as they were, and the attribute protocol would return the
// dict's value. The first name that does not qualify ends the path: from it
// on every name takes the protocol, whose hooks and lazy imports may run
// code and change the dict. A name the underscore rule skips is passed over.
// The walk that checks the keys also takes the values of the leading names
// that are the dict's own key objects in its order (names from __dict__, and
// an __all__ written in the order of the definitions): looking such a name up
// would find that very entry, so it needs no look-up.

// Whether `name` is an exact, compact ASCII str whose first character is not
// "_": the names of real packages, which every test of path 1 and the
// underscore rule let through (such a str is ready, names no data
// descriptor and is its own UTF-8), told apart in a few loads.
static inline int __Pyx_is_plain_name(PyObject *name)
{
    return PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_1BYTE_DATA(name)[0] != '_';
}

// Whether fast path 1 may read `name` from the dict of an exact module.
static inline int __Pyx_name_in_place(PyObject *name)
{
    return __Pyx_is_plain_name(name) ||
           (PyUnicode_CheckExact(name) && __Pyx_PyUnicode_IsReady(name) && __Pyx_is_dict_name(name));
}

static int __Pyx_read_in_place(PyObject *v, PyObject *all, int skip_underscores, __Pyx_ReadInPlace *read)
{
    *read = {nullptr, 0, 0, 0, 1};
    if (!__Pyx_fast_path_on(__Pyx_FastPath::read_in_place) || Py_TYPE(v) != &PyModule_Type ||
        !__Pyx_names_in_place(all))
        return 0;
    PyObject *dict = PyModule_GetDict(v);
    PyObject *const *names = PySequence_Fast_ITEMS(all);
    Py_ssize_t size = PySequence_Fast_GET_SIZE(all);
    Py_ssize_t matched = 0;
    read->pairs = static_cast<__Pyx_NameValue *>(PyMem_Malloc(static_cast<size_t>(size > 0 ? size : 1) *
                                                              sizeof(__Pyx_NameValue)));
    if (!read->pairs) {
        PyErr_NoMemory();
        return -1;
    }
    if (!__Pyx_dict_keys_are_exact_str(dict, names, size, read->pairs, &matched))
        return 0;
    // The pairs fill up from the front as the names are read: pairs[count]
    // is written only once the value matched for it, at next >= count, is
    // taken.
    for (; read->next < size; read->next++) {
        PyObject *name = names[read->next];
        int plain = __Pyx_is_plain_name(name);
        if (!plain && skip_underscores && PyUnicode_Check(name) && __Pyx_PyUnicode_IsReady(name) &&
            __Pyx_ready_str_starts_with_underscore(name))
            continue;
        if (!__Pyx_name_in_place(name))
            return 0;
        // Only exact str keys: a look-up misses, never fails.
        PyObject *value = read->next < matched ? read->pairs[read->next].value : PyDict_GetItemWithError(dict, name);
        if (!value || __Pyx_is_lazy_import(value))
            return 0;
        read->pairs[read->count++] = {Py_NewRef(name), Py_NewRef(value)};
        read->ascii = read->ascii && (plain || PyUnicode_IS_COMPACT_ASCII(name));
    }
    read->complete = 1;
    return 0;
}

static void __Pyx_read_in_place_done(__Pyx_ReadInPlace *read)
{
    for (Py_ssize_t i = 0; i < read->count; i++) {
        Py_DECREF(read->pairs[i].name);
        Py_DECREF(read->pairs[i].value);
    }
    PyMem_Free(read->pairs);
    *read = {};
}

// 2. Setting a name on this module. ------------------------------------------
//
// Taken for an exact module object, whose immutable type sets attributes
// generically, and an exact, ready str naming no data descriptor of the
// module type. Same result: the attribute protocol then only stores into the
// module's dict, under the name interned, which is what this does; it skips
// the type look-up that dominates the cost of each name.

// Whether the module's type sets attributes generically: true for an exact
// module object, whose type is immutable.
static inline int __Pyx_module_sets_generically(PyObject *module)
{
    return Py_TYPE(module) == &PyModule_Type && PyModule_Type.tp_setattro == PyObject_GenericSetAttr;
}

// The store the attribute protocol makes into a module's dict: `name`
// interned as the key. 0, or -1 with an exception set. Inlined into the
// loops of fast paths 2 and 3, where it is all their work per name. A name
// interned already (as the names a package's source spells out are) is its
// own interned instance, which interning again would only look up.
static inline __attribute__((always_inline)) int __Pyx_dict_store_interned(PyObject *dict, PyObject *name,
                                                                          PyObject *value)
{
    if (PyUnicode_CHECK_INTERNED(name))
        return PyDict_SetItem(dict, name, value);
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);
    int result = PyDict_SetItem(dict, name, value);
    Py_DECREF(name);
    return result;
}

static int __Pyx_SetModuleAttr(PyObject *module, PyObject *name, PyObject *value)
{
    if (!__Pyx_fast_path_on(__Pyx_FastPath::set_in_dict) || !__Pyx_module_sets_generically(module) ||
        !PyUnicode_CheckExact(name) || !__Pyx_PyUnicode_IsReady(name) || !__Pyx_is_dict_name(name))
        return PyObject_SetAttr(module, name, value);
    return __Pyx_dict_store_interned(PyModule_GetDict(module), name, value);
}

// 3. The direct path. --------------------------------------------------------
//
// Taken when fast path 1 read every name of the sequence, each compact
// ASCII, and this module is an exact module object. Same result: nothing has
// run since the values were read, so the first pass would stage these very
// pairs; encoding an ASCII name cannot fail; and setting each name is fast
// path 2's store, names of data descriptors having been left out by path 1.
// A repeated name is stored again with the same value, staying at its first
// position as in the staging dict. The pairs are this path's own references,
// so code that a store runs (a replaced value's finalizer) changes nothing
// they hold, as it changes nothing in the private staging dict. Storing
// fails only for memory, which leaves the names before it set, as the
// second pass would.

static int __Pyx_import_direct(PyObject *target, const __Pyx_ReadInPlace *read)
{
    if (!__Pyx_fast_path_on(__Pyx_FastPath::direct) || !read->complete || !read->ascii ||
        !__Pyx_module_sets_generically(target))
        return 0;
    PyObject *dict = PyModule_GetDict(target);
    for (Py_ssize_t i = 0; i < read->count; i++) {
        if (__Pyx_dict_store_interned(dict, read->pairs[i].name, read->pairs[i].value) < 0)
            return -1;
    }
    return 1;
}
