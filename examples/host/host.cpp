// An embedding host that runs tarnivole.ray as its main module.
//
// It starts the CPython it is built against (3.10 to 3.15), loads the
// module's shared object itself, sets the exported flag
// __pyx_module_is_main_tarnivole__ray, and then imports the module: the
// interpreter finds the same, already loaded shared object, and the module
// names itself "__main__".
//
// Usage: tarnivole-host PATH/TO/tarnivole/ray.cpython-3XY-<platform>.so
// The folder above tarnivole/ is put first on sys.path; tarnivole_train must
// be importable (the current folder is on the path too).
//
// build.py names the interpreter the host is built against
// (TARNIVOLE_HOST_PYTHON, its executable): the host starts as that program,
// so that its prefix, and with it the standard library, are that
// interpreter's. Left to itself an embedded interpreter looks for "python3"
// on PATH, which may find another CPython of the same version (a system's
// own, whose standard library builds zlib into its executable).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef TARNIVOLE_HOST_PYTHON
#error "build.py defines TARNIVOLE_HOST_PYTHON, the executable of the interpreter the host is built against"
#endif

#include <dlfcn.h>
#include <libgen.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static int fail(const char *what)
{
    std::fprintf(stderr, "tarnivole-host: %s\n", what);
    return 1;
}

// Starts the interpreter as TARNIVOLE_HOST_PYTHON, with signal handlers as
// Py_Initialize installs them. Exits the process where it cannot start.
static void start_interpreter(void)
{
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, TARNIVOLE_HOST_PYTHON);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        Py_ExitStatusException(status);
}

// Puts the folder that holds tarnivole/ and the current folder on sys.path.
static int extend_path(const char *so_path)
{
    char copy[4096];
    std::snprintf(copy, sizeof copy, "%s", so_path);
    const char *site = dirname(dirname(copy));
    PyObject *path = PySys_GetObject("path");  // borrowed
    PyObject *site_str = PyUnicode_DecodeFSDefault(site);
    PyObject *here = PyUnicode_FromString("");
    int rc = -1;
    if (path && site_str && here && PyList_Insert(path, 0, here) == 0 && PyList_Insert(path, 0, site_str) == 0)
        rc = 0;
    Py_XDECREF(here);
    Py_XDECREF(site_str);
    return rc;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return fail("usage: tarnivole-host PATH/TO/tarnivole/ray.cpython-310-<platform>.so");
    const char *so_path = argv[1];

    // Load the shared object and set the flag before the module's exec runs.
    void *handle = dlopen(so_path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return fail(dlerror());
    auto *is_main = static_cast<int *>(dlsym(handle, "__pyx_module_is_main_tarnivole__ray"));
    if (!is_main)
        return fail("the shared object does not export __pyx_module_is_main_tarnivole__ray");
    *is_main = 1;

    start_interpreter();
    int status = 1;
    PyObject *module = nullptr;
    PyObject *name = nullptr;
    if (extend_path(so_path) < 0)
        goto done;
    module = PyImport_ImportModule("tarnivole.ray");
    if (!module)
        goto done;
    name = PyObject_GetAttrString(module, "__name__");
    if (!name)
        goto done;
    std::printf("tarnivole.ray runs as %s\n", PyUnicode_AsUTF8(name));
    std::fflush(stdout);  // before Python writes to the same stream
    status = PyRun_SimpleString(
        "import sys\n"
        "main = sys.modules['tarnivole.ray']\n"
        "names = [n for n in vars(main) if not n.startswith('_')]\n"
        "print(f'{len(names)} names from tarnivole_train: {\", \".join(names[:5])}')\n") == 0 ? 0 : 1;
done:
    if (PyErr_Occurred())
        PyErr_Print();
    Py_XDECREF(name);
    Py_XDECREF(module);
    if (Py_FinalizeEx() < 0)
        status = 1;
    return status;
}
