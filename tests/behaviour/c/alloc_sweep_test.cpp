// Allocation failure at every point of the routines that allocate: each
// run fails one allocation, and the routine must then report failure with an
// exception set (or succeed where the failure is silent), never crash, keep
// no reference to what it was given and no memory it made, and work again
// once memory is back.
namespace {

// Reference counts of a fixed set of objects, to compare across a run.
class Counts {
public:
    explicit Counts(std::vector<PyObject *> objects) : objects_(std::move(objects)), before_(now()) {}
    std::vector<Py_ssize_t> now() const
    {
        std::vector<Py_ssize_t> counts;
        for (PyObject *o : objects_)
            counts.push_back(Py_REFCNT(o));
        return counts;
    }
    bool unchanged() const { return now() == before_; }
    std::string describe() const
    {
        std::string out;
        std::vector<Py_ssize_t> counts = now();
        for (std::size_t i = 0; i < counts.size(); i++)
            out += " #" + std::to_string(i) + " " + std::to_string(before_[i]) + "->" + std::to_string(counts[i]);
        return out;
    }

private:
    std::vector<PyObject *> objects_;
    std::vector<Py_ssize_t> before_;
};

// One run of a sweep: `prepare` (if any) makes what the run needs, before
// allocations start failing; `run` calls the routine and returns 0 or -1 as
// the C API does; `cleanup` then releases what the test itself made for it;
// `works` tells whether a run without failure did its job (by default:
// returned 0).
struct SweepCase {
    std::function<int()> run;
    std::function<void()> cleanup;
    std::vector<PyObject *> given;  // objects whose counts must come back
    std::function<bool()> works = nullptr;
    std::function<void()> prepare = nullptr;
};

// Fails each allocation point of `c.run` in turn, until a run no longer
// reaches the point. At each point the failing run is repeated, so that the
// last repetitions show memory kept per run apart from the interpreter's
// warm-up, and then run once more without failure. Returns the points tried.
long sweep(const SweepCase &c)
{
    auto works = [&] {
        if (c.prepare)
            c.prepare();
        bool ok = c.works ? c.works() : c.run() == 0;
        PyErr_Clear();
        c.cleanup();
        return ok;
    };
    // A run first, so that the interpreter's own caches (of names it was
    // asked for, say) hold what they will hold; each point ends with one.
    works();
    long n = 0;
    for (;; n++) {
        bool reached = false;
        Counts counts(c.given);
        auto failing = [&] {
            int rc;
            if (c.prepare)
                c.prepare();
            {
                harness::FailingAllocator fail({PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ}, n);
                rc = c.run();
                reached = fail.reached();
            }
            bool consistent = (rc < 0) == (PyErr_Occurred() != nullptr);
            EXPECT_TRUE(consistent) << "point " << n << ": result " << rc << ", exception "
                                    << harness::take_error();
            PyErr_Clear();
            c.cleanup();
            EXPECT_TRUE(counts.unchanged()) << "point " << n << ": counts of given objects changed:"
                                            << counts.describe();
            return consistent;
        };
        EXPECT_TRUE(harness::keeps_no_memory(failing)) << "point " << n;
        if (!reached)
            break;
        EXPECT_TRUE(works()) << "point " << n << ": no success after the failures";
    }
    std::fprintf(stderr, "  %s: %ld allocation points tried\n",
                 testing::UnitTest::GetInstance()->current_test_info()->name(), n);
    return n;
}

// The string table with the real zlib: each run's strings are released
// again (the module itself overwrites them on the next exec).
TEST(AllocationSweep, StringTable)
{
    PyObject *ns = harness::run("import zlib\n");
    ASSERT_NE(ns, nullptr);
    PyObject *zlib = harness::get(ns, "zlib");
    PyObject *decompress = PyObject_GetAttrString(zlib, "decompress");
    ASSERT_NE(decompress, nullptr);
    auto release_table = [] {
        for (PyObject *&slot : __pyx_mstate_global_static.__pyx_string_tab)
            Py_CLEAR(slot);
    };
    long points = sweep({[] { return __Pyx_InitConstants(__pyx_mstate_global); }, release_table, {zlib, decompress}});
    EXPECT_GT(points, 10);
    EXPECT_EQ(__Pyx_InitConstants(__pyx_mstate_global), 0);
    Py_DECREF(decompress);
    Py_DECREF(ns);
}

// A star import of `src` into a new module standing in for the alias, which
// the case's cleanup releases.
int star_import_into_fresh_target(PyObject *src)
{
    __pyx_m = PyModule_New("target");
    return __pyx_m ? __pyx_import_star(src) : -1;
}

// Each star import goes into a fresh target that is released afterwards, so
// the counts of the names, their list and every value come back.
void sweep_star_import(const char *names_expression)
{
    PyObject *ns = harness::run(std::string("import types\nsrc = types.ModuleType('src')\nnames = ") +
                                names_expression +
                                "\nvalues = [object() for n in names]\n"
                                // not setattr: the type's attribute cache would hold some names
                                "vars(src).update(zip(names, values))\nsrc.__all__ = names\n");
    ASSERT_NE(ns, nullptr);
    PyObject *saved = __pyx_m;
    PyObject *src = harness::get(ns, "src");
    PyObject *names = harness::get(ns, "names");
    std::vector<PyObject *> given = {src, PyModule_GetDict(src), names};
    PyObject *values = harness::get(ns, "values");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); i++) {
        given.push_back(PyList_GET_ITEM(values, i));
        given.push_back(PyList_GET_ITEM(names, i));  // interned by the first run, held by no one after
    }
    auto run = [&] { return star_import_into_fresh_target(src); };
    auto cleanup = [&] { Py_CLEAR(__pyx_m); };
    long points = sweep({run, cleanup, given});
    EXPECT_GT(points, 5);
    __pyx_m = saved;
    Py_DECREF(ns);
}

