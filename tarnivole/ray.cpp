// tarnivole.ray module set-up (state, version check, strings, registration) and __test__ = {}
//
// An alias of the training package tarnivole_train. A traceback entry of
// "init tarnivole.ray" names line 1 above for a failure of the module's
// set-up or of its __test__ assignment, and line 7 below for a failure of
// the one statement that imports the package's public names:
// from tarnivole_train import *
//
// This file holds the entry point, the module definition, and the create
// and exec slots; the support routines under runtime/ are included here so
// the module is one compilation unit whose only exported symbols are
// PyInit_ray and the is-main flag.
#include "../runtime/state.h"

#include "../runtime/constants.h"
#include "../runtime/import.h"
#include "../runtime/traceback.h"

#include "../runtime/constants.cpp"
#include "../runtime/import.cpp"
#include "../runtime/traceback.cpp"

// Packed version of the headers the module is built against.
inline constexpr std::uint64_t __pyx_ct_version = PY_VERSION_HEX;

// Source lines shown in traceback entries: the star import, and the rest.
inline constexpr int __pyx_line_star_import = 7;
inline constexpr int __pyx_line_setup = 1;

static PyObject *__pyx_pymod_create(PyObject *spec, PyModuleDef *def);
static int __pyx_pymod_exec_ray(PyObject *__pyx_pyinit_module);

static PyMethodDef __pyx_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot __pyx_moduledef_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(__pyx_pymod_create)},
    {Py_mod_exec, reinterpret_cast<void *>(__pyx_pymod_exec_ray)},
    {0, nullptr},
};

// Writable: PyModuleDef_Init completes the head.
static PyModuleDef __pyx_moduledef = {
    PyModuleDef_HEAD_INIT,
    "ray",                  // m_name
    nullptr,                // m_doc
    0,                      // m_size: no per-module storage
    __pyx_methods,          // m_methods
    __pyx_moduledef_slots,  // m_slots
    nullptr,                // m_traverse
    nullptr,                // m_clear
    nullptr,                // m_free
};

static inline PyObject *__Pyx_NewRef(PyObject *obj)
{
    Py_INCREF(obj);
    return obj;
}

