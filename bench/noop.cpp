// A trivial extension module for the import benchmark: loaded through the
// same multi-phase initialisation as tarnivole.ray, but its exec does nothing.
// Its import cost is the floor of loading any shared object. Built with
// TARNIVOLE_PHASE_CLOCK (bench/phase_times.py), it keeps the alias's phase
// clock for its own two steps: loaded, and its exec entered.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../runtime/phase_clock.h"

static int noop_exec(PyObject *module)
{
    (void)module;
    __PYX_MARK(exec_begin);
    __PYX_PHASE_CLOCK_PUBLISH(module);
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