// Plain ASCII names go straight into the target's dict, which grows.
TEST(AllocationSweep, StarImportStraightIntoTheDict)
{
    sweep_star_import("['z'] + [f'n{i}' for i in range(40)]");
}

// Non-ASCII names among them: the staged passes take them.
TEST(AllocationSweep, StarImportThroughTheStagedPasses)
{
    sweep_star_import("['z'] + [f'n{i}' for i in range(30)] + [f'\\u00e9{i}' for i in range(10)]");
}

// So few names that the staging dict starts with no table of its own: the
// first name stored into it allocates one, which can fail.
TEST(AllocationSweep, StarImportOfAFewNamesThroughTheStagedPasses)
{
    sweep_star_import("['z', '\\u00e9']");
}

#if PY_VERSION_HEX < 0x030C0000
// Up to 3.11 a str made by the legacy API is not ready until something asks
// for its characters, and making it ready allocates. A name from __dict__
// is readied by the underscore rule, so its allocation failing must fail
// the star import. The names come from a mapping whose keys() returns the
// str as it is (a dict would ready its keys by hashing them), and the source
// is no module, so that no fast path reads the name first. A fresh str per
// run: a ready str stays ready.
TEST(AllocationSweep, StarImportOfANameThatIsNotReadyYet)
{
    // Builtins only, as the fixture's own calls: a Python function failing
    // to allocate its frame would keep references of its own.
    PyObject *ns = harness::run("class Names:\n"
                                "    pass\n"
                                "keys_list = []\n"
                                "names = Names()\n"
                                "names.keys = keys_list.copy\n"
                                "lookup = {}\n"
                                "class Source:\n"
                                "    ab = 1\n"
                                "    __dict__ = property(lookup.get)\n"
                                "src = Source()\n"
                                "lookup[src] = names\n");
    ASSERT_NE(ns, nullptr);
    PyObject *saved = __pyx_m;
    PyObject *src = harness::get(ns, "src");
    PyObject *keys_list = harness::get(ns, "keys_list");
    auto prepare = [&] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        PyObject *name = PyUnicode_FromUnicode(nullptr, 2);
        if (name) {
            Py_UNICODE *text = PyUnicode_AS_UNICODE(name);
            text[0] = 'a';
            text[1] = 'b';
        }
#pragma GCC diagnostic pop
        EXPECT_TRUE(name && !PyUnicode_IS_READY(name)) << harness::take_error();
        EXPECT_EQ(PyList_Append(keys_list, name), 0);
        Py_XDECREF(name);
    };
    auto run = [&] { return star_import_into_fresh_target(src); };
    auto cleanup = [&] {
        Py_CLEAR(__pyx_m);
        PyList_SetSlice(keys_list, 0, PyList_GET_SIZE(keys_list), nullptr);
    };
    auto works = [&] {
        if (run() < 0)
            return false;
        PyObject *value = PyDict_GetItemString(PyModule_GetDict(__pyx_m), "ab");
        return value && PyLong_AsLong(value) == 1;
    };
    long points = sweep({run, cleanup, {src, keys_list}, works, prepare});
    EXPECT_GT(points, 3);
    __pyx_m = saved;
    Py_DECREF(ns);
}
#endif

