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
// order. `name` is an exact str, so the look-ups cannot fail. The
// stable-ABI build reads no type's fields: it finds the same in the table
// that __Pyx_module_type_descriptors made from the types' __mro__ and
// __dict__ once per star import, `read` holding it (a null `read`, as the
// C-level tests give, makes one for this call).
#if __PYX_STABLE_ABI
static int __Pyx_module_type_descriptors(__Pyx_ReadInPlace *read);
#endif

static int __Pyx_is_module_data_descriptor(PyObject *name, __Pyx_ReadInPlace *read = nullptr)
{
#if __PYX_STABLE_ABI
    __Pyx_ReadInPlace own = {};
    if (!read)
        read = &own;
    int descriptor = 0;
    if (read->descriptors || __Pyx_module_type_descriptors(read) == 0)
        descriptor = PyDict_GetItemWithError(read->descriptors, name) == Py_True;
    else
        PyErr_Clear();
    Py_CLEAR(own.descriptors);
    return descriptor;
#else
    (void)read;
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
#endif
}

#if __PYX_STABLE_ABI
// The stable-ABI build's table of the module type's attributes: each name
// of the __dict__ of each type of the module type's __mro__, in that order,
// the first one found for a name deciding whether it is a data descriptor
// (its type's tp_descr_set, read by PyType_GetSlot). The module type and its
// bases are the interpreter's own static types, which cannot change, so one
// table serves the whole star import. Reading them runs no code of the
// package's, but allocating may collect garbage, whose finalizers may; so
// fast path 1 makes it before it reads anything. 0, or -1 with an exception
// set.
static int __Pyx_module_type_descriptors(__Pyx_ReadInPlace *read)
{
    PyObject *table = PyDict_New();
    PyObject *mro = table ? PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyModule_Type), "__mro__") : nullptr;
    if (!mro || !PyTuple_Check(mro))
        goto bad;
    for (Py_ssize_t i = 0; i < PyTuple_Size(mro); i++) {
        PyObject *proxy = PyObject_GetAttrString(PyTuple_GetItem(mro, i), "__dict__");
        PyObject *items = proxy ? PyMapping_Items(proxy) : nullptr;
        Py_XDECREF(proxy);
        if (!items)
            goto bad;
        for (Py_ssize_t j = 0; j < PyList_Size(items); j++) {
            PyObject *item = PyList_GetItem(items, j);
            PyObject *key = PyTuple_GetItem(item, 0);
            PyObject *attribute = PyTuple_GetItem(item, 1);
            if (PyDict_GetItemWithError(table, key))
                continue;
            int descriptor = PyType_GetSlot(Py_TYPE(attribute), Py_tp_descr_set) != nullptr;
            if (PyErr_Occurred() || PyDict_SetItem(table, key, descriptor ? Py_True : Py_False) < 0) {
                Py_DECREF(items);
                goto bad;
            }
        }
        Py_DECREF(items);
    }
    Py_DECREF(mro);
    read->descriptors = table;
    return 0;
bad:
    if (table && !PyErr_Occurred())
        PyErr_SetString(PyExc_TypeError, "the module type's __mro__ is not a tuple");
    Py_XDECREF(mro);
    Py_XDECREF(table);
    return -1;
}
#endif

// Set-ups that fast path 1 needs before it reads on: what
// __Pyx_dict_name_in_read and __Pyx_read_value_in_place return when they
// cannot answer without a look-up that may run code.
inline constexpr int __Pyx_need_descriptors = -2;
inline constexpr int __Pyx_need_lazy_type = -3;

// Whether `name`, an exact and ready str, is set and got on an exact module
// through its dict alone. A name whose first character is not "_" always
// is: the module type and its bases have only dunder attributes, which
// cannot change, being the interpreter's own static types. Where the
// stable-ABI build has no table of the module type's attributes yet, the
// answer is __Pyx_need_descriptors.
static int __Pyx_is_dict_name(PyObject *name, __Pyx_ReadInPlace *read)
{
    if (__Pyx_PyUnicode_Length(name) > 0 && __Pyx_PyUnicode_First(name) != '_')
        return 1;
#if __PYX_STABLE_ABI
    if (!read->descriptors)
        return __Pyx_need_descriptors;
#endif
    return !__Pyx_is_module_data_descriptor(name, read);
}

