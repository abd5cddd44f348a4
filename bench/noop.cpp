// A trivial extension module for the import benchmark: loaded through the
// same multi-phase initialisation as tarnivole.ray, but its exec does nothing.
// Its import cost is the floor of loading any shared object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int noop_exec(PyObject *)
{
    return 0;
}

static PyModuleDef_Slot noop_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(noop_exec)},
    {0, nullptr},
};

static PyModuleDef noop_def = {
    PyModuleDef_HEAD_INIT, "noop", nullptr, 0, nullptr, noop_slots, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_noop(void)
{
    return PyModuleDef_Init(&noop_def);
}
