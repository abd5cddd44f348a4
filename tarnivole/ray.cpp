// tarnivole.ray module set-up (state, version check, strings, registration) and __test__ = {}
//
// An alias of the training package tarnivole_train. A traceback entry of
// "init tarnivole.ray" names line 1 above for a failure of the module's
// set-up or of its __test__ assignment, and line 7 below for a failure of
// the one statement that imports the package's public names:
// from tarnivole_train import *
//
// This file holds the entry point, the module definition, and the create
// and exec slots. The support routines under runtime/ are included here, not
// compiled on their own: the module is one compilation unit (meson.build says
// why).
#include "../runtime/state.h"

#include "../runtime/constants.h"
#include "../runtime/import.h"
#include "../runtime/star_import.h"
#include "../runtime/traceback.h"

#include "../runtime/constants.cpp"
#include "../runtime/import.cpp"
#include "../runtime/star_fast.cpp"
#include "../runtime/star_import.cpp"
#include "../runtime/traceback.cpp"

// Packed version the module is built for: the headers' in a version-specific
// build, the limited API's (3.10) in the stable-ABI build.
inline constexpr std::uint64_t __pyx_ct_version = __PYX_API_VERSION;

// Source lines shown in traceback entries: the star import, and the rest.
inline constexpr int __pyx_line_star_import = 7;
inline constexpr int __pyx_line_setup = 1;

// The module's one source file name, shown in traceback entries.
static const char *const __pyx_f[] = {"tarnivole/ray.cpp"};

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
    __PYX_MODULEDEF_HEAD_INIT,
    "ray",                  // m_name
    nullptr,                // m_doc
    0,                      // m_size: no per-module storage
    __pyx_methods,          // m_methods
    __pyx_moduledef_slots,  // m_slots
    nullptr,                // m_traverse
    nullptr,                // m_clear
    nullptr,                // m_free
};

// The module state is process-wide, so only the first interpreter that
// creates the module may use it. An interpreter is told by its ID, which a
// second interpreter of the process does not share, and by its module table
// (PyImport_GetModuleDict), which only it has: an embedding host that ends
// the interpreter (Py_FinalizeEx) and starts another (Py_Initialize) gets a
// new main interpreter with the same ID, whose module table is another
// object. The first interpreter's table is held (one reference, for the
// life of the process), so that its memory is never freed and no object of a
// later interpreter can have its address: the main interpreter's allocator
// frees no block that is still referenced when it ends (the module's C-level
// tests restart the interpreter and check it). The held table is only
// compared, never read: after its interpreter ended nothing of it may be
// touched. So the restarted interpreter, like a second one, gets the
// ImportError below, before anything of the first interpreter's (the
// module, the globals, the strings, which 3.12 and later free at the end of
// the interpreter whatever references are held) is touched; nothing is
// registered with the interpreter to tell it.
static PyObject *__pyx_first_module_table = nullptr;

