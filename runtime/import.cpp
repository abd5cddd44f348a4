// Import services. __Pyx_Import returns the training package, looking in the
// module table first; __pyx_import_star copies its public names into this
// module in two passes: gather every (name, value) into a staging dict, which
// leaves this module untouched if anything fails, then set them in order.
// Where no code but this module's can run and no fetch can fail, the names
// are stored straight into this module's dict instead (__Pyx_import_direct).
#include "import.h"

// Copies `length` references from `src` into `dest`, taking one each.
static void __Pyx_copy_object_array(PyObject *const *src, PyObject **dest, Py_ssize_t length)
{
    for (Py_ssize_t i = 0; i < length; i++) {
        PyObject *v = src[i];
        dest[i] = v;
        Py_INCREF(v);
    }
}

static PyObject *__Pyx_PyList_FromArray(PyObject *const *src, Py_ssize_t n)
{
    PyObject *res = PyList_New(n);
    if (!res)
        return nullptr;
    __Pyx_copy_object_array(src, reinterpret_cast<PyListObject *>(res)->ob_item, n);
    return res;
}

// Module-table entry for `qualname`: 1 with a new reference in *module,
// 0 when absent, -1 with an exception set.
static int __Pyx__Import_GetModule(PyObject *qualname, PyObject **module)
{
    PyObject *imported_module = PyImport_GetModule(qualname);
    if (!imported_module) {
        *module = nullptr;
        return PyErr_Occurred() ? -1 : 0;
    }
    *module = imported_module;
    return 1;
}

// As __Pyx__Import_GetModule, but an entry lacking any imported name counts
// as absent (0), so the import function is called.
static int __Pyx__Import_Lookup(PyObject *qualname, PyObject *const *imported_names,
                                Py_ssize_t len_imported_names, PyObject **module)
{
    PyObject *imported_module = nullptr;
    int outcome = __Pyx__Import_GetModule(qualname, &imported_module);
    if (outcome <= 0) {
        *module = nullptr;
        return outcome;
    }
    for (Py_ssize_t i = 0; i < len_imported_names; i++) {
        PyObject *imported_name = imported_names[i];
        int has_imported_attribute = __Pyx_PyObject_HasAttrSilent(imported_module, imported_name);
        if (!has_imported_attribute)
            goto not_found;
    }
    *module = imported_module;
    return 1;

not_found:
    Py_DECREF(imported_module);
    *module = nullptr;
    return 0;
}

__PYX_PHASE static PyObject *__Pyx__Import(PyObject *name, PyObject *const *imported_names,
                               Py_ssize_t len_imported_names, PyObject *qualname,
                               PyObject *moddict, int level)
{
    PyObject *module = nullptr;
    PyObject *empty_dict = nullptr;
    PyObject *from_list = nullptr;
    if (!qualname)
        qualname = name;
    int outcome = __Pyx__Import_Lookup(qualname, imported_names, len_imported_names, &module);
    if (outcome != 0)
        return module;  // 1: the table's reference passes on; -1: null
    empty_dict = PyDict_New();
    if (!empty_dict)
        goto bad;
    from_list = __Pyx_PyList_FromArray(imported_names, len_imported_names);
    if (!from_list)
        goto bad;
    module = PyImport_ImportModuleLevelObject(name, moddict, empty_dict, from_list, level);
bad:
    Py_XDECREF(from_list);
    Py_XDECREF(empty_dict);
    return module;
}

static PyObject *__Pyx_Import(PyObject *name, PyObject *const *imported_names,
                              Py_ssize_t len_imported_names, PyObject *qualname, int level)
{
    return __Pyx__Import(name, imported_names, len_imported_names, qualname,
                         __pyx_mstate_global->__pyx_d, level);
}

static int __Pyx_StrEq(const char *s1, const char *s2)
{
    while (*s1 != '\0' && *s1 == *s2) {
        s1++;
        s2++;
    }
    return *s1 == *s2;
}

