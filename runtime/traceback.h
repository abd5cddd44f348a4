// Error reporting: the per-line code-object cache and the traceback entry
// added when module execution fails.
#ifndef TARNIVOLE_RUNTIME_TRACEBACK_H
#define TARNIVOLE_RUNTIME_TRACEBACK_H

#include "state.h"

// Cached code object for `code_line`: new reference, or null (no exception).
static __Pyx_CachedCodeObjectType *__pyx_find_code_object(int code_line);

// Caches `code_object` (borrowed) under `code_line`; silent on failure.
static void __pyx_insert_code_object(int code_line, __Pyx_CachedCodeObjectType *code_object);

// Adds an entry (funcname, filename, py_line) to the pending exception's
// traceback, over the module's globals.
static void __Pyx_AddTraceback(const char *funcname, int c_line, int py_line, const char *filename);

#endif  // TARNIVOLE_RUNTIME_TRACEBACK_H
