// Import of the training package: __Pyx_Import returns it, taken from the
// module table when it is there with every name asked for, else imported
// through the interpreter's import function. (Copying its names into this
// module is the star import's: star_import.cpp.)
#include "import.h"

// A new list holding a new reference to each of the `n` objects at `src`.
static PyObject *__Pyx_PyList_FromArray(PyObject *const *src, Py_ssize_t n)
{
    PyObject *res = PyList_New(n);
    if (!res)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
#if __PYX_STABLE_ABI
        // The call that stores into a new list's empty slot (it cannot
        // fail for an index within the list).
        PyList_SetItem(res, i, Py_NewRef(src[i]));
#else
        PyList_SET_ITEM(res, i, Py_NewRef(src[i]));
#endif
    }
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
