// Module definition, state and creation: the definition record, the create
// slot with its spec copying, and the one-interpreter rule.
namespace {

// Calls the module's init function, create slot and interpreter check directly, with no import
// statement in between. The create cases run Python source through the harness to get a namespace,
// pass its `spec` to the create slot, then evaluate Python expressions in that namespace to judge
// the module and the reference counts. The global `__pyx_m` is shared state: create returns it
// when it is set, so the tests that call create save it, set it to what they need and put it back.
TEST(Definition, InitReturnsTheSameRecordEveryTime)
{
    PyObject *first = PyInit_ray();
    PyObject *second = PyInit_ray();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, reinterpret_cast<PyObject *>(&__pyx_moduledef));
}

TEST(Definition, NoStorageNoFunctionsOneCreateAndOneExecSlot)
{
    EXPECT_STREQ(__pyx_moduledef.m_name, "ray");
    EXPECT_EQ(__pyx_moduledef.m_doc, nullptr);
    // Zero means the interpreter allocates no per-module state, so what the module keeps lives in
    // globals such as `__pyx_m`.
    EXPECT_EQ(__pyx_moduledef.m_size, 0);
    // The first entry is already the all-null end marker, so the method table is empty.
    const PyMethodDef &end = __pyx_moduledef.m_methods[0];
    EXPECT_EQ(end.ml_name, nullptr);
    EXPECT_EQ(end.ml_meth, nullptr);
    EXPECT_EQ(end.ml_flags, 0);
    EXPECT_EQ(end.ml_doc, nullptr);
    EXPECT_EQ(__pyx_moduledef.m_traverse, nullptr);
    EXPECT_EQ(__pyx_moduledef.m_clear, nullptr);
    EXPECT_EQ(__pyx_moduledef.m_free, nullptr);
    const PyModuleDef_Slot *slots = __pyx_moduledef.m_slots;
    EXPECT_EQ(slots[0].slot, Py_mod_create);
    EXPECT_EQ(slots[0].value, reinterpret_cast<void *>(__pyx_pymod_create));
    EXPECT_EQ(slots[1].slot, Py_mod_exec);
    EXPECT_EQ(slots[1].value, reinterpret_cast<void *>(__pyx_pymod_exec_ray));
    EXPECT_EQ(slots[2].slot, 0);
    EXPECT_EQ(slots[2].value, nullptr);
}

// Spec classes shared by the create cases. `Boom` raises a non-AttributeError
// for the attribute named in `raising`.
constexpr const char *kSpecClasses = R"(
import sys
class Spec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)
class MissingAttr(AttributeError):
    pass
class Raising(Spec):
    def __init__(self, raising, exc, **attrs):
        object.__setattr__(self, '_raising', (raising, exc))
        super().__init__(**attrs)
    def __getattribute__(self, name):
        raising, exc = object.__getattribute__(self, '_raising')
        if name == raising:
            raise exc
        return object.__getattribute__(self, name)
loader = object()
path = ['/x']
)";

struct CreateCase {
    // Becomes the test name suffix, so it must be unique and use only letters, digits and
    // underscores.
    const char *title;
    const char *spec;           // expression over kSpecClasses
    // Also picks the branch of the test: when it is not empty, `expect_dict` is not evaluated.
    const char *expect_error;   // "" for success
    const char *expect_dict;    // expression over `d` (the module dict) that must be true
};

class Create : public testing::TestWithParam<CreateCase> {
protected:
    // With a module still held, create would return it and the spec would not be copied.
    void SetUp() override { saved_m = __pyx_m; __pyx_m = nullptr; }
    void TearDown() override { __pyx_m = saved_m; }
    PyObject *saved_m = nullptr;
};

TEST_P(Create, CopiesSpecAttributes)
{
    const CreateCase &c = GetParam();
    // The references of the spec's name are counted too: create takes one
    // for the module's name and must give back its own.
    // (Counted once the code that made the spec, whose constants hold the
    // name, is gone.)
    PyObject *ns = harness::run(std::string(kSpecClasses) + "spec = " + c.spec + "\nbefore = sys.getrefcount(loader)\n" +
                                "name = getattr(spec, 'name', None)\n");
    ASSERT_NE(ns, nullptr);
    // Py_eval_input accepts only expressions, so this assignment needs a statement mode.
    PyObject *counted = PyRun_String("name_before = sys.getrefcount(name)", Py_single_input, ns, ns);
    ASSERT_NE(counted, nullptr) << harness::take_error();
    Py_DECREF(counted);
    PyObject *module = __pyx_pymod_create(harness::get(ns, "spec"), &__pyx_moduledef);
    if (*c.expect_error) {
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(harness::take_error(), c.expect_error);
        // No partly filled module escapes: it held the loader, and it is gone.
        PyObject *after = PyRun_String("sys.getrefcount(loader) == before", Py_eval_input, ns, ns);
        // A comparison yields the True or False singleton, so comparing pointers is enough. A
        // failed evaluation gives null, which fails here too and is why the release tolerates
        // null.
        EXPECT_EQ(after, Py_True);
        Py_XDECREF(after);
    } else {
        ASSERT_NE(module, nullptr) << harness::take_error();
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        // PyModule_GetDict lends its reference and the namespace takes its own, so only `module`
        // itself has to be released below.
        PyDict_SetItemString(ns, "d", PyModule_GetDict(module));
        PyDict_SetItemString(ns, "m", module);
        PyObject *ok = PyRun_String(c.expect_dict, Py_eval_input, ns, ns);
        EXPECT_EQ(ok, Py_True) << c.expect_dict << " " << harness::take_error();
        Py_XDECREF(ok);
        // Both entries must go before the release, or the namespace would keep the module alive
        // and its `__name__` would still count as a reference to the spec's name.
        PyDict_DelItemString(ns, "d");
        PyDict_DelItemString(ns, "m");
        Py_DECREF(module);
    }
    // The no_name row has None here and skips the count.
    PyObject *name_back = PyRun_String("name is None or sys.getrefcount(name) == name_before", Py_eval_input, ns, ns);
    EXPECT_EQ(name_back, Py_True) << "the spec's name keeps a reference";
    Py_XDECREF(name_back);
    Py_DECREF(ns);
}