// Whether a ready str's first code point is "_" (an empty str's is not).
static inline int __Pyx_ready_str_starts_with_underscore(PyObject *name)
{
    return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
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

// True for an exact, ready str whose first character is not "_". No type in
// the module type's MRO has an attribute of such a name: all of theirs are
// dunder names, and those types are immutable.
static inline __attribute__((always_inline)) int __Pyx_is_plain_name(PyObject *name)
{
    return PyUnicode_CheckExact(name) && __Pyx_PyUnicode_IsReady(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) != '_';
}

// Whether looking a str up in the source module's dict can run no code of
// the package's: true while every key is an exact str, since then only
// strings are compared and a second look-up cannot be told from the first.
// The keys are checked once per star import, when the first name is looked
// up, and the dict is guarded from then on; if it changes (a __getattr__
// hook adding globals), the rest of the star import takes the full
// attribute protocol.
enum class __Pyx_SourceKeys : int { unchecked, all_str, other };

struct __Pyx_SourceKeysCheck {
    __Pyx_SourceKeys state;
    __Pyx_DictGuard guard;  // started when the keys are checked
};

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

// Ends the guard of a check, if one was started.
static void __Pyx_source_keys_done(__Pyx_SourceKeysCheck *check)
{
    if (check->state == __Pyx_SourceKeys::all_str)
        __Pyx_DictGuard_Stop(&check->guard);
}

// getattr(v, name). For an exact module and a plain name the attribute
// protocol finds nothing on the type and reads the module's dict, so a hit
// there is returned directly (same object, same dict look-up); everything
// else, misses and lazy imports included, goes through the protocol with its
// hooks and errors.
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

// The sequence of names to import from `v`: its __all__ (*skip_underscores
// 0), or failing that the keys of its __dict__ (*skip_underscores 1). New
// reference, or null with an exception set.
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
    all = PyMapping_Keys(dict);
    Py_DECREF(dict);
    if (!all)
        return nullptr;
    *skip_underscores = 1;
    return all;
}

// Whether the name sequence is an exact list or tuple, whose items can be
// read in place (PySequence_Fast_*) without running any code.
static inline int __Pyx_names_in_place(PyObject *all)
{
    return PyList_CheckExact(all) || PyTuple_CheckExact(all);
}

// Entry `pos` of the name sequence, as PySequence_GetItem gives it: a new
// reference, or null with an exception set. An exact list or tuple is read in
// place, its length checked at each entry (code run by a fetch may change a
// list); past its end *end is set and no IndexError is made.
static inline PyObject *__Pyx_name_at(PyObject *all, Py_ssize_t pos, int *end)
{
    if (!__Pyx_names_in_place(all))
        return PySequence_GetItem(all, pos);
    if (pos < PySequence_Fast_GET_SIZE(all))
        return Py_NewRef(PySequence_Fast_GET_ITEM(all, pos));
    *end = 1;
    return nullptr;
}

// The staging dict for the names of `all`: sized for them all when their
// number is known, so that it never grows.
static PyObject *__Pyx_new_staging(PyObject *all)
{
    if (__Pyx_names_in_place(all))
        return __Pyx_PyDict_NewPresized(PySequence_Fast_GET_SIZE(all));
    return PyDict_New();
}