// The module state is process-wide, so only the first interpreter that
// creates the module may use it.
static int __Pyx_check_single_interpreter(void)
{
    static std::int64_t main_interpreter_id = -1;
    std::int64_t current_id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (current_id == -1)
        return -1;
    if (main_interpreter_id == -1) {
        main_interpreter_id = current_id;
        return 0;
    }
    if (current_id != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

// Copies spec.<from_name> into moddict[to_name]; a missing attribute is
// skipped, and None is skipped unless `allow_none`.
static int __Pyx_copy_spec_to_module(PyObject *spec, PyObject *moddict, const char *from_name,
                                     const char *to_name, int allow_none)
{
    PyObject *value = PyObject_GetAttrString(spec, from_name);
    int result = 0;
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (allow_none || value != Py_None)
        result = PyDict_SetItemString(moddict, to_name, value);
    Py_DECREF(value);
    return result;
}

static PyObject *__pyx_pymod_create(PyObject *spec, PyModuleDef *def)
{
    (void)def;
    PyObject *modname;
    PyObject *module;
    PyObject *moddict;
    if (__Pyx_check_single_interpreter())
        return nullptr;
    if (__pyx_m)
        return __Pyx_NewRef(__pyx_m);
    modname = PyObject_GetAttrString(spec, "name");
    if (!modname)
        return nullptr;
    module = PyModule_NewObject(modname);
    Py_DECREF(modname);
    if (!module)
        return nullptr;
    moddict = PyModule_GetDict(module);
    if (!moddict)
        goto bad;
    if (__Pyx_copy_spec_to_module(spec, moddict, "loader", "__loader__", 1) < 0)
        goto bad;
    if (__Pyx_copy_spec_to_module(spec, moddict, "origin", "__file__", 1) < 0)
        goto bad;
    if (__Pyx_copy_spec_to_module(spec, moddict, "parent", "__package__", 1) < 0)
        goto bad;
    if (__Pyx_copy_spec_to_module(spec, moddict, "submodule_search_locations", "__path__", 0) < 0)
        goto bad;
    return module;
bad:
    Py_DECREF(module);
    return nullptr;
}

static int __Pyx_InitGlobals(void)
{
    return 0;
}

static int __pyx_pymod_exec_ray(PyObject *__pyx_pyinit_module)
{
    int stringtab_initialized = 0;
    __pyx_mstatetype *__pyx_mstate = nullptr;
    int __pyx_lineno = 0;
    const char *__pyx_filename = nullptr;
    const int __pyx_clineno = 0;
    PyObject *__pyx_t_1 = nullptr;  // the body's temporary

    // Re-initialisation guard: a nested or repeated exec of the same module
    // is a no-op; another module object is refused.
    if (__pyx_m) {
        if (__pyx_m == __pyx_pyinit_module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'ray' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    __pyx_m = __Pyx_NewRef(__pyx_pyinit_module);
    __pyx_mstate = __pyx_mstate_global;

#define __PYX_FAIL(line)                  \
    do {                                  \
        __pyx_lineno = (line);            \
        __pyx_filename = __pyx_f[0];      \
        goto __pyx_L1_error;              \
    } while (0)

    __pyx_mstate->__pyx_d = PyModule_GetDict(__pyx_m);
    if (!__pyx_mstate->__pyx_d)
        __PYX_FAIL(__pyx_line_setup);
    Py_INCREF(__pyx_mstate->__pyx_d);
    __pyx_mstate->__pyx_b = __Pyx_PyImport_AddModuleRef("builtins");
    if (!__pyx_mstate->__pyx_b)
        __PYX_FAIL(__pyx_line_setup);
    __pyx_mstate->__pyx_cython_runtime = __Pyx_PyImport_AddModuleRef("cython_runtime");
    if (!__pyx_mstate->__pyx_cython_runtime)
        __PYX_FAIL(__pyx_line_setup);
    if (PyObject_SetAttrString(__pyx_m, "__builtins__", __pyx_mstate->__pyx_b) < 0)
        __PYX_FAIL(__pyx_line_setup);

    __Pyx_init_runtime_version();
    if (__Pyx_check_binary_version(__pyx_ct_version, __Pyx_get_runtime_version(), 0) < 0)
        __PYX_FAIL(__pyx_line_setup);

    __pyx_mstate->__pyx_empty_tuple = PyTuple_New(0);
    if (!__pyx_mstate->__pyx_empty_tuple)
        __PYX_FAIL(__pyx_line_setup);
    __pyx_mstate->__pyx_empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (!__pyx_mstate->__pyx_empty_bytes)
        __PYX_FAIL(__pyx_line_setup);
    __pyx_mstate->__pyx_empty_unicode = PyUnicode_FromStringAndSize("", 0);
    if (!__pyx_mstate->__pyx_empty_unicode)
        __PYX_FAIL(__pyx_line_setup);

    if (__Pyx_InitConstants(__pyx_mstate) < 0)
        __PYX_FAIL(__pyx_line_setup);
    stringtab_initialized = 1;
    if (__Pyx_InitGlobals() < 0)
        __PYX_FAIL(__pyx_line_setup);

    if (__pyx_module_is_main_tarnivole__ray) {
        if (PyObject_SetAttr(__pyx_m, __Pyx_String(__pyx_mstate, __Pyx_StringId::name),
                             __Pyx_String(__pyx_mstate, __Pyx_StringId::main)) < 0)
            __PYX_FAIL(__pyx_line_setup);
    }
    {
        PyObject *modules = PyImport_GetModuleDict();
        if (!modules)
            __PYX_FAIL(__pyx_line_setup);
        if (!PyDict_GetItemString(modules, "tarnivole.ray")) {
            if (PyDict_SetItemString(modules, "tarnivole.ray", __pyx_m) < 0)
                __PYX_FAIL(__pyx_line_setup);
        }
    }

    // Module body: from tarnivole_train import *; __test__ = {}
    {
        PyObject *__pyx_imported_names[] = {__Pyx_String(__pyx_mstate, __Pyx_StringId::star)};
        __pyx_t_1 = __Pyx_Import(__Pyx_String(__pyx_mstate, __Pyx_StringId::tarnivole_train),
                                 __pyx_imported_names, 1, nullptr, 0);
    }
    if (!__pyx_t_1)
        __PYX_FAIL(__pyx_line_star_import);
    if (__pyx_import_star(__pyx_t_1) < 0)
        __PYX_FAIL(__pyx_line_star_import);
    Py_CLEAR(__pyx_t_1);
    __pyx_t_1 = PyDict_New();
    if (!__pyx_t_1)
        __PYX_FAIL(__pyx_line_setup);
    if (PyDict_SetItem(__pyx_mstate->__pyx_d, __Pyx_String(__pyx_mstate, __Pyx_StringId::test),
                       __pyx_t_1) < 0)
        __PYX_FAIL(__pyx_line_setup);
    Py_CLEAR(__pyx_t_1);
    return __pyx_m ? 0 : -1;

#undef __PYX_FAIL

__pyx_L1_error:
    Py_XDECREF(__pyx_t_1);
    if (__pyx_mstate->__pyx_d && stringtab_initialized)
        __Pyx_AddTraceback("init tarnivole.ray", __pyx_clineno, __pyx_lineno, __pyx_filename);
    {
        PyObject *module = __pyx_m;
        __pyx_m = nullptr;
        Py_DECREF(module);
    }
    return __pyx_m ? 0 : -1;
}

PyMODINIT_FUNC PyInit_ray(void)
{
    return PyModuleDef_Init(&__pyx_moduledef);
}
