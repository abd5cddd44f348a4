// Helpers for the C-level tests: the module's compilation unit is included
// into the test binary, which embeds CPython 3.10, so the tests call the
// internal routines directly and inspect the process-wide state.
#ifndef TARNIVOLE_TESTS_HARNESS_H
#define TARNIVOLE_TESTS_HARNESS_H

#include <gtest/gtest.h>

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

// Allocator that fails while `failing` is set, for one domain at a time.
struct FailingAllocator {
    PyMemAllocatorDomain domain;
    PyMemAllocatorEx saved{};
    bool failing = false;

    static void *malloc_(void *ctx, size_t size)
    {
        auto *self = static_cast<FailingAllocator *>(ctx);
        return self->failing ? nullptr : self->saved.malloc(self->saved.ctx, size);
    }
    static void *calloc_(void *ctx, size_t n, size_t size)
    {
        auto *self = static_cast<FailingAllocator *>(ctx);
        return self->failing ? nullptr : self->saved.calloc(self->saved.ctx, n, size);
    }
    static void *realloc_(void *ctx, void *ptr, size_t size)
    {
        auto *self = static_cast<FailingAllocator *>(ctx);
        return self->failing ? nullptr : self->saved.realloc(self->saved.ctx, ptr, size);
    }
    static void free_(void *ctx, void *ptr)
    {
        auto *self = static_cast<FailingAllocator *>(ctx);
        self->saved.free(self->saved.ctx, ptr);
    }

    explicit FailingAllocator(PyMemAllocatorDomain d) : domain(d)
    {
        PyMem_GetAllocator(domain, &saved);
        PyMemAllocatorEx mine = {this, malloc_, calloc_, realloc_, free_};
        PyMem_SetAllocator(domain, &mine);
    }
    ~FailingAllocator() { PyMem_SetAllocator(domain, &saved); }
    FailingAllocator(const FailingAllocator &) = delete;
    FailingAllocator &operator=(const FailingAllocator &) = delete;
};

// Fails the n-th allocation (counting from 0, in every domain) made while it
// is installed, and records whether that allocation was reached.
class AllocationSweep {
public:
    explicit AllocationSweep(long fail_at) : fail_at_(fail_at)
    {
        for (int d = 0; d < 3; d++) {
            domains_[d].owner = this;
            PyMem_GetAllocator(kDomains[d], &domains_[d].saved);
            PyMemAllocatorEx mine = {&domains_[d], malloc_, calloc_, realloc_, free_};
            PyMem_SetAllocator(kDomains[d], &mine);
        }
    }
    ~AllocationSweep()
    {
        for (int d = 0; d < 3; d++)
            PyMem_SetAllocator(kDomains[d], &domains_[d].saved);
    }
    AllocationSweep(const AllocationSweep &) = delete;
    AllocationSweep &operator=(const AllocationSweep &) = delete;
    bool reached() const { return count_ > fail_at_; }

private:
    static constexpr PyMemAllocatorDomain kDomains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    struct Domain {
        AllocationSweep *owner;
        PyMemAllocatorEx saved;
    };
    bool fail_now() { return count_++ == fail_at_; }
    static void *malloc_(void *ctx, size_t size)
    {
        auto *d = static_cast<Domain *>(ctx);
        return d->owner->fail_now() ? nullptr : d->saved.malloc(d->saved.ctx, size);
    }
    static void *calloc_(void *ctx, size_t n, size_t size)
    {
        auto *d = static_cast<Domain *>(ctx);
        return d->owner->fail_now() ? nullptr : d->saved.calloc(d->saved.ctx, n, size);
    }
    static void *realloc_(void *ctx, void *ptr, size_t size)
    {
        auto *d = static_cast<Domain *>(ctx);
        return d->owner->fail_now() ? nullptr : d->saved.realloc(d->saved.ctx, ptr, size);
    }
    static void free_(void *ctx, void *ptr)
    {
        auto *d = static_cast<Domain *>(ctx);
        d->saved.free(d->saved.ctx, ptr);
    }
    long fail_at_;
    long count_ = 0;
    Domain domains_[3]{};
};

}  // namespace harness

#endif  // TARNIVOLE_TESTS_HARNESS_H
