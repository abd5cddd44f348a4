// The star import's fast paths. Each is taken only under a condition that
// makes it give exactly what the rules in star_import.cpp give, the same
// names, order, values, interned keys and errors, and each says why:
//   1. reading a source attribute: a hit in the dict of an exact module;
//   2. setting a name on this module: a store into its dict;
//   3. the direct path: both passes at once, when nothing can fail or run
//      code in between.
#include "star_import.h"

// Whether every key of `dict` is an exact str.
static int __Pyx_dict_keys_are_exact_str(PyObject *dict)
{
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key))
            return 0;
    }
    return 1;
}

// 1. Reading a source attribute. -------------------------------------------
//
// Taken for an exact module and a plain name, while every key of the
// module's dict is an exact str, for a value found there that is not a lazy
// import. Same result: the attribute protocol finds nothing of that name on
// the immutable module type and reads the module's dict, and with only
// exact str keys the look-up compares strings only, runs no code of the
// package's and cannot be told from the protocol's own. The keys are checked
// once per star import, at the first name, and the dict is guarded from then
// on; if it changes (a __getattr__ hook adding globals), the rest of the star
// import takes the protocol. Misses and lazy imports always take it, with
// its hooks and errors.

static int __Pyx_has_only_str_keys(PyObject *dict, __Pyx_SourceKeysCheck *check)
{
    if (check->state == __Pyx_SourceKeys::unchecked) {
        if (!__Pyx_dict_keys_are_exact_str(dict)) {
            check->state = __Pyx_SourceKeys::other;
            return 0;
        }
        check->state = __Pyx_SourceKeys::all_str;
        __Pyx_DictGuard_Start(&check->guard, dict);
    }
    if (check->state == __Pyx_SourceKeys::all_str && __Pyx_DictGuard_Changed(&check->guard)) {
        check->state = __Pyx_SourceKeys::other;
        __Pyx_DictGuard_Stop(&check->guard);
    }
    return check->state == __Pyx_SourceKeys::all_str;
}

static void __Pyx_source_keys_done(__Pyx_SourceKeysCheck *check)
{
    if (check->state == __Pyx_SourceKeys::all_str)
        __Pyx_DictGuard_Stop(&check->guard);
}

static PyObject *__Pyx_GetSourceAttr(PyObject *v, PyObject *name, __Pyx_SourceKeysCheck *keys)
{
    if (Py_TYPE(v) == &PyModule_Type && __Pyx_is_plain_name(name)) {
        PyObject *dict = PyModule_GetDict(v);
        if (__Pyx_has_only_str_keys(dict, keys)) {
            PyObject *value = PyDict_GetItemWithError(dict, name);
            if (value && !__Pyx_is_lazy_import(value)) {
                Py_INCREF(value);
                return value;
            }
            if (PyErr_Occurred())
                return nullptr;
        }
    }
    return PyObject_GetAttr(v, name);
}

// 2. Setting a name on this module. ----------------------------------------
//
// Taken for an exact module object, whose immutable type sets attributes
// generically, and an exact, ready str naming no data descriptor of the
// module type or its bases (the compatibility header lists them per
// version). Same result: the attribute protocol then only stores into the
// module's dict, under the name interned, which is what this does; it skips
// the type look-up that dominates the cost of each name.

// Whether the module's type sets attributes generically: true for an exact
// module object, whose type is immutable.
static inline int __Pyx_module_sets_generically(PyObject *module)
{
    return Py_TYPE(module) == &PyModule_Type && PyModule_Type.tp_setattro == PyObject_GenericSetAttr;
}

static int __Pyx_setattr_is_dict_store(PyObject *module, PyObject *name)
{
    if (!__Pyx_module_sets_generically(module))
        return 0;
    if (__Pyx_is_plain_name(name))
        return 1;
    if (!PyUnicode_CheckExact(name) || !__Pyx_PyUnicode_IsReady(name))
        return 0;
    for (const char *descriptor : __Pyx_module_data_descriptors) {
        if (PyUnicode_CompareWithASCIIString(name, descriptor) == 0)
            return 0;
    }
    return 1;
}