// The rows separate an absent attribute from a failing one. MissingAttr derives from
// AttributeError, so `origin` counts as absent and `__file__` is left out, while a ValueError from
// the same attribute ends the create. None is stored for `origin`, but for
// `submodule_search_locations` it means no `__path__`.
INSTANTIATE_TEST_SUITE_P(
    Specs, Create,
    testing::Values(
        CreateCase{"full_module", "Spec(name='tarnivole.ray', loader=loader, origin='/o.so', parent='tarnivole', submodule_search_locations=None)",
                   "", "m.__name__ == 'tarnivole.ray' and d['__loader__'] is loader and d['__file__'] == '/o.so' and d['__package__'] == 'tarnivole' and '__path__' not in d"},
        CreateCase{"package_path_list", "Spec(name='p', submodule_search_locations=path)", "",
                   "d['__path__'] is path"},
        CreateCase{"only_name", "Spec(name='bare')", "",
                   "sorted(k for k in d if k not in ('__name__', '__doc__', '__package__', '__loader__', '__spec__')) == [] and d['__loader__'] is None and d['__package__'] is None and '__file__' not in d"},
        CreateCase{"none_values_stored", "Spec(name='n', loader=None, origin=None, parent=None, submodule_search_locations=None)", "",
                   "'__file__' in d and d['__file__'] is None and d['__loader__'] is None and d['__package__'] is None and '__path__' not in d"},
        CreateCase{"attribute_error_subclass_is_absence", "Raising('origin', MissingAttr('gone'), name='s', loader=loader)", "",
                   "d['__loader__'] is loader and '__file__' not in d"},
        CreateCase{"origin_raises_value_error", "Raising('origin', ValueError('bad origin'), name='s', loader=loader, parent='p')",
                   "ValueError: bad origin", ""},
        CreateCase{"search_locations_raise", "Raising('submodule_search_locations', KeyError('k'), name='s', loader=loader)",
                   "KeyError: 'k'", ""},
        CreateCase{"no_name", "Spec(loader=loader)", "AttributeError: 'Spec' object has no attribute 'name'", ""}),
    [](const testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.title); });

TEST(CreateHeld, ReturnsTheHeldModuleWithoutReadingTheSpec)
{
    PyObject *saved = __pyx_m;
    PyObject *ns = harness::run(std::string(kSpecClasses) +
                                "import types\nheld = types.ModuleType('held')\n"
                                "spec = Raising('name', RuntimeError('read'), loader=loader)\n");
    ASSERT_NE(ns, nullptr);
    PyObject *held = harness::get(ns, "held");
    __pyx_m = held;
    // The plain assignment to `__pyx_m` took no reference, so the one extra expected below is the
    // caller's, returned by the Py_XDECREF.
    Py_ssize_t before = Py_REFCNT(held);
    PyObject *module = __pyx_pymod_create(harness::get(ns, "spec"), &__pyx_moduledef);
    EXPECT_EQ(module, held);
    EXPECT_EQ(Py_REFCNT(held), before + 1);
    EXPECT_EQ(harness::take_error(), "");
    Py_XDECREF(module);
    // Restored before the namespace goes, because `__pyx_m` only borrows `held` from it.
    __pyx_m = saved;
    Py_DECREF(ns);
}

// A create in a second interpreter is refused, whatever the first has done.
TEST(SingleInterpreter, SecondInterpreterIsRefused)
{
    PyObject *saved = __pyx_m;
    __pyx_m = nullptr;
    // Needed when this test runs alone, or the sub-interpreter would be the first one the check
    // sees.
    ASSERT_EQ(__Pyx_check_single_interpreter(), 0);  // records the main interpreter
    PyThreadState *main_state = PyThreadState_Get();
    // The new interpreter's thread state becomes current, so the harness and create calls below
    // run inside it.
    PyThreadState *sub = Py_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    PyObject *ns = harness::run("import types\nspec = types.SimpleNamespace(name='tarnivole.ray')\n");
    PyObject *module = __pyx_pymod_create(harness::get(ns, "spec"), &__pyx_moduledef);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(harness::take_error(),
              "ImportError: Interpreter change detected - this module can only be loaded into one "
              "interpreter per process.");
    // Objects made in the sub-interpreter must be released while it still exists.
    Py_XDECREF(ns);
    Py_EndInterpreter(sub);
    // Py_EndInterpreter leaves no current thread state, so the main one must be back before more
    // Python calls.
    PyThreadState_Swap(main_state);
    // The refusal must leave the recorded interpreter unchanged, so the main one is still
    // accepted.
    EXPECT_EQ(__Pyx_check_single_interpreter(), 0);
    __pyx_m = saved;
}

}  // namespace
