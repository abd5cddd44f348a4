// The star import's guard over the source module's dict. Any insertion,
// deletion or clearing counts as a change; a value replaced under an existing
// key does not have to. Up to 3.11 the dict's version tag answers. From 3.12,
// where that tag is deprecated, a dict watcher does: the module adds one
// watcher per process and watches one dict at a time, both recorded in the
// module state (__pyx_dict_watch); when no watcher or watch can be had, the
// guard answers "changed" and the star import takes the attribute protocol.
#include "dict_guard.h"

#if __PYX_DICT_WATCHERS

// The watcher's callback: marks the watched dict changed unless only a value
// was replaced.
static int __Pyx_DictGuard_Event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *new_value)
{
    (void)key;
    (void)new_value;
    __Pyx_DictWatch *watch = &__pyx_mstate_global->__pyx_dict_watch;
    if (dict == watch->dict && event != PyDict_EVENT_MODIFIED)
        watch->changed = 1;
    return 0;
}

static void __Pyx_DictGuard_Start(__Pyx_DictGuard *guard, PyObject *dict)
{
    __Pyx_DictWatch *watch = &__pyx_mstate_global->__pyx_dict_watch;
    guard->dict = dict;
    guard->watching = 0;
    if (!watch->watcher_added) {
        int id = PyDict_AddWatcher(__Pyx_DictGuard_Event);
        if (id < 0) {
            PyErr_Clear();
            return;
        }
        watch->watcher_id = id;
        watch->watcher_added = 1;
    }
    if (watch->dict || PyDict_Watch(watch->watcher_id, dict) < 0) {
        PyErr_Clear();
        return;
    }
    watch->dict = dict;
    watch->changed = 0;
    guard->watching = 1;
}

static inline int __Pyx_DictGuard_Changed(const __Pyx_DictGuard *guard)
{
    return !guard->watching || __pyx_mstate_global->__pyx_dict_watch.changed;
}

static void __Pyx_DictGuard_Stop(__Pyx_DictGuard *guard)
{
    __Pyx_DictWatch *watch = &__pyx_mstate_global->__pyx_dict_watch;
    if (!guard->watching)
        return;
    // Unwatching fails only for a non-dict, which a guarded dict is not;
    // keep whatever exception is pending.
    PyObject *exc = PyErr_GetRaisedException();
    if (PyDict_Unwatch(watch->watcher_id, guard->dict) < 0)
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
    watch->dict = nullptr;
    guard->watching = 0;
}

#else

static void __Pyx_DictGuard_Start(__Pyx_DictGuard *guard, PyObject *dict)
{
    guard->dict = dict;
    guard->version = __Pyx_PyDict_VersionTag(dict);
}

static inline int __Pyx_DictGuard_Changed(const __Pyx_DictGuard *guard)
{
    return __Pyx_PyDict_VersionTag(guard->dict) != guard->version;
}

static void __Pyx_DictGuard_Stop(__Pyx_DictGuard *guard)
{
    (void)guard;
}

#endif