TEST(AllocationSweep, ImportOfALoadedModule)
{
    PyObject *name = PyUnicode_FromString("json");
    PyObject *star = PyUnicode_InternFromString("*");
    PyObject *json = PyImport_ImportModule("json");
    ASSERT_NE(json, nullptr);
    auto run = [&] {
        PyObject *m = __Pyx_Import(name, &star, 1, nullptr, 0);
        if (!m)
            return -1;
        EXPECT_EQ(m, json);
        Py_DECREF(m);
        return 0;
    };
    // Not "*": the interpreter's own caches take references to interned names.
    long points = sweep({run, [] {}, {json, name}});
    EXPECT_GT(points, 0);
    Py_DECREF(json);
    Py_DECREF(star);
    Py_DECREF(name);
}

// The pending exception carries a traceback; whatever happens to the entry,
// the exception's type, its value and its traceback are neither kept nor lost.
TEST(AllocationSweep, TracebackLeavesAnExceptionPending)
{
    PyObject *saved_d = __pyx_mstate_global_static.__pyx_d;
    PyObject *globals = harness::module_globals();
    PyObject *type;
    PyObject *value;
    PyObject *tb;
    // An exception class of its own: the counts of builtin types do not move.
    ASSERT_EQ(PyRun_String("(lambda: (_ for _ in ()).throw(type('Cause', (Exception,), {})('cause')))()",
                           Py_eval_input, globals, globals),
              nullptr);
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    ASSERT_NE(tb, nullptr);
    PyException_SetTraceback(value, tb);
    // Set only now, so that a failed assertion above leaves the state as it was.
    __pyx_mstate_global_static.__pyx_d = globals;
    auto run = [&] {
        // An empty cache each time, so every run takes the miss path.
        drop_cache(&__pyx_mstate_global_static.__pyx_code_cache);
        PyErr_Restore(Py_NewRef(type), Py_NewRef(value), Py_NewRef(tb));
        __Pyx_AddTraceback("init tarnivole.ray", 0, 3, "tarnivole/ray.cpp");
        return PyErr_Occurred() ? -1 : 0;
    };
    auto cleanup = [&] {
        // The entry added to the value's traceback is dropped with it.
        PyException_SetTraceback(value, tb);
        drop_cache(&__pyx_mstate_global_static.__pyx_code_cache);
    };
    // Success: the exception is still pending, with one more entry.
    auto works = [&] {
        run();
        PyObject *t;
        PyObject *v;
        PyObject *now;
        PyErr_Fetch(&t, &v, &now);
        // One entry more: the new one, in front of the traceback it had.
        bool added = t == type && now &&
                     reinterpret_cast<PyTracebackObject *>(now)->tb_next == reinterpret_cast<PyTracebackObject *>(tb);
        PyErr_Restore(t, v, now);
        return added;
    };
    long points = sweep({run, cleanup, {type, value, tb}, works});
    EXPECT_GT(points, 3);
    __pyx_mstate_global_static.__pyx_d = saved_d;
    Py_DECREF(type);
    Py_DECREF(value);
    Py_DECREF(tb);
    Py_DECREF(globals);
}

