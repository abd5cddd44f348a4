// Helpers for the C-level tests: the module's compilation unit is included
// into the test binary, which embeds the interpreter, so the tests call the
// internal routines directly and inspect the process-wide state.
#ifndef TARNIVOLE_TESTS_HARNESS_H
#define TARNIVOLE_TESTS_HARNESS_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace harness {

// Runs `code` in a fresh namespace that has the builtins; returns the
// namespace (new reference), or null after recording a test failure.
inline PyObject *run(const std::string &code)
{
    PyObject *ns = PyDict_New();
    if (!ns || PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0) {
        ADD_FAILURE() << "cannot make a namespace";
        Py_XDECREF(ns);
        return nullptr;
    }
    PyObject *result = PyRun_String(code.c_str(), Py_file_input, ns, ns);
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "Python code failed:\n" << code;
        Py_DECREF(ns);
        return nullptr;
    }
    Py_DECREF(result);
    return ns;
}

// A new dict laid out as the module's globals are when a failure is
// reported: it holds __name__ and __builtins__ (a frame over globals needs
// them while an exception is pending). Null after recording a failure.
inline PyObject *module_globals()
{
    PyObject *globals = PyDict_New();
    PyObject *name = PyUnicode_FromString("tarnivole.ray");
    if (!globals || !name || PyDict_SetItemString(globals, "__name__", name) < 0 ||
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        ADD_FAILURE() << "cannot make module globals";
        Py_CLEAR(globals);
    }
    Py_XDECREF(name);
    return globals;
}

// Borrowed value of `name` in a namespace made by run().
inline PyObject *get(PyObject *ns, const char *name)
{
    PyObject *value = ns ? PyDict_GetItemString(ns, name) : nullptr;
    if (!value)
        ADD_FAILURE() << "namespace has no " << name;
    return value;
}

inline std::string str(PyObject *obj)
{
    PyObject *s = obj ? PyObject_Str(obj) : nullptr;
    const char *text = s ? PyUnicode_AsUTF8(s) : nullptr;
    std::string out = text ? text : "<unprintable>";
    Py_XDECREF(s);
    if (!text)
        PyErr_Clear();
    return out;
}

// "TypeName: message" of the pending exception, which is cleared; "" when
// none is pending.
inline std::string take_error()
{
    if (!PyErr_Occurred())
        return "";
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    out += ": " + str(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

// Memory blocks the interpreter's allocator holds once unreachable cycles
// are collected and the type attribute cache is emptied (0 when it is not
// the interpreter's own allocator, as under PYTHONMALLOC=malloc). That cache
// holds a reference to the name of each entry, and places an entry by the
// type's version and the name object's address. A name made anew by each
// run, as PyObject_GetAttrString makes one, lands where no name the cache
// still holds is, and so may take another entry than the name before it,
// which stays: the cache alone can then hold one name per run for hundreds
// of runs, up to its 4096 entries, in a count that depends on where the heap
// happens to place each name. CPython's own leak hunt (regrtest -R) empties
// it between runs too.
inline Py_ssize_t allocated_blocks()
{
    PyGC_Collect();
    PyType_ClearCache();
    PyObject *count = PySys_GetObject("getallocatedblocks");  // borrowed
    PyObject *r = count ? PyObject_CallNoArgs(count) : nullptr;
    Py_ssize_t blocks = r ? PyLong_AsSsize_t(r) : -1;
    Py_XDECREF(r);
    if (blocks < 0) {
        PyErr_Clear();
        ADD_FAILURE() << "cannot count the allocated blocks";
    }
    return blocks;
}

// Whether `run` (which returns true when it behaved as expected) keeps no
// memory: after warm-up runs, a window of 200 runs grows the allocator's
// block count by less than one block per two runs. A run that leaks an object
// each time keeps 200 in every window; the interpreter's own free lists and
// caches make the count wander while they fill, so up to three windows are
// tried. Without the interpreter's allocator (under PYTHONMALLOC=malloc)
// there is no count, and `run` runs once.
template <typename Run>
bool keeps_no_memory(Run run)
{
    constexpr int kWarm = 200;
    constexpr int kRuns = 200;
    constexpr int kWindows = 3;
    if (allocated_blocks() == 0)
        return run();
    for (int i = 0; i < kWarm; i++) {
        if (!run())
            return false;
    }
    Py_ssize_t grown = 0;
    for (int window = 0; window < kWindows; window++) {
        Py_ssize_t before = allocated_blocks();
        for (int i = 0; i < kRuns; i++) {
            if (!run())
                return false;
        }
        grown = allocated_blocks() - before;
        if (grown < kRuns / 2)
            return true;
    }
    ADD_FAILURE() << "every window of " << kRuns << " runs kept blocks, the last " << grown;
    return false;
}

// Makes allocations fail while it is installed: every allocation in the
// given domains (fail_at < 0), or only the fail_at-th one counted across them
// from 0, recording whether that one was reached.
class FailingAllocator {
public:
    static constexpr long kEvery = -1;

    FailingAllocator(std::initializer_list<PyMemAllocatorDomain> domains, long fail_at) : fail_at_(fail_at)
    {
        for (PyMemAllocatorDomain domain : domains) {
            Hook &hook = hooks_[count_hooks_++];
            hook.owner = this;
            hook.domain = domain;
            PyMem_GetAllocator(domain, &hook.saved);
            PyMemAllocatorEx mine = {&hook, malloc_, calloc_, realloc_, free_};
            PyMem_SetAllocator(domain, &mine);
        }
    }
    // Every allocation in one domain.
    explicit FailingAllocator(PyMemAllocatorDomain domain) : FailingAllocator({domain}, kEvery) {}

    ~FailingAllocator()
    {
        while (count_hooks_ > 0) {
            Hook &hook = hooks_[--count_hooks_];
            PyMem_SetAllocator(hook.domain, &hook.saved);
        }
    }
    FailingAllocator(const FailingAllocator &) = delete;
    FailingAllocator &operator=(const FailingAllocator &) = delete;

    bool reached() const { return count_ > fail_at_; }

private:
    struct Hook {
        FailingAllocator *owner;
        PyMemAllocatorDomain domain;
        PyMemAllocatorEx saved;
    };
    bool fail_now() { return fail_at_ == kEvery || count_++ == fail_at_; }
    static void *malloc_(void *ctx, size_t size)
    {
        auto *h = static_cast<Hook *>(ctx);
        return h->owner->fail_now() ? nullptr : h->saved.malloc(h->saved.ctx, size);
    }
    static void *calloc_(void *ctx, size_t n, size_t size)
    {
        auto *h = static_cast<Hook *>(ctx);
        return h->owner->fail_now() ? nullptr : h->saved.calloc(h->saved.ctx, n, size);
    }
    static void *realloc_(void *ctx, void *ptr, size_t size)
    {
        auto *h = static_cast<Hook *>(ctx);
        return h->owner->fail_now() ? nullptr : h->saved.realloc(h->saved.ctx, ptr, size);
    }
    static void free_(void *ctx, void *ptr)
    {
        auto *h = static_cast<Hook *>(ctx);
        h->saved.free(h->saved.ctx, ptr);
    }

    long fail_at_;
    long count_ = 0;
    Hook hooks_[3]{};
    int count_hooks_ = 0;
};

}  // namespace harness

#endif  // TARNIVOLE_TESTS_HARNESS_H
