// Import of a module by name, after a look in the module table.
#ifndef TARNIVOLE_RUNTIME_IMPORT_H
#define TARNIVOLE_RUNTIME_IMPORT_H

#include "state.h"

// Imports `name` with the from-list `imported_names`, or takes it straight
// from the module table (key `qualname`, `name` when null) when the entry
// there has every imported name. New reference, or null with an exception.
static PyObject *__Pyx_Import(PyObject *name, PyObject *const *imported_names,
                              Py_ssize_t len_imported_names, PyObject *qualname, int level);

#endif  // TARNIVOLE_RUNTIME_IMPORT_H
