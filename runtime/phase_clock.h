// The phase clock of the import-cost benchmark (bench/phase_times.py): in a
// build with TARNIVOLE_PHASE_CLOCK defined, and only there, the monotonic
// clock and the process's count of page faults at each step of the import,
// from the dynamic loader's return to the end of exec. A successful exec
// leaves them in the module as `__phase_clock__`, a bytes object of
// (step, nanoseconds, faults) records of three 64-bit integers. Every other
// build compiles each mark to nothing and has no such name.
#ifndef TARNIVOLE_RUNTIME_PHASE_CLOCK_H
#define TARNIVOLE_RUNTIME_PHASE_CLOCK_H

// The steps, in the order an import reaches them; bench/phase_times.py names
// them in the same order.
enum class __Pyx_Step : int {
    loaded,          // the dynamic loader has mapped and relocated the shared object
    init,            // PyInit_ray entered
    create_begin,
    create_end,
    exec_begin,
    setup_end,       // state, __builtins__, version check, the empty constants
    inflate_begin,   // zlib imported and its decompress looked up, the view made
    inflate_end,     // the one decompress call returned
    strings_end,     // decoded, interned, hashed
    register_end,    // the module-table entry
    import_end,      // the training package imported
    star_end,        // its names copied
    exec_end,        // __test__ set
    mark_cost,       // a second mark right after exec_end: what one mark costs
};

#ifdef TARNIVOLE_PHASE_CLOCK
#include <sys/resource.h>

#include <ctime>

struct __Pyx_PhaseMark {
    std::int64_t step;
    std::int64_t nanoseconds;
    std::int64_t faults;
};

static __Pyx_PhaseMark __pyx_phase_marks[32];
static int __pyx_phase_count = 0;

static void __Pyx_phase_mark(__Pyx_Step step)
{
    if (__pyx_phase_count == static_cast<int>(sizeof(__pyx_phase_marks) / sizeof(__pyx_phase_marks[0])))
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    __pyx_phase_marks[__pyx_phase_count++] = {static_cast<std::int64_t>(step),
                                              now.tv_sec * 1000000000LL + now.tv_nsec, usage.ru_minflt};
}

__attribute__((constructor)) static void __Pyx_phase_mark_loaded(void)
{
    __Pyx_phase_mark(__Pyx_Step::loaded);
}

// Leaves the marks in `module` (its last step); a failure to do so is the
// benchmark's, not the import's, and is cleared.
static void __Pyx_phase_clock_publish(PyObject *module)
{
    __Pyx_phase_mark(__Pyx_Step::mark_cost);
    PyObject *marks = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(__pyx_phase_marks),
                                                __pyx_phase_count * static_cast<Py_ssize_t>(sizeof(__Pyx_PhaseMark)));
    if (!marks || PyObject_SetAttrString(module, "__phase_clock__", marks) < 0)
        PyErr_Clear();
    Py_XDECREF(marks);
    __pyx_phase_count = 0;
}

#define __PYX_MARK(step) __Pyx_phase_mark(__Pyx_Step::step)
#define __PYX_PHASE_CLOCK_PUBLISH(module) __Pyx_phase_clock_publish(module)
#else
#define __PYX_MARK(step) ((void)0)
#define __PYX_PHASE_CLOCK_PUBLISH(module) ((void)0)
#endif

#endif  // TARNIVOLE_RUNTIME_PHASE_CLOCK_H
