// The memory check the other tests rest on (harness::keeps_no_memory): it
// reports a run that keeps one block each time, and not the names that the
// interpreter's type attribute cache goes on holding after a run.
#include <gtest/gtest-spi.h>

namespace {

// What keep_one_object keeps, released after the check.
PyObject *kept_by_runs = nullptr;

// A run that keeps one new object each time.
bool keep_one_object()
{
    static long next = 1 << 20;
    PyObject *value = PyLong_FromLong(next++);
    bool ok = value && PyList_Append(kept_by_runs, value) == 0;
    Py_XDECREF(value);
    return ok;
}

// An instance of a class that each run changes.
PyObject *instance = nullptr;

// A run that gives the class a new version, as setting any of its
// attributes does, then looks a name up on the instance by its C string, as
// the star import reads __all__. The name is a new str each run, and the new
// version places its entry in the type attribute cache away from the last
// run's, whose name that entry goes on holding while nothing else does. (With
// the class left as it is, the names stay or not as the heap places them:
// the star import's own checks met that now and then.)
bool look_up_a_new_name()
{
    if (PyObject_SetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(instance)), "changed", Py_None) < 0)
        return false;
    PyObject *value = PyObject_GetAttrString(instance, "no_such_attribute");
    bool missing = !value && PyErr_ExceptionMatches(PyExc_AttributeError);
    Py_XDECREF(value);
    PyErr_Clear();
    return missing;
}

TEST(MemoryCheck, ReportsARunThatKeepsOneObject)
{
    if (harness::allocated_blocks() == 0)
        GTEST_SKIP() << "no block count without the interpreter's allocator";
    kept_by_runs = PyList_New(0);
    ASSERT_NE(kept_by_runs, nullptr);
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(harness::keeps_no_memory(keep_one_object)),
                            "every window of 200 runs kept blocks");
    Py_CLEAR(kept_by_runs);
}

TEST(MemoryCheck, CountsNoNameTheTypeCacheHolds)
{
    PyObject *ns = harness::run("class Changing:\n    pass\ninstance = Changing()\n");
    ASSERT_NE(ns, nullptr);
    instance = harness::get(ns, "instance");
    EXPECT_TRUE(harness::keeps_no_memory(look_up_a_new_name));
    instance = nullptr;
    Py_DECREF(ns);
}

}  // namespace
