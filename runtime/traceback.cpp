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

#if !__PYX_STABLE_ABI
// An empty code object naming the failing function, file and line. The
// secondary line `c_line` is not shown.
static PyCodeObject *__Pyx_CreateCodeObjectForTraceback(const char *funcname, int c_line,
                                                        int py_line, const char *filename)
{
    (void)c_line;
    return PyCode_NewEmpty(filename, funcname, py_line);
}

// The entry's frame over the module's globals, added to the pending
// exception's traceback.
static void __Pyx_AddTracebackFrame(PyCodeObject *py_code, int py_line)
{
    PyFrameObject *py_frame = __Pyx_PyFrame_NewPending(py_code, __pyx_mstate_global->__pyx_d);
    if (!py_frame)
        return;
    __Pyx_PyFrame_SetLineNumber(py_frame, py_line);
    PyTraceBack_Here(py_frame);
    Py_DECREF(py_frame);
}
#else
// The stable ABI makes neither an empty code object nor a frame, and reads
// no field of either. What stands in for them gives the same entry on every
// CPython from 3.10: the file, the line and the name, and no columns, so no
// caret line where the other builds print none.
//
// The code object: the source `line - 1` empty lines and then
//     def f(): yield
// compiled under the entry's file name (Py_CompileString), its generator
// function's code (the constant of the module's code that is a code object)
// renamed by code.replace: co_name, and from 3.11 co_qualname. Its first
// line is `line`.
//
// The frame: evaluating that generator's code over the module's globals
// (PyEval_EvalCode) makes a generator and runs none of its body; the
// generator's frame (gi_frame) has not started, so the entry takes the
// instruction it stands at, of the code's first line, `line`, and without
// columns on every version: 3.10 has no columns, and its unstarted frame's
// line is the code's first; 3.11 and 3.12 stand at RETURN_GENERATOR, 3.13 to
// 3.15 at the POP_TOP after it, both of the def's line and without columns
// (the whole function is on that line, so what the frame later shows is of
// it too). Its globals are the module's, as the other builds' frame's are;
// nothing is stored in them. The frame is then kept by the entry alone.
static PyCodeObject *__Pyx_CreateCodeObjectForTraceback(const char *funcname, int c_line,
                                                        int py_line, const char *filename)
{
    (void)c_line;
    static const char body[] = "def f(): yield\n";
    PyObject *result = nullptr;
    PyObject *name = PyUnicode_FromString(funcname);
    if (!name)
        return nullptr;
    // The module's lines are 1 and 7.
    size_t lines = py_line > 1 ? static_cast<size_t>(py_line - 1) : 0;
    char *source = static_cast<char *>(PyMem_Malloc(lines + sizeof(body)));
    if (!source) {
        Py_DECREF(name);
        PyErr_NoMemory();
        return nullptr;
    }
    for (size_t i = 0; i < lines; i++)
        source[i] = '\n';
    for (size_t i = 0; i < sizeof(body); i++)
        source[lines + i] = body[i];
    PyObject *module_code = Py_CompileString(source, filename, Py_file_input);
    PyMem_Free(source);
    PyObject *consts = module_code ? PyObject_GetAttrString(module_code, "co_consts") : nullptr;
    PyObject *function_code = nullptr;
    for (Py_ssize_t i = 0; consts && PyTuple_Check(consts) && i < PyTuple_Size(consts); i++) {
        PyObject *item = PyTuple_GetItem(consts, i);
        if (Py_TYPE(item) == Py_TYPE(module_code)) {
            function_code = item;
            break;
        }
    }
    PyObject *replace = function_code ? PyObject_GetAttrString(function_code, "replace") : nullptr;
    PyObject *args = replace ? PyTuple_New(0) : nullptr;
    PyObject *kwargs = args ? PyDict_New() : nullptr;
    if (kwargs && PyDict_SetItemString(kwargs, "co_name", name) == 0 &&
        (!__Pyx_running_at_least(0x030B0000) || PyDict_SetItemString(kwargs, "co_qualname", name) == 0))
        result = PyObject_Call(replace, args, kwargs);
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "tarnivole.ray: no code object for the traceback entry");
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(replace);
    Py_XDECREF(consts);
    Py_XDECREF(module_code);
    Py_DECREF(name);
    return reinterpret_cast<PyCodeObject *>(result);
}