// The store the attribute protocol makes into a module's dict: `name`
// interned as the key. 0, or -1 with an exception set.
static inline __attribute__((always_inline)) int __Pyx_dict_store_interned(PyObject *dict, PyObject *name,
                                                                          PyObject *value)
{
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);
    int result = PyDict_SetItem(dict, name, value);
    Py_DECREF(name);
    return result;
}

static int __Pyx_SetModuleAttr(PyObject *module, PyObject *name, PyObject *value)
{
    if (!__Pyx_setattr_is_dict_store(module, name))
        return PyObject_SetAttr(module, name, value);
    return __Pyx_dict_store_interned(PyModule_GetDict(module), name, value);
}

// 3. The direct path. --------------------------------------------------------
//
// Taken when this module and the source are exact modules, the names come
// from an exact list or tuple, each a plain compact ASCII str (or, from
// __dict__, one the underscore rule skips) found in the source's dict, none
// a lazy import, the source's dict has only exact str keys, and this
// module's dict has only exact str keys and no plain name yet. Same result:
// looking the names up then runs no code and cannot fail, so the source's
// dict cannot change before the values are stored; storing them runs no
// code either (only strings are compared, and no value is replaced, so none
// is released). So the order, the values, the interned keys and the errors
// are those of the two passes, without the staging dict and the per-name
// type look-ups. Storing can fail only for memory, which leaves the names
// before it set, as the second pass would; a repeated name is stored again
// with the same value, which changes nothing.

// Whether storing plain names into `dict` can run no code: every key is an
// exact str, and none is a plain name.
static int __Pyx_dict_takes_plain_names_quietly(PyObject *dict)
{
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || __Pyx_is_plain_name(key))
            return 0;
    }
    return 1;
}

// The values of every name to import, looked up, into `values` (borrowed,
// null for a name the underscore rule skips). Returns 1 when every name
// qualifies, else 0. Only looks: no code runs, nothing is stored.
static int __Pyx_import_direct_values(PyObject *v, PyObject *all, int skip_underscores, PyObject **values)
{
    PyObject *dict = PyModule_GetDict(v);
    PyObject *const *names = PySequence_Fast_ITEMS(all);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(all);
    if (!__Pyx_dict_keys_are_exact_str(dict))
        return 0;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *name = names[i];
        values[i] = nullptr;
        if (skip_underscores && PyUnicode_Check(name) && __Pyx_PyUnicode_IsReady(name) &&
            __Pyx_ready_str_starts_with_underscore(name))
            continue;
        if (!__Pyx_is_plain_name(name) || !PyUnicode_IS_COMPACT_ASCII(name))
            return 0;
        values[i] = PyDict_GetItemWithError(dict, name);
        if (!values[i]) {
            PyErr_Clear();  // only a miss: a dict of exact str keys cannot fail a look-up
            return 0;
        }
        if (__Pyx_is_lazy_import(values[i]))
            return 0;
    }
    return 1;
}

static int __Pyx_import_direct(PyObject *v, PyObject *all, int skip_underscores)
{
    int ret = 0;
    PyObject **values = nullptr;
    PyObject *target;
    Py_ssize_t count;
    if (!__Pyx_module_sets_generically(__pyx_m) || Py_TYPE(v) != &PyModule_Type || !__Pyx_names_in_place(all))
        return 0;
    target = PyModule_GetDict(__pyx_m);
    count = PySequence_Fast_GET_SIZE(all);
    if (!__Pyx_dict_takes_plain_names_quietly(target))
        return 0;
    values = static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(count > 0 ? count : 1) * sizeof(PyObject *)));
    if (!values)
        return 0;  // the two passes meet the lack of memory in their own way
    if (__Pyx_import_direct_values(v, all, skip_underscores, values)) {
        PyObject *const *names = PySequence_Fast_ITEMS(all);
        ret = 1;
        for (Py_ssize_t i = 0; i < count; i++) {
            if (!values[i])
                continue;  // skipped by the underscore rule
            if (__Pyx_dict_store_interned(target, names[i], values[i]) < 0) {
                ret = -1;
                break;
            }
        }
    }
    PyMem_Free(values);
    return ret;
}
