// Allocation failure at every point of the routines that allocate: each
// run fails one allocation, and the routine must then report failure with an
// exception set (or succeed where the failure is silent), never crash, and
// work again once memory is back.
namespace {

// Calls `routine` once per allocation point, failing that point, until a run
// no longer reaches it. `routine` returns 0 or -1 as the C API does; `retry`
// is checked after each failed run. Returns the number of points tried.
template <typename Routine, typename Check>
long sweep(Routine routine, Check retry)
{
    long n = 0;
    for (;; n++) {
        int rc;
        bool reached;
        {
            harness::FailingAllocator fail({PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ}, n);
            rc = routine();
            reached = fail.reached();
        }
        EXPECT_EQ(rc < 0, PyErr_Occurred() != nullptr) << "point " << n;
        PyErr_Clear();
        if (!reached)
            break;
        retry(n);
    }
    std::fprintf(stderr, "  %s: %ld allocation points tried\n",
                 testing::UnitTest::GetInstance()->current_test_info()->name(), n);
    return n;
}

TEST(AllocationSweep, StringTable)
{
    long points = sweep([] { return __Pyx_InitConstants(__pyx_mstate_global); },
                        [](long n) { EXPECT_EQ(__Pyx_InitConstants(__pyx_mstate_global), 0) << "point " << n; });
    EXPECT_GT(points, 10);
}

TEST(AllocationSweep, StarImport)
{
    PyObject *ns = harness::run("import types\nsrc = types.ModuleType('src')\n"
                                "for i in range(40):\n    setattr(src, f'n{i}', object())\n"
                                "src.__all__ = [f'n{i}' for i in range(40)]\n");
    ASSERT_NE(ns, nullptr);
    PyObject *saved = __pyx_m;
    PyObject *src = harness::get(ns, "src");
    auto fresh_target = [&] {
        PyObject *target = PyModule_New("target");
        PyDict_SetItemString(ns, "target", target);
        __pyx_m = target;
        Py_DECREF(target);
    };
    fresh_target();
    long points = sweep([&] { return __pyx_import_star(src); },
                        [&](long n) {
                            fresh_target();
                            EXPECT_EQ(__pyx_import_star(src), 0) << "point " << n;
                            PyObject *ok = PyRun_String("all(getattr(target, k) is getattr(src, k) for k in src.__all__)",
                                                        Py_eval_input, ns, ns);
                            EXPECT_EQ(ok, Py_True) << "point " << n;
                            Py_XDECREF(ok);
                            fresh_target();
                        });
    EXPECT_GT(points, 5);
    __pyx_m = saved;
    Py_DECREF(ns);
}

TEST(AllocationSweep, ImportOfALoadedModule)
{
    PyObject *name = PyUnicode_FromString("json");
    PyObject *star = PyUnicode_InternFromString("*");
    PyObject *json = PyImport_ImportModule("json");
    ASSERT_NE(json, nullptr);
    long points = sweep(
        [&] {
            PyObject *m = __Pyx_Import(name, &star, 1, nullptr, 0);
            if (!m)
                return -1;
            EXPECT_EQ(m, json);
            Py_DECREF(m);
            return 0;
        },
        [](long) {});
    EXPECT_GT(points, 0);
    Py_DECREF(json);
    Py_DECREF(star);
    Py_DECREF(name);
}

TEST(AllocationSweep, TracebackLeavesAnExceptionPending)
{
    PyObject *saved_d = __pyx_mstate_global_static.__pyx_d;
    PyObject *globals = harness::module_globals();
    __pyx_mstate_global_static.__pyx_d = globals;
    long points = sweep(
        [] {
            // An empty cache each time, so every run takes the miss path.
            drop_cache(&__pyx_mstate_global_static.__pyx_code_cache);
            PyErr_SetString(PyExc_KeyError, "cause");
            __Pyx_AddTraceback("init tarnivole.ray", 0, 3, "tarnivole/ray.cpp");
            return PyErr_Occurred() ? -1 : 0;
        },
        [](long) {});
    EXPECT_GT(points, 3);
    drop_cache(&__pyx_mstate_global_static.__pyx_code_cache);
    __pyx_mstate_global_static.__pyx_d = saved_d;
    Py_DECREF(globals);
}

TEST(AllocationSweep, Create)
{
    PyObject *ns = harness::run("import types\nspec = types.SimpleNamespace(name='tarnivole.ray', loader=None, "
                                "origin='/x.so', parent='tarnivole', submodule_search_locations=None)\n");
    ASSERT_NE(ns, nullptr);
    PyObject *saved = __pyx_m;
    __pyx_m = nullptr;
    PyObject *spec = harness::get(ns, "spec");
    long points = sweep(
        [&] {
            PyObject *m = __pyx_pymod_create(spec, &__pyx_moduledef);
            Py_XDECREF(m);
            return m ? 0 : -1;
        },
        [&](long n) {
            PyObject *m = __pyx_pymod_create(spec, &__pyx_moduledef);
            EXPECT_NE(m, nullptr) << "point " << n;
            Py_XDECREF(m);
        });
    EXPECT_GT(points, 3);
    __pyx_m = saved;
    Py_DECREF(ns);
}

}  // namespace