// Whether every key of `dict` is an exact str; and, in the same walk, the
// values of the leading names of `names[0:size]` that are the dict's own key
// objects in the dict's order: each with its name in pairs[i] (borrowed),
// their number in *matched. The other names are left to a look-up. The
// stable-ABI build, whose reading of an item is a call, reads each name
// once, when the walk comes to wait for it (a null `wanted` matches no key);
// the other builds read the item in place at each key, which costs them less
// than keeping it.
static int __Pyx_dict_keys_are_exact_str(PyObject *dict, PyObject *names, Py_ssize_t size,
                                         __Pyx_NameValue *pairs, Py_ssize_t *matched)
{
    Py_ssize_t pos = 0;
    Py_ssize_t next = 0;
    PyObject *key;
    PyObject *value;
#if __PYX_STABLE_ABI
    PyObject *wanted = size > 0 ? __Pyx_sequence_item(names, 0) : nullptr;
#endif
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key))
            return 0;
#if __PYX_STABLE_ABI
        if (key == wanted) {
            pairs[next++] = {key, value};
            wanted = next < size ? __Pyx_sequence_item(names, next) : nullptr;
        }
#else
        if (next < size && __Pyx_sequence_item(names, next) == key)
            pairs[next++] = {key, value};
#endif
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
// would find that very entry, so it needs no look-up. A look-up the path
// needs that may run code (the lazy-import type, the stable-ABI build's table
// of the module type's attributes) is made when the path first needs it;
// what was read until then is dropped, and the path starts again from the
// first name, checking the keys anew.

// Whether `name` is an exact, compact ASCII str whose first character is not
// "_": the names of real packages, which every test of path 1 and the
// underscore rule let through (such a str is ready, names no data
// descriptor and is its own UTF-8), told apart in a few loads. *utf8 tells,
// for an exact str, whether it has its UTF-8 text at hand (a compact ASCII
// str is its own), which the second pass then cannot fail to encode.
//
// The stable-ABI build cannot see a str's form: it takes any exact str
// whose UTF-8 text PyUnicode_AsUTF8AndSize gives, its first byte "_" or NUL
// exactly where its first code point is "_" or it is empty. An ASCII str's
// is its own, given in place, allocating nothing; any other str is left
// holding a copy, as the interpreter keeps it for any caller of that
// function, which the second pass then reads. A str that cannot be encoded
// (a lone surrogate) or readied, or finds no memory for the copy, takes the
// rules, the error dropped: the protocol and the second pass meet it again.
// Asking str.isascii first would spare a str that is not ASCII the copy,
// but its C function can only be found through calls (PyType_GetSlot, or
// PyCFunction_GetFlags on the bound method) whose code nothing else in an
// import runs: on 3.15 a page fault of every process each, which costs more
// than the call saves.
#if __PYX_STABLE_ABI
static inline const char *__Pyx_utf8_text(PyObject *name)
{
    if (!PyUnicode_CheckExact(name))
        return nullptr;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name, nullptr);
    if (!utf8)
        PyErr_Clear();
    return utf8;
}
#endif

static inline int __Pyx_is_plain_name(PyObject *name, int *utf8)
{
#if __PYX_STABLE_ABI
    const char *text = __Pyx_utf8_text(name);
    *utf8 = text != nullptr;
    return text && text[0] != '\0' && text[0] != '_';
#else
    *utf8 = PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name);
    return *utf8 && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_1BYTE_DATA(name)[0] != '_';
#endif
}

// Whether `name` (readiness known: *ready) is ready: in the stable-ABI
// build, which cannot ask, a str it readies, the error of one that cannot
// be readied dropped (that name goes to the protocol, which meets it again).
static inline int __Pyx_str_ready(PyObject *name)
{
#if __PYX_STABLE_ABI
    if (PyUnicode_GetLength(name) >= 0)
        return 1;
    PyErr_Clear();
    return 0;
#else
    return __Pyx_PyUnicode_IsReady(name);
#endif
}

