// Error reporting. Code objects for traceback entries are cached per source
// line in a sorted array that grows by 64 entries and is never freed, so a
// failure at a line already seen in this process reuses its code object.
#include "traceback.h"

// Room added to the cache each time it is full.
inline constexpr int __Pyx_code_cache_step = 64;

// Position of the first entry whose key is not less than `code_line`, or
// `count` when every key is smaller. `count` must be at least 1.
static int __pyx_bisect_code_objects(const __Pyx_CodeObjectCacheEntry *entries, int count,
                                     int code_line)
{
    int end = count - 1;
    if (end >= 0 && entries[end].code_line < code_line)
        return count;
    int start = 0;
    int mid = 0;
    while (start < end) {
        mid = start + (end - start) / 2;
        if (code_line < entries[mid].code_line)
            end = mid;
        else if (code_line > entries[mid].code_line)
            start = mid + 1;
        else
            return mid;
    }
    return code_line <= entries[mid].code_line ? mid : mid + 1;
}

static __Pyx_CachedCodeObjectType *__pyx__find_code_object(const __Pyx_CodeObjectCache *code_cache,
                                                           int code_line)
{
    if (!code_cache->entries)
        return nullptr;
    int pos = __pyx_bisect_code_objects(code_cache->entries, code_cache->count, code_line);
    if (pos >= code_cache->count || code_cache->entries[pos].code_line != code_line)
        return nullptr;
    __Pyx_CachedCodeObjectType *code_object = code_cache->entries[pos].code_object;
    Py_INCREF(code_object);
    return code_object;
}

static __Pyx_CachedCodeObjectType *__pyx_find_code_object(int code_line)
{
    const __Pyx_CodeObjectCache *code_cache = &__pyx_mstate_global->__pyx_code_cache;
    return __pyx__find_code_object(code_cache, code_line);
}

static void __pyx__insert_code_object(__Pyx_CodeObjectCache *code_cache, int code_line,
                                      __Pyx_CachedCodeObjectType *code_object)
{
    __Pyx_CodeObjectCacheEntry *entries = code_cache->entries;
    if (!entries) {
        entries = static_cast<__Pyx_CodeObjectCacheEntry *>(
            PyMem_Malloc(__Pyx_code_cache_step * sizeof(__Pyx_CodeObjectCacheEntry)));
        if (!entries)
            return;
        code_cache->entries = entries;
        code_cache->count = 1;
        code_cache->max_count = __Pyx_code_cache_step;
        entries[0].code_object = code_object;
        entries[0].code_line = code_line;
        Py_INCREF(code_object);
        return;
    }
    int pos = __pyx_bisect_code_objects(entries, code_cache->count, code_line);
    if (pos < code_cache->count && entries[pos].code_line == code_line) {
        // Take the new reference before dropping the old one: re-storing the
        // same object keeps its count, and a deallocation sees a consistent cache.
        __Pyx_CachedCodeObjectType *tmp = entries[pos].code_object;
        entries[pos].code_object = code_object;
        Py_INCREF(code_object);
        Py_DECREF(tmp);
        return;
    }
    if (code_cache->count == code_cache->max_count) {
        int new_max = code_cache->max_count + __Pyx_code_cache_step;
        entries = static_cast<__Pyx_CodeObjectCacheEntry *>(PyMem_Realloc(
            code_cache->entries, static_cast<size_t>(new_max) * sizeof(__Pyx_CodeObjectCacheEntry)));
        if (!entries)
            return;
        code_cache->entries = entries;
        code_cache->max_count = new_max;
    }
    for (int i = code_cache->count; i > pos; i--)
        entries[i] = entries[i - 1];
    entries[pos].code_object = code_object;
    entries[pos].code_line = code_line;
    code_cache->count++;
    Py_INCREF(code_object);
}

static void __pyx_insert_code_object(int code_line, __Pyx_CachedCodeObjectType *code_object)
{
    __Pyx_CodeObjectCache *code_cache = &__pyx_mstate_global->__pyx_code_cache;
    __pyx__insert_code_object(code_cache, code_line, code_object);
}

// Moves the pending exception out of `tstate`; none is pending afterwards.
static void __Pyx_ErrFetchInState(PyThreadState *tstate, PyObject **type, PyObject **value,
                                  PyObject **tb)
{
    __Pyx_PyErr_MoveOut(tstate, type, value, tb);
}

// Moves (type, value, tb) into `tstate`, then releases what was pending
// there, so the state is consistent before any release runs.
static void __Pyx_ErrRestoreInState(PyThreadState *tstate, PyObject *type, PyObject *value,
                                    PyObject *tb)
{
    PyObject *tmp_type;
    PyObject *tmp_value;
    PyObject *tmp_tb;
    __Pyx_PyErr_MoveIn(tstate, type, value, tb, &tmp_type, &tmp_value, &tmp_tb);
    Py_XDECREF(tmp_type);
    Py_XDECREF(tmp_value);
    Py_XDECREF(tmp_tb);
}

// An empty code object naming the failing function, file and line. The
// secondary line `c_line` is not shown.
static PyCodeObject *__Pyx_CreateCodeObjectForTraceback(const char *funcname, int c_line,
                                                        int py_line, const char *filename)
{
    (void)c_line;
    return PyCode_NewEmpty(filename, funcname, py_line);
}

static void __Pyx_AddTraceback(const char *funcname, int c_line, int py_line, const char *filename)
{
    PyThreadState *tstate = __Pyx_PyThreadState_Current();
    PyFrameObject *py_frame = nullptr;
    PyCodeObject *py_code = __pyx_find_code_object(py_line);
    if (!py_code) {
        PyObject *ptype;
        PyObject *pvalue;
        PyObject *ptraceback;
        __Pyx_ErrFetchInState(tstate, &ptype, &pvalue, &ptraceback);
        py_code = __Pyx_CreateCodeObjectForTraceback(funcname, c_line, py_line, filename);
        if (!py_code) {
            // The creation's own exception replaces the one pending on entry.
            Py_XDECREF(ptype);
            Py_XDECREF(pvalue);
            Py_XDECREF(ptraceback);
            return;
        }
        __Pyx_ErrRestoreInState(tstate, ptype, pvalue, ptraceback);
        __pyx_insert_code_object(py_line, py_code);
    }
    py_frame = __Pyx_PyFrame_NewPending(tstate, py_code, __pyx_mstate_global->__pyx_d);
    if (!py_frame)
        goto bad;
    __Pyx_PyFrame_SetLineNumber(py_frame, py_line);
    PyTraceBack_Here(py_frame);
bad:
    Py_DECREF(py_code);
    Py_XDECREF(py_frame);
}