// First pass: store every public (name, value) of `v`, the names taken from
// `all`, into `locals`.
static int __Pyx_import_all_from(PyObject *locals, PyObject *v, PyObject *all, int skip_leading_underscores)
{
    int err = 0;
    __Pyx_SourceKeysCheck keys = {__Pyx_SourceKeys::unchecked, {}};
    for (Py_ssize_t pos = 0;; pos++) {
        int end = 0;
        PyObject *name = __Pyx_name_at(all, pos, &end);
        if (!name) {
            if (end)
                break;
            if (PyErr_ExceptionMatches(PyExc_IndexError))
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
        PyObject *value = __Pyx_GetSourceAttr(v, name, &keys);
        if (!value)
            err = -1;
        else
            err = PyDict_SetItem(locals, name, value);
        Py_DECREF(name);
        Py_XDECREF(value);
        if (err != 0)
            break;
    }
    __Pyx_source_keys_done(&keys);
    return err;
}

// Whether the module's type sets attributes generically: true for an exact
// module object, whose type is immutable.
static inline int __Pyx_module_sets_generically(PyObject *module)
{
    return Py_TYPE(module) == &PyModule_Type && PyModule_Type.tp_setattro == PyObject_GenericSetAttr;
}

// Whether setting `name` on `module` through the attribute protocol would be
// exactly a store into the module's dict. That holds for an exact module
// object, whose type sets attributes generically, and an exact, ready str
// naming no data descriptor of the module type or its bases; those types are
// immutable, and their data descriptors are listed in the compatibility
// header.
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

// Sets module.name = value. Where the attribute protocol would only store
// into the module's dict, this does that store directly, with the same
// interned key, result and exceptions, and skips the type look-up that
// dominates the cost of each name.
static int __Pyx_SetModuleAttr(PyObject *module, PyObject *name, PyObject *value)
{
    if (!__Pyx_setattr_is_dict_store(module, name))
        return PyObject_SetAttr(module, name, value);
    return __Pyx_dict_store_interned(PyModule_GetDict(module), name, value);
}

// Second pass, one name: refuse the module's own type names, else set it.
static int __pyx_import_star_set(__pyx_mstatetype *__pyx_mstate, PyObject *o, PyObject *py_name,
                                 const char *name)
{
    static const char *internal_type_names[] = {nullptr};
    static_assert(sizeof(internal_type_names) / sizeof(internal_type_names[0]) == 1,
                  "the star import's direct path sets every name: no name may be protected");
    (void)__pyx_mstate;  // not consulted: this module defines no types
    for (const char *const *type_name = internal_type_names; *type_name; type_name++) {
        if (__Pyx_StrEq(name, *type_name)) {
            PyErr_Format(PyExc_TypeError, "Cannot overwrite C type %s", name);
            return -1;
        }
    }
    if (__Pyx_SetModuleAttr(__pyx_m, py_name, o) < 0)
        return -1;
    return 0;
}

// UTF-8 text of `name`, valid while `name` and *utf8_name live. A compact
// ASCII str is its own UTF-8 and is read in place; any other name is encoded
// into a new bytes object stored in *utf8_name, with the encoder's errors.
static const char *__Pyx_name_as_utf8(PyObject *name, PyObject **utf8_name)
{
    if (PyUnicode_CheckExact(name) && __Pyx_PyUnicode_IsReady(name) && PyUnicode_IS_COMPACT_ASCII(name))
        return static_cast<const char *>(PyUnicode_DATA(name));
    *utf8_name = PyUnicode_AsUTF8String(name);
    return *utf8_name ? PyBytes_AS_STRING(*utf8_name) : nullptr;
}

// Whether storing plain names into `dict` can run no code: every key is an
// exact str (only strings are compared), and none is a plain name (no value
// is replaced, so no value is released, whose finalizer could run).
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
// null for a name the underscore rule skips), where the direct path can take
// them: names read from an exact list or tuple, each a plain compact ASCII
// str (or, from __dict__, one the underscore rule skips), each found in the
// dict of the exact source module, whose keys are all exact strs, and none
// a lazy import that the protocol would resolve first. Returns 1 then, else
// 0. Only looks: no code runs, nothing is stored, so the dict
// cannot change before the values are stored.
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

// Second pass without staging: every name set on __pyx_m straight into its
// dict, interned, in order, with the value it has in the source module's
// dict. Used where nothing in the first pass could fail or run code and
// storing into this module's dict cannot run code either (see the two
// checks above): then the order, the values, the interned keys and the
// errors are those of the staged passes. Storing can fail only for memory,
// which leaves the names before it set, as the staged pass would; a repeated
// name is stored again with the same value, which changes nothing. Returns
// 1 when it took the names, 0 when it does not apply (nothing is changed),
// -1 with an exception set.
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
        return 0;  // the staged passes meet the lack of memory in their own way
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

// Second pass: iterates the private staging dict in place instead of a list
// of (name, value) tuples made from it. Nothing else holds the dict, so the
// order and the values are those a snapshot would give.
__PYX_PHASE static int __pyx_import_star(PyObject *m)
{
    int ret = -1;
    int skip_underscores;
    __pyx_mstatetype *mstate = __pyx_mstate_global;
    PyObject *utf8_name = nullptr;
    PyObject *locals = nullptr;
    PyObject *all = __Pyx_star_names(m, &skip_underscores);
    if (!all)
        return -1;
    {
        int direct = __Pyx_import_direct(m, all, skip_underscores);
        if (direct != 0) {
            Py_DECREF(all);
            return direct < 0 ? -1 : 0;
        }
    }
    locals = __Pyx_new_staging(all);
    if (!locals)
        goto bad;
    if (__Pyx_import_all_from(locals, m, all, skip_underscores) < 0)
        goto bad;
    {
        Py_ssize_t pos = 0;
        PyObject *name;
        PyObject *import_obj;
        while (PyDict_Next(locals, &pos, &name, &import_obj)) {
            const char *s = __Pyx_name_as_utf8(name, &utf8_name);
            if (!s)
                goto bad;
            if (__pyx_import_star_set(mstate, import_obj, name, s) < 0)
                goto bad;
            Py_CLEAR(utf8_name);
        }
    }
    ret = 0;
bad:
    Py_DECREF(all);
    Py_XDECREF(locals);
    Py_XDECREF(utf8_name);
    return ret;
}