// Whether fast path 1 may read `name` from the dict of an exact module: 1 or
// 0, or __Pyx_need_descriptors.
static inline int __Pyx_name_in_place(PyObject *name, int plain, __Pyx_ReadInPlace *read)
{
    if (plain)
        return 1;
    if (!PyUnicode_CheckExact(name) || !__Pyx_str_ready(name))
        return 0;
    return __Pyx_is_dict_name(name, read);
}

// Whether `value` may be read in place: 1, 0 for a lazy import (or a value
// that may be one, where the lazy-import type could not be had), or
// __Pyx_need_lazy_type. `seen` as __Pyx_never_lazy's (compat.h).
static inline int __Pyx_value_in_place(PyObject *value, bool lazy_imports, const __Pyx_ReadInPlace *read,
                                       PyTypeObject **seen)
{
    if (!lazy_imports || __Pyx_never_lazy(value, seen))
        return 1;
    if (!read->lazy_looked_up)
        return __Pyx_need_lazy_type;
    return read->lazy_type && Py_TYPE(value) != reinterpret_cast<PyTypeObject *>(read->lazy_type);
}

// Whether the values fast path 1 reads are held by __Pyx_hold (compat.h)
// without a reference where they are immortal: the stable-ABI build, running
// 3.12 or later. Asked once per walk and once per release of what it read.
static inline bool __Pyx_values_may_be_immortal(void)
{
    return __PYX_STABLE_ABI && __Pyx_running_at_least(__Pyx_immortals_from);
}

// One walk of fast path 1 over `names` (of `size`, with room for as many
// pairs): 0 when it ended, or the set-up it needs first.
static int __Pyx_read_walk(PyObject *dict, PyObject *names, Py_ssize_t size, int skip_underscores,
                           __Pyx_ReadInPlace *read)
{
    Py_ssize_t matched = 0;
    if (!__Pyx_dict_keys_are_exact_str(dict, names, size, read->pairs, &matched))
        return 0;
    const bool lazy_imports = __Pyx_running_at_least(__Pyx_lazy_imports_from);
    const bool immortals = __Pyx_values_may_be_immortal();
    // The pairs fill up from the front as the names are read: pairs[count]
    // is written only once the value matched for it, at next >= count, is
    // taken; the names matched are in pairs[next].name until then
    // (borrowed), as the walk over the keys read them. The walk keeps its
    // place in locals, which the calls it makes cannot reach (as far as the
    // compiler knows they could change *read), and stores it when it stops.
    __Pyx_NameValue *pairs = read->pairs;
    Py_ssize_t next = read->next;
    Py_ssize_t count = read->count;
    int utf8_so_far = read->utf8;
    // The values read stay alive (held, or immortal) until the walk's pairs
    // are dropped, and with them their types.
    PyTypeObject *seen = nullptr;
    int need = 0;
    for (; next < size; next++) {
        PyObject *name = next < matched ? pairs[next].name : __Pyx_sequence_item(names, next);
        int utf8;
        int plain = __Pyx_is_plain_name(name, &utf8);
        if (!plain && skip_underscores && PyUnicode_Check(name) && __Pyx_str_ready(name) &&
            __Pyx_ready_str_starts_with_underscore(name))
            continue;
        int in_place = __Pyx_name_in_place(name, plain, read);
        if (in_place != 1) {
            need = in_place < 0 ? in_place : 0;
            break;
        }
        // Only exact str keys: a look-up misses, never fails.
        PyObject *value = next < matched ? pairs[next].value : PyDict_GetItemWithError(dict, name);
        if (!value)
            break;
        int value_ok = __Pyx_value_in_place(value, lazy_imports, read, &seen);
        if (value_ok != 1) {
            need = value_ok < 0 ? value_ok : 0;
            break;
        }
        pairs[count++] = {Py_NewRef(name), __Pyx_hold(value, immortals)};
        utf8_so_far = utf8_so_far && utf8;
    }
    read->next = next;
    read->count = count;
    read->utf8 = utf8_so_far;
    read->complete = next >= size;
    return need;
}