static int __Pyx_check_single_interpreter(void)
{
    static std::int64_t main_interpreter_id = -1;
    std::int64_t current_id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (current_id == -1)
        return -1;
    PyObject *module_table = PyImport_GetModuleDict();
    if (main_interpreter_id == -1) {
        main_interpreter_id = current_id;
        __pyx_first_module_table = Py_XNewRef(module_table);
        return 0;
    }
    if (current_id != main_interpreter_id || module_table != __pyx_first_module_table) {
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
    __PYX_MARK(create_begin);
    PyObject *modname;
    PyObject *module;
    PyObject *moddict;
    if (__Pyx_check_single_interpreter())
        return nullptr;
    if (__pyx_m)
        return Py_NewRef(__pyx_m);
    modname = PyObject_GetAttrString(spec, "name");
    if (!modname)
        return nullptr;
    module = __Pyx_PyModule_NewObject(modname);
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
    __PYX_MARK(create_end);
    return module;
bad:
    Py_DECREF(module);
    return nullptr;
}

// Exec, step by step. Each step returns 0, or -1 with an exception set; the
// driver below turns a failure into the traceback entry of its line.

// Re-initialisation guard: 1 when `module` is this module already (a nested
// or repeated exec, which changes nothing), 0 when no module is made yet, -1
// with RuntimeError for another module object.
static int __pyx_exec_already_done(PyObject *module)
{
    if (!__pyx_m)
        return 0;
    if (__pyx_m == module)
        return 1;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'ray' has already been imported. Re-initialisation is not supported.");
    return -1;
}

// The globals, builtins and shared runtime module, held by the state, and
// the module's __builtins__.
static int __pyx_exec_bind_globals(__pyx_mstatetype *st)
{
    st->__pyx_d = PyModule_GetDict(__pyx_m);
    if (!st->__pyx_d)
        return -1;
    Py_INCREF(st->__pyx_d);
    st->__pyx_b = __Pyx_PyImport_AddModuleRef("builtins");
    if (!st->__pyx_b)
        return -1;
    st->__pyx_cython_runtime = __Pyx_PyImport_AddModuleRef("cython_runtime");
    if (!st->__pyx_cython_runtime)
        return -1;
    return PyObject_SetAttrString(__pyx_m, "__builtins__", st->__pyx_b);
}

// The warning when the running interpreter is not the one built for: the
// version-specific module is built for one version; the stable-ABI module
// for 3.10 and every later one, so only an older one warns.
inline constexpr int __pyx_allow_newer = __PYX_STABLE_ABI ? 1 : 0;

static int __pyx_exec_check_version(void)
{
    __Pyx_init_runtime_version();
    return __Pyx_check_binary_version(__pyx_ct_version, __Pyx_get_runtime_version(), __pyx_allow_newer);
}

// The empty tuple, bytes and str the state holds.
static int __pyx_exec_make_empties(__pyx_mstatetype *st)
{
    st->__pyx_empty_tuple = PyTuple_New(0);
    if (!st->__pyx_empty_tuple)
        return -1;
    st->__pyx_empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (!st->__pyx_empty_bytes)
        return -1;
    st->__pyx_empty_unicode = PyUnicode_FromStringAndSize("", 0);
    return st->__pyx_empty_unicode ? 0 : -1;
}

// The module's fixed key in the module table.
static const char __pyx_module_key[] = "tarnivole.ray";

// "__main__" as the module's name when an embedding host asked for it, and
// the module's entry in the module table unless it has one; *registered
// tells whether this exec made that entry.
static int __pyx_exec_name_and_register(__pyx_mstatetype *st, int *registered)
{
    if (__pyx_module_is_main_tarnivole__ray) {
        if (PyObject_SetAttr(__pyx_m, __Pyx_String(st, __Pyx_StringId::name),
                             __Pyx_String(st, __Pyx_StringId::main)) < 0)
            return -1;
    }
    PyObject *modules = PyImport_GetModuleDict();
    if (!modules)
        return -1;
    if (PyDict_GetItemString(modules, __pyx_module_key))
        return 0;
    if (PyDict_SetItemString(modules, __pyx_module_key, __pyx_m) < 0)
        return -1;
    *registered = 1;
    return 0;
}

// After a failed exec: the module-table entry this exec made, removed where
// it still holds the failed module (the import system removes the entry of
// the spec's own name, which is this one's only where the spec names
// tarnivole.ray; a module loaded under another name, a vendored copy,
// would leave its failed module behind under tarnivole.ray, for a later
// import of that name to return). The pending exception is set aside
// meanwhile and stays the failure's; an entry that cannot be removed (for
// memory) is left as it is.
static void __pyx_exec_unregister(void)
{
    __Pyx_PendingError pending;
    __Pyx_PyErr_SetAside(&pending);
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *key = PyUnicode_FromString(__pyx_module_key);
    PyObject *entry = modules && key ? PyDict_GetItemWithError(modules, key) : nullptr;
    if (entry == __pyx_m)
        PyDict_DelItem(modules, key);
    Py_XDECREF(key);
    PyErr_Clear();
    __Pyx_PyErr_PutBack(&pending);
}

// The body's first statement: from tarnivole_train import *
static int __pyx_exec_star_import(__pyx_mstatetype *st)
{
    PyObject *imported_names[] = {__Pyx_String(st, __Pyx_StringId::star)};
    PyObject *package = __Pyx_Import(__Pyx_String(st, __Pyx_StringId::tarnivole_train), imported_names, 1,
                                     nullptr, 0);
    if (!package)
        return -1;
    __PYX_MARK(import_end);
    int result = __pyx_import_star(package);
    __PYX_MARK(star_end);
    Py_DECREF(package);
    return result;
}

// The body's second statement: __test__ = {}
static int __pyx_exec_set_test(__pyx_mstatetype *st)
{
    PyObject *test = PyDict_New();
    if (!test)
        return -1;
    int result = PyDict_SetItem(st->__pyx_d, __Pyx_String(st, __Pyx_StringId::test), test);
    Py_DECREF(test);
    return result;
}

// Runs the steps in order. On any failure: the traceback entry of the
// failing step's line (once the globals and strings it needs exist), the
// module-table entry this exec made removed, then the module is dropped, so
// that a later import starts again.
static int __pyx_pymod_exec_ray(PyObject *__pyx_pyinit_module)
{
    __pyx_mstatetype *st = __pyx_mstate_global;
    int line = __pyx_line_setup;
    int strings_ready = 0;
    int registered = 0;
    int done = __pyx_exec_already_done(__pyx_pyinit_module);
    if (done != 0)
        return done > 0 ? 0 : -1;
    __pyx_m = Py_NewRef(__pyx_pyinit_module);
    __PYX_MARK(exec_begin);

    if (__pyx_exec_bind_globals(st) < 0)
        goto error;
    if (__pyx_exec_check_version() < 0)
        goto error;
    if (__pyx_exec_make_empties(st) < 0)
        goto error;
    __PYX_MARK(setup_end);
    if (__Pyx_InitConstants(st) < 0)
        goto error;
    strings_ready = 1;
    __PYX_MARK(strings_end);
    if (__pyx_exec_name_and_register(st, &registered) < 0)
        goto error;
    __PYX_MARK(register_end);
    line = __pyx_line_star_import;
    if (__pyx_exec_star_import(st) < 0)
        goto error;
    line = __pyx_line_setup;
    if (__pyx_exec_set_test(st) < 0)
        goto error;
    __PYX_MARK(exec_end);
    __PYX_PHASE_CLOCK_PUBLISH(__pyx_m);
    return 0;

error:
    if (st->__pyx_d && strings_ready)
        __Pyx_AddTraceback("init tarnivole.ray", 0, line, __pyx_f[0]);
    if (registered)
        __pyx_exec_unregister();
    {
        PyObject *module = __pyx_m;
        __pyx_m = nullptr;
        Py_DECREF(module);
    }
    return -1;
}

PyMODINIT_FUNC PyInit_ray(void)
{
    __PYX_MARK(init);
    return PyModuleDef_Init(&__pyx_moduledef);
}
