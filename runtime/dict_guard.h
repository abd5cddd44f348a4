// The star import's guard over the source module's dict: tells whether the
// dict may have gained or lost keys since the guard was started.
#ifndef TARNIVOLE_RUNTIME_DICT_GUARD_H
#define TARNIVOLE_RUNTIME_DICT_GUARD_H

#include "state.h"

struct __Pyx_DictGuard {
    PyObject *dict;  // borrowed; guarded from Start to Stop
#if __PYX_DICT_WATCHERS
    int watching;  // whether the state's dict watch is on `dict`
#else
    std::uint64_t version;  // the dict's version tag at Start
#endif
};

static void __Pyx_DictGuard_Start(__Pyx_DictGuard *guard, PyObject *dict);

// 1 when the dict may have changed since Start (always, where no watch could
// be had), 0 when it has not.
static inline int __Pyx_DictGuard_Changed(const __Pyx_DictGuard *guard);

static void __Pyx_DictGuard_Stop(__Pyx_DictGuard *guard);

#endif  // TARNIVOLE_RUNTIME_DICT_GUARD_H