// Drops what a walk read, keeping what the star import looked up.
static void __Pyx_read_drop_pairs(__Pyx_ReadInPlace *read)
{
    const bool immortals = __Pyx_values_may_be_immortal();
    const __Pyx_NameValue *pairs = read->pairs;
    const Py_ssize_t count = read->count;
    for (Py_ssize_t i = 0; i < count; i++) {
        Py_DECREF(pairs[i].name);
        __Pyx_release(pairs[i].value, immortals);
    }
    PyMem_Free(read->pairs);
    read->pairs = nullptr;
    read->count = 0;
    read->next = 0;
    read->complete = 0;
    read->utf8 = 1;
}

static int __Pyx_read_in_place(PyObject *v, PyObject *all, int skip_underscores, __Pyx_ReadInPlace *read)
{
    *read = {};
    read->utf8 = 1;
    if (!__Pyx_fast_path_on(__Pyx_FastPath::read_in_place) || Py_TYPE(v) != &PyModule_Type ||
        !__Pyx_names_in_place(all))
        return 0;
    PyObject *dict = PyModule_GetDict(v);
    for (;;) {
        // Read anew at each walk: a set-up before it may have run code that
        // changed the sequence.
        Py_ssize_t size = __Pyx_sequence_size(all);
        read->pairs = static_cast<__Pyx_NameValue *>(PyMem_Malloc(static_cast<size_t>(size > 0 ? size : 1) *
                                                                  sizeof(__Pyx_NameValue)));
        if (!read->pairs) {
            PyErr_NoMemory();
            return -1;
        }
        int need = __Pyx_read_walk(dict, all, size, skip_underscores, read);
        if (need == 0)
            return 0;
        __Pyx_read_drop_pairs(read);
        if (need == __Pyx_need_lazy_type) {
            read->lazy_type = __Pyx_find_lazy_import_type();
            read->lazy_looked_up = 1;
        }
#if __PYX_STABLE_ABI
        else if (__Pyx_module_type_descriptors(read) < 0) {
            // Without the table nothing is read in place: every name takes
            // the protocol.
            PyErr_Clear();
            return 0;
        }
#endif
    }
}

// What a walk read, then what the star import looked up.
static void __Pyx_read_in_place_done(__Pyx_ReadInPlace *read)
{
    __Pyx_read_drop_pairs(read);
    Py_XDECREF(read->lazy_type);
    Py_XDECREF(read->descriptors);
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
// module object, whose type is immutable, where its tp_setattro is
// PyObject_GenericSetAttr. The stable-ABI build asks once per star import,
// `read` keeping the answer.
#if __PYX_STABLE_ABI
// The module type's __setattr__ is object's where it inherits the slot:
// the interpreter gives a type that fills it itself a __setattr__ of its own
// (3.10 to 3.12 fill it, with that very function), and setting an attribute
// through object's __setattr__ is the generic protocol. Only where they
// differ is the slot read, by PyType_GetSlot, whose code nothing else in an
// import runs (on 3.15 a page fault of every process). An error (for
// memory) is dropped, and the answer is no: the protocol then sets each
// name.
static __Pyx_ModuleSetattr __Pyx_find_module_setattr(void)
{
    PyObject *own = PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyModule_Type), "__setattr__");
    PyObject *base = own ? PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__setattr__")
                         : nullptr;
    const bool inherited = base && own == base;
    Py_XDECREF(base);
    Py_XDECREF(own);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return __Pyx_ModuleSetattr::other;
    }
    if (inherited)
        return __Pyx_ModuleSetattr::generic;
    void *slot = PyType_GetSlot(&PyModule_Type, Py_tp_setattro);
    if (!slot)
        PyErr_Clear();
    return slot == reinterpret_cast<void *>(PyObject_GenericSetAttr) ? __Pyx_ModuleSetattr::generic
                                                                      : __Pyx_ModuleSetattr::other;
}
#endif

static inline int __Pyx_module_sets_generically(PyObject *module, __Pyx_ReadInPlace *read)
{
    if (Py_TYPE(module) != &PyModule_Type)
        return 0;
#if __PYX_STABLE_ABI
    if (read->module_setattr == __Pyx_ModuleSetattr::unknown)
        read->module_setattr = __Pyx_find_module_setattr();
    return read->module_setattr == __Pyx_ModuleSetattr::generic;
#else
    (void)read;
    return PyModule_Type.tp_setattro == PyObject_GenericSetAttr;
#endif
}