TEST(AllocationSweep, Create)
{
    PyObject *ns = harness::run("import types\nloader = object()\n"
                                "spec = types.SimpleNamespace(name='tarnivole.ray', loader=loader, "
                                "origin='/x.so', parent='tarnivole', submodule_search_locations=['/p'])\n");
    ASSERT_NE(ns, nullptr);
    PyObject *saved = __pyx_m;
    __pyx_m = nullptr;
    PyObject *spec = harness::get(ns, "spec");
    PyObject *module = nullptr;
    auto run = [&] {
        module = __pyx_pymod_create(spec, &__pyx_moduledef);
        return module ? 0 : -1;
    };
    auto cleanup = [&] { Py_CLEAR(module); };
    long points = sweep({run, cleanup, {spec, harness::get(ns, "loader")}});
    EXPECT_GT(points, 3);
    __pyx_m = saved;
    Py_DECREF(ns);
}

// The interpreter keeps up to 80 freed dicts and hands them out before it
// allocates a new one. Holding this many new dicts leaves that free list
// empty, so that the next dict is allocated, and can fail.
constexpr Py_ssize_t kDictsThatEmptyTheFreeList = 200;

// A list of new dicts (new reference) that keeps the free list empty while it
// is held, or null.
PyObject *hold_free_dicts()
{
    PyObject *held = PyList_New(kDictsThatEmptyTheFreeList);
    for (Py_ssize_t i = 0; held && i < kDictsThatEmptyTheFreeList; i++) {
        PyObject *dict = PyDict_New();
        if (!dict)
            Py_CLEAR(held);
        else
            PyList_SET_ITEM(held, i, dict);
    }
    return held;
}

// Module globals (new reference) holding as many names as their smallest
// table has room for: one more name grows the table.
PyObject *globals_one_name_short_of_growing()
{
    PyObject *globals = PyDict_New();
    for (const char *name : {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}) {
        if (globals && PyDict_SetItemString(globals, name, Py_None) < 0)
            Py_CLEAR(globals);
    }
    return globals;
}

// Exec's `__test__ = {}` on its own. At that point of every import the free
// list holds a dict, so the end-to-end sweep never makes the new dict fail;
// here the free list is emptied before each run, and storing the name grows
// the globals' table, so that both allocations of the step fail in turn.
TEST(AllocationSweep, ExecSetTestWithTheDictFreeListEmpty)
{
    __pyx_mstatetype *st = __pyx_mstate_global;
    if (!__Pyx_String(st, __Pyx_StringId::test))
        ASSERT_EQ(__Pyx_InitConstants(st), 0) << harness::take_error();
    PyObject *name = __Pyx_String(st, __Pyx_StringId::test);
    PyObject *saved_d = st->__pyx_d;
    PyObject *held = nullptr;
    auto prepare = [&] {
        st->__pyx_d = globals_one_name_short_of_growing();
        held = hold_free_dicts();
        EXPECT_TRUE(st->__pyx_d && held) << harness::take_error();
    };
    auto cleanup = [&] {
        Py_CLEAR(held);
        Py_CLEAR(st->__pyx_d);
    };
    auto run = [&] { return st->__pyx_d && held ? __pyx_exec_set_test(st) : -1; };
    auto works = [&] {
        if (run() < 0)
            return false;
        PyObject *test = PyDict_GetItemWithError(st->__pyx_d, name);
        return test && PyDict_CheckExact(test) && PyDict_GET_SIZE(test) == 0;
    };
    // The premise: with the free list emptied, a new dict is allocated.
    prepare();
    bool allocated;
    {
        harness::FailingAllocator fail({PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ},
                                       harness::FailingAllocator::kEvery);
        PyObject *dict = PyDict_New();
        allocated = dict == nullptr;
        Py_XDECREF(dict);
    }
    PyErr_Clear();
    cleanup();
    ASSERT_TRUE(allocated) << "a new dict still came from the free list";

    long points = sweep({run, cleanup, {name}, works, prepare});
    EXPECT_GE(points, 2);  // the new dict, the globals' larger table
    st->__pyx_d = saved_d;
}

}  // namespace