// Up to 3.11, dropping a generator that never started runs its frame once to
// close it, which a trace or profile function would see (a call, an
// exception and a return of "init tarnivole.ray", which the other builds'
// frame never makes); from 3.12 closing it only marks it done. So on those
// versions, where a trace or profile function is set (or that cannot be
// told), the generator is kept instead, for the life of the process, in an
// array of the module's own, which only grows; it holds the frame and so
// the failed attempt's globals, which the state holds anyway. Where the
// array cannot grow, the generator is dropped. 1 when it was kept.
static PyObject **__pyx_kept_generators = nullptr;
static Py_ssize_t __pyx_kept_generators_count = 0;

static bool __Pyx_closing_is_watched(void)
{
    static const char *const watchers[] = {"gettrace", "getprofile"};
    for (const char *name : watchers) {
        PyObject *get = PySys_GetObject(name);  // borrowed
        PyObject *watcher = get ? PyObject_CallObject(get, nullptr) : nullptr;
        if (!watcher) {
            PyErr_Clear();
            return true;
        }
        bool none = watcher == Py_None;
        Py_DECREF(watcher);
        if (!none)
            return true;
    }
    return false;
}

static int __Pyx_keep_unstarted_generator(PyObject *generator)
{
    if (__Pyx_running_at_least(0x030C0000))
        return 0;
    __Pyx_PendingError pending;
    __Pyx_PyErr_SetAside(&pending);
    int kept = 0;
    if (__Pyx_closing_is_watched()) {
        size_t size = static_cast<size_t>(__pyx_kept_generators_count + 1) * sizeof(PyObject *);
        PyObject **grown = static_cast<PyObject **>(PyMem_Realloc(__pyx_kept_generators, size));
        if (grown) {
            __pyx_kept_generators = grown;
            __pyx_kept_generators[__pyx_kept_generators_count++] = generator;
            kept = 1;
        }
    }
    __Pyx_PyErr_PutBack(&pending);
    return kept;
}

// The entry's frame, made as above with the pending exception set aside, and
// added to its traceback. As PyFrame_New does on the running version (see
// __Pyx_PyFrame_NewPending): up to 3.13 no entry where the globals lack
// __builtins__, the exception left as it was; a failure (memory) replaces
// the pending exception with its own.
static void __Pyx_AddTracebackFrame(PyCodeObject *py_code, int py_line)
{
    (void)py_line;
    PyObject *globals = __pyx_mstate_global->__pyx_d;
    if (!__Pyx_running_at_least(__Pyx_frames_without_builtins_from)) {
        // The look-up PyFrame_New makes with the exception still pending: a
        // miss then fails the frame, leaving the exception.
        PyObject *key = PyUnicode_FromString("__builtins__");
        if (!key)
            return;
        PyObject *builtins = PyDict_GetItemWithError(globals, key);
        Py_DECREF(key);
        if (!builtins)
            return;
    }
    __Pyx_PendingError pending;
    __Pyx_PyErr_SetAside(&pending);
    PyObject *generator = PyEval_EvalCode(reinterpret_cast<PyObject *>(py_code), globals, globals);
    PyObject *frame = generator ? PyObject_GetAttrString(generator, "gi_frame") : nullptr;
    if (frame == Py_None)
        Py_CLEAR(frame);
    if (!frame && PyErr_Occurred()) {
        __Pyx_PyErr_Release(&pending);
    } else {
        __Pyx_PyErr_PutBack(&pending);
        if (frame)
            PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame));
    }
    // The generator is dropped once the entry holds the frame's instruction:
    // a dropped generator's frame that never started is taken as one that
    // passed its first instruction (3.13 and later: of the next line).
    // Dropping it keeps the pending exception; it runs no code from 3.12, and
    // before, where something watches, the generator is kept instead.
    Py_XDECREF(frame);
    if (generator && !__Pyx_keep_unstarted_generator(generator))
        Py_DECREF(generator);
}
#endif

static void __Pyx_AddTraceback(const char *funcname, int c_line, int py_line, const char *filename)
{
    PyCodeObject *py_code = __pyx_find_code_object(py_line);
    if (!py_code) {
        __Pyx_PendingError pending;
        __Pyx_PyErr_SetAside(&pending);
        py_code = __Pyx_CreateCodeObjectForTraceback(funcname, c_line, py_line, filename);
        if (!py_code) {
            // The creation's own exception replaces the one pending on entry.
            __Pyx_PyErr_Release(&pending);
            return;
        }
        __Pyx_PyErr_PutBack(&pending);
        __pyx_insert_code_object(py_line, py_code);
    }
    __Pyx_AddTracebackFrame(py_code, py_line);
    Py_DECREF(py_code);
}