// The store the attribute protocol makes into a module's dict: the name
// interned as the key. 0, or -1 with an exception set. Inlined into the
// loops of fast paths 2 and 3, where it is all their work per name. A name
// interned already (as the names a package's source spells out are) is its
// own interned instance, which interning again would only look up. The
// stable-ABI build cannot see whether a str is interned; interning one that
// is returns at once. Here the caller owns the reference in *name, which
// interning replaces by one to the interned instance (fast path 3, whose
// pairs own their names).
static inline __attribute__((always_inline)) int __Pyx_dict_store_owned(PyObject *dict, PyObject **name,
                                                                       PyObject *value)
{
#if !__PYX_STABLE_ABI
    if (PyUnicode_CHECK_INTERNED(*name))
        return PyDict_SetItem(dict, *name, value);
#endif
    PyUnicode_InternInPlace(name);
    return PyDict_SetItem(dict, *name, value);
}

// The same store for a borrowed `name`.
static inline __attribute__((always_inline)) int __Pyx_dict_store_interned(PyObject *dict, PyObject *name,
                                                                          PyObject *value)
{
#if !__PYX_STABLE_ABI
    if (PyUnicode_CHECK_INTERNED(name))
        return PyDict_SetItem(dict, name, value);
#endif
    Py_INCREF(name);
    int result = __Pyx_dict_store_owned(dict, &name, value);
    Py_DECREF(name);
    return result;
}

static int __Pyx_SetModuleAttr(PyObject *module, PyObject *name, PyObject *value, __Pyx_ReadInPlace *read)
{
    if (!__Pyx_fast_path_on(__Pyx_FastPath::set_in_dict) || !__Pyx_module_sets_generically(module, read) ||
        !PyUnicode_CheckExact(name) || !__Pyx_str_ready(name))
        return PyObject_SetAttr(module, name, value);
    int dict_name = __Pyx_is_dict_name(name, read);
#if __PYX_STABLE_ABI
    if (dict_name == __Pyx_need_descriptors) {
        // Here the protocol runs code anyway; without the table, it sets
        // the name.
        if (__Pyx_module_type_descriptors(read) < 0) {
            PyErr_Clear();
            return PyObject_SetAttr(module, name, value);
        }
        dict_name = __Pyx_is_dict_name(name, read);
    }
#endif
    if (dict_name != 1)
        return PyObject_SetAttr(module, name, value);
    return __Pyx_dict_store_interned(PyModule_GetDict(module), name, value);
}

// 3. The direct path. --------------------------------------------------------
//
// Taken when fast path 1 read every name of the sequence, each with its UTF-8
// text at hand (compact ASCII, or in the stable-ABI build any str whose text
// it could have), and this module is an exact module object. Same result:
// nothing has run since the values were read, so the first pass would stage
// these very pairs; encoding such a name cannot fail; and setting each name is
// fast path 2's store, path 1 having left out the names of data descriptors. A
// repeated name is stored again with the same value, staying at its first
// position as in the staging dict. The pairs are this path's own references,
// so code that a store runs (a replaced value's finalizer) changes nothing
// they hold, as it changes nothing in the private staging dict; each pair's
// name is interned in place as it is stored, the pair then owning the interned
// instance, released with the others by the caller. Storing fails only for
// memory, which leaves the names before it set, as the second pass would.

static int __Pyx_import_direct(PyObject *target, __Pyx_ReadInPlace *read)
{
    if (!__Pyx_fast_path_on(__Pyx_FastPath::direct) || !read->complete || !read->utf8 ||
        !__Pyx_module_sets_generically(target, read))
        return 0;
    PyObject *dict = PyModule_GetDict(target);
    __Pyx_NameValue *pairs = read->pairs;
    const Py_ssize_t count = read->count;
    for (Py_ssize_t i = 0; i < count; i++) {
        if (__Pyx_dict_store_owned(dict, &pairs[i].name, pairs[i].value) < 0)
            return -1;
    }
    return 1;
}
