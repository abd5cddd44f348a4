// Import services against crafted module objects: the module-table look-up
// with its literal "*" test, and the two-pass star import with every failure
// row, checking what the target module holds afterwards. The failure table's
// rows come through the generated failure_table.h.
#include "failure_table.h"

namespace {

// Every test works on a fresh target module standing in for __pyx_m.
class ImportTest : public testing::Test {
protected:
    void SetUp() override
    {
        saved_m = __pyx_m;
        saved_d = __pyx_mstate_global_static.__pyx_d;
        ns = harness::run("import sys, types\ntarget = types.ModuleType('target')\n"
                          "before = set(vars(target))\n");
        ASSERT_NE(ns, nullptr);
        __pyx_m = harness::get(ns, "target");
        __pyx_mstate_global_static.__pyx_d = PyModule_GetDict(__pyx_m);
        star = PyUnicode_InternFromString("*");
    }
    void TearDown() override
    {
        __pyx_m = saved_m;
        __pyx_mstate_global_static.__pyx_d = saved_d;
        PyRun_String("sys.modules.pop('crafted_pkg', None)", Py_file_input, ns, ns);
        harness::take_error();
        Py_XDECREF(star);
        Py_XDECREF(ns);
    }
    // Runs statements in the test's namespace; false after recording why.
    bool run(const char *code)
    {
        PyObject *r = PyRun_String(code, Py_file_input, ns, ns);
        if (!r) {
            ADD_FAILURE() << harness::take_error() << "\nfrom:\n" << code;
            return false;
        }
        Py_DECREF(r);
        return true;
    }
    // Names the star import added to the target, in order, as "a,b".
    std::string added()
    {
        PyObject *r = PyRun_String("','.join(k for k in vars(target) if k not in before)", Py_eval_input, ns, ns);
        std::string out = harness::str(r);
        Py_XDECREF(r);
        return out;
    }
    PyObject *eval(const char *expr)
    {
        PyObject *r = PyRun_String(expr, Py_eval_input, ns, ns);
        if (!r)
            ADD_FAILURE() << expr << ": " << harness::take_error();
        return r;
    }
    PyObject *ns = nullptr;
    PyObject *star = nullptr;
    PyObject *saved_m = nullptr;
    PyObject *saved_d = nullptr;
};

// A package object with __path__ whose __all__ counts how often it is read:
// the import function reads it for the from-list ["*"], the table path not.
constexpr const char *kCountingPackage = R"(
reads = []
class CountingAll(list):
    def __iter__(self):
        reads.append(1)
        return super().__iter__()
pkg = types.ModuleType('crafted_pkg')
pkg.__path__ = []
pkg.__all__ = CountingAll(['x'])
pkg.x = 1
sys.modules['crafted_pkg'] = pkg
)";

struct LookupCase {
    const char *title;
    const char *getattr;   // module __getattr__ body, or "" for none
    bool import_called;
};

class Lookup : public ImportTest, public testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, StarAttributeDecidesWhetherTheImportFunctionRuns)
{
    const LookupCase &c = GetParam();
    ASSERT_TRUE(run((std::string(kCountingPackage) + c.getattr).c_str()));
    PyObject *pkg = harness::get(ns, "pkg");
    Py_ssize_t refs = Py_REFCNT(pkg);
    PyObject *name = PyUnicode_FromString("crafted_pkg");
    PyObject *module = __Pyx_Import(name, &star, 1, nullptr, 0);
    Py_DECREF(name);
    ASSERT_EQ(module, pkg) << harness::take_error();
    EXPECT_EQ(Py_REFCNT(pkg), refs + 1);  // one new reference, nothing else kept
    Py_DECREF(module);
    PyObject *reads = eval("len(reads)");
    EXPECT_EQ(PyLong_AsLong(reads), c.import_called ? 1 : 0);
    Py_XDECREF(reads);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, Lookup,
    testing::Values(
        LookupCase{"ordinary_loaded_module", "", true},
        LookupCase{"answers_star",
                   "def ga(n):\n    if n == '*': return True\n    raise AttributeError(n)\npkg.__getattr__ = ga\n", false},
        LookupCase{"star_lookup_raises_counts_as_absent",
                   "def ga(n):\n    raise ValueError(n)\npkg.__getattr__ = ga\n", true}),
    [](const testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.title); });

TEST_F(ImportTest, NotLoadedPackageIsImportedOnce)
{
    ASSERT_TRUE(run(
        "import importlib.abc, importlib.machinery\n"
        "found = []\n"
        "class Finder(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path, target=None):\n"
        "        if name != 'crafted_pkg': return None\n"
        "        found.append(name)\n"
        "        return importlib.machinery.ModuleSpec(name, Loader())\n"
        "class Loader(importlib.abc.Loader):\n"
        "    def create_module(self, spec): return None\n"
        "    def exec_module(self, m): m.value = 42\n"
        "sys.meta_path.insert(0, Finder())\n"));
    PyObject *name = PyUnicode_FromString("crafted_pkg");
    PyObject *module = __Pyx_Import(name, &star, 1, nullptr, 0);
    Py_DECREF(name);
    ASSERT_NE(module, nullptr) << harness::take_error();
    PyObject *ok = eval("found == ['crafted_pkg'] and sys.modules['crafted_pkg'].value == 42");
    EXPECT_EQ(ok, Py_True);
    Py_XDECREF(ok);
    Py_DECREF(module);
    Py_XDECREF(PyRun_String("sys.meta_path.pop(0)", Py_eval_input, ns, ns));
}

// A row of the failure table (tests/failures.json): its package is written
// into a fresh folder first on sys.path, and its set-up runs. Afterwards the
// module table and sys.path are put back, whatever the set-up left there.
class FailureTableRow : public ImportTest, public testing::WithParamInterface<failure_table::Row> {
protected:
    void SetUp() override
    {
        ImportTest::SetUp();
        if (HasFatalFailure())
            return;
        const failure_table::Row &row = GetParam();
        PyObject *package = row.package ? PyUnicode_FromString(row.package) : Py_NewRef(Py_None);
        ASSERT_NE(package, nullptr) << harness::take_error();
        int stored = PyDict_SetItemString(ns, "package", package);
        Py_DECREF(package);
        ASSERT_EQ(stored, 0);
        ASSERT_TRUE(run(kWritePackage));
        ASSERT_TRUE(run(row.setup));
    }
    void TearDown() override
    {
        if (ns && PyDict_GetItemString(ns, "folder"))
            EXPECT_TRUE(run(kPutBack));
        ImportTest::TearDown();
    }
    static constexpr const char *kWritePackage = R"(
import importlib, os, shutil, tempfile
saved_modules, saved_path = dict(sys.modules), list(sys.path)
folder = tempfile.mkdtemp(prefix='tarnivole-unit-')
if package is not None:
    with open(os.path.join(folder, 'tarnivole_train.py'), 'w', encoding='utf-8') as f:
        f.write(package)
sys.path.insert(0, folder)
importlib.invalidate_caches()
)";
    static constexpr const char *kPutBack = R"(
sys.modules.clear()
sys.modules.update(saved_modules)
sys.path[:] = saved_path
sys.path_importer_cache.pop(folder, None)
shutil.rmtree(folder)
)";
};

std::string row_name(const testing::TestParamInfo<failure_table::Row> &info)
{
    return info.param.name;
}

// The import of the package fails with the exception of the import function,
// or of the look-up in the module table before it.
class ImportFailure : public FailureTableRow {};

TEST_P(ImportFailure, ReportsTheImportFunctionsException)
{
    PyObject *name = PyUnicode_FromString("tarnivole_train");
    EXPECT_EQ(__Pyx_Import(name, &star, 1, nullptr, 0), nullptr);
    EXPECT_EQ(harness::take_error(), GetParam().error);
    Py_DECREF(name);
}

INSTANTIATE_TEST_SUITE_P(FailureTable, ImportFailure, testing::ValuesIn(failure_table::kImport), row_name);

TEST_F(ImportTest, ModuleTableLookupRaisingIsReturnedAsIs)
{
    // A key whose hash raises makes the module-table look-up itself fail.
    ASSERT_TRUE(run("class Key(str):\n    def __hash__(self): raise LookupError('unhashable key')\n"
                    "key = Key('crafted_pkg')\n"));
    PyObject *name = PyUnicode_FromString("crafted_pkg");
    EXPECT_EQ(__Pyx__Import(name, &star, 1, harness::get(ns, "key"), __pyx_mstate_global_static.__pyx_d, 0), nullptr);
    EXPECT_EQ(harness::take_error(), "LookupError: unhashable key");
    Py_DECREF(name);
}

struct StarCase {
    const char *title;
    const char *source;  // statements that make `src`, the source module
    const char *error;   // "" for success
    const char *added;   // names set on the target, in order
};

class StarImport : public ImportTest, public testing::WithParamInterface<StarCase> {};

TEST_P(StarImport, SetsPublicNamesOrFailsWithTheDocumentedException)
{
    const StarCase &c = GetParam();
    ASSERT_TRUE(run(c.source));
    int rc = __pyx_import_star(harness::get(ns, "src"));
    EXPECT_EQ(harness::take_error(), c.error);
    EXPECT_EQ(rc, *c.error ? -1 : 0);
    EXPECT_EQ(added(), c.added);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, StarImport,
    testing::Values(
        StarCase{"all_in_order", "src = types.ModuleType('src')\nsrc.a, src.b, src.c = 1, 2, 3\nsrc.__all__ = ['c', 'a', 'b']\n",
                 "", "c,a,b"},
        StarCase{"all_as_tuple_with_underscore_names",
                 "src = types.ModuleType('src')\nsrc._p, src.__q__ = 1, 2\nsrc.__all__ = ('_p', '__q__')\n", "", "_p,__q__"},
        StarCase{"empty_all", "src = types.ModuleType('src')\nsrc.a = 1\nsrc.__all__ = []\n", "", ""},
        StarCase{"dict_keys_skip_underscores",
                 "src = types.ModuleType('src')\nsrc._x = 1\nsrc.a = 2\nsetattr(src, '', 3)\nsrc.b = 4\n"
                 "setattr(src, '_\\u00e9', 5)\nsetattr(src, '\\u00e9', 6)\nsetattr(src, '\\U0001d49c', 7)\n",
                 "", "a,,b,\xc3\xa9,\xf0\x9d\x92\x9c"},
        StarCase{"dict_only_private", "src = types.ModuleType('src')\nsrc._a = 1\n", "", ""},
        StarCase{"dict_non_str_key", "src = types.ModuleType('src')\nsrc.a = 1\nsrc.__dict__[5] = 2\n",
                 "TypeError: attribute name must be string, not 'int'", ""},
        StarCase{"dict_lookup_raises",
                 "class S:\n    def __getattribute__(self, n):\n"
                 "        if n == '__dict__': raise OSError('no dict')\n"
                 "        raise AttributeError(n)\nsrc = S()\n",
                 "OSError: no dict", ""},
        StarCase{"dict_keys_raise",
                 "class Keys(dict):\n    def keys(self):\n        raise RuntimeError('no keys today')\n"
                 "class S:\n    def __getattribute__(self, n):\n"
                 "        if n == '__dict__': return Keys(a=1)\n"
                 "        raise AttributeError(n)\nsrc = S()\n",
                 "RuntimeError: no keys today", ""},
        // First characters one, two and four bytes wide, as read on the
        // plain-name path (from __all__) and by the underscore rule (from
        // __dict__), where only U+005F counts.
        StarCase{"all_names_of_every_width",
                 "src = types.ModuleType('src')\nfor n in ('a', '\\u0101b', '\\U0001d4b8c', '\\u00e9'):\n"
                 "    setattr(src, n, n)\nsrc.__all__ = ['a', '\\u0101b', '\\U0001d4b8c', '\\u00e9']\n",
                 "", "a,\xc4\x81" "b,\xf0\x9d\x92\xb8" "c,\xc3\xa9"},
        StarCase{"dict_keys_of_every_width",
                 "src = types.ModuleType('src')\n"
                 "for n in ('_\\u0101', '\\u0101', '_\\U0001d4b8', '\\U0001d4b8', '\\uff3fwide_low_line'):\n"
                 "    setattr(src, n, n)\n",
                 "", "\xc4\x81,\xf0\x9d\x92\xb8,\xef\xbc\xbfwide_low_line"}),
    [](const testing::TestParamInfo<StarCase> &info) { return std::string(info.param.title); });

// The star import of a package the import gave (the failure table's rows:
// tests/failures.json) fails with the row's exception, as the interpreter's
// own from-import does where the message is its own, and leaves the target
// holding the names set before the failure. The target is `module` to the
// row's code run on the created module.
class StarImportFailure : public FailureTableRow {
protected:
    // "Type: message" of the interpreter's own from-import of the package.
    std::string interpreters_error()
    {
        if (!run("try:\n    exec('from tarnivole_train import *', {})\n    oracle = ''\n"
                 "except BaseException as e:\n    oracle = type(e).__name__ + ': ' + str(e)\n"))
            return "";
        return harness::str(harness::get(ns, "oracle"));
    }
};

TEST_P(StarImportFailure, FailsAsTheTableSays)
{
    const failure_table::Row &row = GetParam();
    ASSERT_TRUE(run("src = importlib.import_module('tarnivole_train')\nmodule = target\n"));
    ASSERT_TRUE(run(row.after_create));
    int rc = __pyx_import_star(harness::get(ns, "src"));
    std::string error = harness::take_error();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, row.error);
    if (row.interpreters)
        EXPECT_EQ(error, interpreters_error());
    EXPECT_EQ(added(), row.set);
}

INSTANTIATE_TEST_SUITE_P(FailureTable, StarImportFailure, testing::ValuesIn(failure_table::kStar), row_name);

// With the dict's free list used up, making the staging dict needs memory.
TEST_F(ImportTest, StagingDictThatCannotBeMadeFailsWithNothingSet)
{
    ASSERT_TRUE(run("src = types.ModuleType('src')\nsrc.a = 1\nsrc.__all__ = ['a']\n"
                    "spare = [dict() for _ in range(200)]\n"));
    PyObject *src = harness::get(ns, "src");
    int rc;
    {
        harness::FailingAllocator fail({PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ}, 0);
        rc = __pyx_import_star(src);
        EXPECT_TRUE(fail.reached());
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(harness::take_error(), "MemoryError: ");
    EXPECT_EQ(added(), "");
}

// A name the target refuses after it was encoded (it is not ASCII, so its
// UTF-8 form is a new bytes object): repeated, the failure keeps no memory.
TEST_F(ImportTest, RefusedNonAsciiNameKeepsNoMemory)
{
    ASSERT_TRUE(run("class Picky(types.ModuleType):\n"
                    "    def __setattr__(self, n, v):\n"
                    "        if n == '\\u00e9t\\u00e9': raise PermissionError(n)\n"
                    "        super().__setattr__(n, v)\n"
                    "src = types.ModuleType('src')\nsrc.a = 1\nsetattr(src, '\\u00e9t\\u00e9', 2)\n"
                    "src.__all__ = ['a', '\\u00e9t\\u00e9']\n"));
    PyObject *src = harness::get(ns, "src");
    PyObject *saved = __pyx_m;
    auto once = [&] {
        PyObject *target = PyRun_String("Picky('target')", Py_eval_input, ns, ns);
        __pyx_m = target;
        int rc = __pyx_import_star(src);
        std::string error = harness::take_error();
        __pyx_m = saved;
        Py_XDECREF(target);
        return rc == -1 && error == "PermissionError: \xc3\xa9t\xc3\xa9";
    };
    EXPECT_TRUE(harness::keeps_no_memory(once));
}

// The star import stores names straight into an exact module's dict where
// nothing can fail or run code; a module subclass takes the staged passes.
// Both must leave the same names, in the same order, with the same values,
// under the same interned keys, or fail alike. A probe tells whether the
// direct path took the case.
struct PathCase {
    const char *title;
    const char *source;  // statements making `src`
    bool direct;         // whether the direct path takes it
};

class DirectAndStaged : public ImportTest, public testing::WithParamInterface<PathCase> {};

TEST_P(DirectAndStaged, GiveTheSameModule)
{
    const PathCase &c = GetParam();
    ASSERT_TRUE(run((std::string(c.source) +
                     "class Sub(types.ModuleType):\n    pass\n"
                     "direct, staged = types.ModuleType('t'), Sub('t')\n").c_str()));
    {
        PyObject *probe = PyModule_New("probe");
        int skip_underscores = 0;
        __Pyx_ReadInPlace read = {};
        PyObject *all = __Pyx_star_names(harness::get(ns, "src"), &skip_underscores);
        ASSERT_NE(all, nullptr) << harness::take_error();
        ASSERT_EQ(__Pyx_read_in_place(harness::get(ns, "src"), all, skip_underscores, &read), 0);
        EXPECT_EQ(__Pyx_import_direct(probe, &read), c.direct ? 1 : 0) << harness::take_error();
        __Pyx_read_in_place_done(&read);
        Py_DECREF(all);
        Py_DECREF(probe);
    }
    std::string errors[2];
    for (int i = 0; i < 2; i++) {
        __pyx_m = harness::get(ns, i == 0 ? "direct" : "staged");
        __pyx_import_star(harness::get(ns, "src"));
        errors[i] = harness::take_error();
    }
    EXPECT_EQ(errors[0], errors[1]);
    PyObject *same = eval("list(vars(direct).items()) == list(vars(staged).items()) and "
                          "all(k is sys.intern(k) for k in vars(direct))");
    EXPECT_EQ(same, Py_True);
    Py_XDECREF(same);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DirectAndStaged,
    testing::Values(
        PathCase{"literal_names", "src = types.ModuleType('src')\nsrc.b, src.a, src.c = 2, 1, 3\nsrc.__all__ = ['c', 'a', 'b']\n", true},
        PathCase{"computed_names", "src = types.ModuleType('src')\nnames = [''.join(['n', str(i)]) for i in range(50)]\n"
                                   "for i, n in enumerate(names):\n    setattr(src, n, i)\nsrc.__all__ = list(names)\n", true},
        PathCase{"repeated_names", "src = types.ModuleType('src')\nsrc.a, src.b = object(), object()\n"
                                   "src.__all__ = ['a', 'b', 'a', ''.join(['b'])]\n", true},
        PathCase{"tuple_of_names", "src = types.ModuleType('src')\nsrc.a = 1\nsrc.__all__ = ('a',)\n", true},
        PathCase{"names_from_dict", "src = types.ModuleType('src')\nsrc.a, src._b, src.c = 1, 2, 3\n", true},
        // The walk over the dict takes the values of 'a' and 'c', which come
        // in its order; 'b', 'd' and the second 'a' are looked up.
        PathCase{"all_partly_in_dict_order", "src = types.ModuleType('src')\nsrc.a, src.b, src.c, src.d = 1, 2, 3, 4\n"
                                             "src.__all__ = ['a', 'c', 'b', 'd', 'a']\n", true},
        PathCase{"empty_all", "src = types.ModuleType('src')\nsrc.__all__ = []\n", true},
        PathCase{"missing_name", "src = types.ModuleType('src')\nsrc.a = 1\nsrc.__all__ = ['a', 'gone']\n", false},
        PathCase{"name_from_a_hook", "src = types.ModuleType('src')\nsrc.a = 1\nsrc.__getattr__ = lambda n: n\n"
                                     "src.__all__ = ['a', 'hooked']\n", false},
        PathCase{"dunder_and_plain_names", "src = types.ModuleType('src')\nsrc.a = 1\nsrc.__version__ = '1'\n"
                                           "src.__all__ = ['a', '__version__', '__doc__']\n", true},
        PathCase{"data_descriptor_name", "src = types.ModuleType('src')\nsrc.a = 1\n"
                                         "src.__all__ = ['a', '__dict__']\n", false},
        PathCase{"non_ascii_name", "src = types.ModuleType('src')\nsetattr(src, '\\u00e9', 1)\nsrc.a = 2\n"
                                   "src.__all__ = ['a', '\\u00e9']\n", false}),
    [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.title); });

TEST_F(ImportTest, SetFailureKeepsTheNamesSetBeforeIt)
{
    ASSERT_TRUE(run("class Picky(types.ModuleType):\n"
                    "    def __setattr__(self, n, v):\n"
                    "        if n == 'b': raise PermissionError('read-only b')\n"
                    "        super().__setattr__(n, v)\n"
                    "target = Picky('target')\nbefore = set(vars(target))\n"
                    "src = types.ModuleType('src')\nsrc.a, src.b, src.c = 1, 2, 3\nsrc.__all__ = ['a', 'b', 'c']\n"));
    __pyx_m = harness::get(ns, "target");
    EXPECT_EQ(__pyx_import_star(harness::get(ns, "src")), -1);
    EXPECT_EQ(harness::take_error(), "PermissionError: read-only b");
    EXPECT_EQ(added(), "a");
}

// What the target holds after a star import. The star import reads and sets
// attributes without the attribute protocol where the protocol would only
// touch the module's dict; these cases also pin what the protocol does
// everywhere else, and the interned keys it leaves.
struct ProtocolCase {
    const char *title;
    const char *setup;   // statements making `src` (and optionally replacing `target`)
    const char *error;   // "" for success
    const char *check;   // expression that must be true afterwards
};

class AttributeProtocol : public ImportTest, public testing::WithParamInterface<ProtocolCase> {};

TEST_P(AttributeProtocol, BehavesAsGetattrAndSetattr)
{
    const ProtocolCase &c = GetParam();
    ASSERT_TRUE(run(c.setup));
    __pyx_m = harness::get(ns, "target");
    int rc = __pyx_import_star(harness::get(ns, "src"));
    EXPECT_EQ(harness::take_error(), c.error);
    EXPECT_EQ(rc, *c.error ? -1 : 0);
    PyObject *ok = eval(c.check);
    EXPECT_EQ(ok, Py_True) << c.check;
    Py_XDECREF(ok);
}

INSTANTIATE_TEST_SUITE_P(
    Names, AttributeProtocol,
    testing::Values(
        ProtocolCase{"duplicates_keep_first_position_last_value",
                     "src = types.ModuleType('src')\nn = [0]\ndef ga(name):\n    n[0] += 1\n    return n[0]\n"
                     "src.__getattr__ = ga\nsrc.__all__ = ['x', 'y', 'x']\n",
                     "", "list(vars(target))[-2:] == ['x', 'y'] and (target.x, target.y) == (3, 2)"},
        ProtocolCase{"replaces_an_existing_name",
                     "src = types.ModuleType('src')\nsrc.__name__ = 'renamed'\nsrc.__all__ = ['__name__']\n",
                     "", "target.__name__ == 'renamed'"},
        ProtocolCase{"source_key_with_its_own_eq_is_compared_as_by_getattr",
                     "calls = []\nclass K(str):\n    def __hash__(self):\n        return hash('z')\n"
                     "    def __eq__(self, other):\n        calls.append(other)\n        return False\n"
                     "src = types.ModuleType('src')\nsrc.__dict__.clear()\nsrc.__dict__[K('y')] = 0\n"
                     "src.__getattr__ = lambda n: 'hooked'\nsrc.__all__ = ['z']\n"
                     "seen = len(calls)\ngetattr(src, 'z')\nper_getattr = len(calls) - seen\nseen = len(calls)\n",
                     "", "target.z == 'hooked' and per_getattr > 0 and len(calls) - seen == per_getattr"},
        // A hook that adds a key to the source's dict part-way (here one that
        // collides with the next name and counts its comparisons): from then
        // on every name goes through the attribute protocol alone, so the
        // key is compared once per look-up, as getattr compares it.
        ProtocolCase{"source_dict_changed_by_a_hook",
                     "calls = []\nclass K(str):\n    def __hash__(self):\n        return hash('z')\n"
                     "    def __eq__(self, other):\n        calls.append(other)\n        return False\n"
                     "src = types.ModuleType('src')\nsrc.a = 1\n"
                     "def hook(name):\n"
                     "    if name == 'm':\n        src.__dict__[K('y')] = 0\n"
                     "    return 'hooked:' + name\n"
                     "src.__getattr__ = hook\nsrc.__all__ = ['a', 'm', 'z']\n"
                     "def compared_again():\n"
                     "    seen = len(calls)\n    getattr(src, 'z')\n    return len(calls) - seen\n",
                     "", "(target.a, target.m, target.z) == (1, 'hooked:m', 'hooked:z') and len(calls) > 0 "
                         "and compared_again() * 2 == len(calls)"},
        // Storing into the module's dict must run no code for the names to go
        // in straight. A plain name the module has already would release its
        // old value, whose finalizer may change the source; a key of the
        // module's dict that is not a str (here its first, colliding with
        // the first name) is compared, which runs its code. The staged
        // passes fetched every value before, so the change does not reach
        // this module.
        ProtocolCase{"replaced_value_whose_finalizer_changes_the_source",
                     "import weakref\nclass Value:\n    pass\n"
                     "src = types.ModuleType('src')\nsrc.x, src.y = 'new x', Value()\nold_y = weakref.ref(src.y)\n"
                     "src.__all__ = ['x', 'y']\n"
                     "class Fin:\n    def __del__(self):\n        src.y = 'changed y'\n"
                     "target.x = Fin()\n",
                     "", "(target.x, src.y) == ('new x', 'changed y') and old_y() is not None and target.y is old_y()"},
        ProtocolCase{"module_key_whose_comparison_changes_the_source",
                     "import weakref\nclass Value:\n    pass\n"
                     "src = types.ModuleType('src')\nsrc.x, src.y = 1, Value()\nold_y = weakref.ref(src.y)\n"
                     "src.__all__ = ['x', 'y']\n"
                     "class Key:\n    def __hash__(self):\n        return hash('x')\n"
                     "    def __eq__(self, other):\n        src.__dict__.clear()\n        return False\n"
                     "vars(target).clear()\nvars(target)[Key()] = 0\n",
                     "", "target.x == 1 and vars(src) == {} and old_y() is not None and target.y is old_y()"},
        ProtocolCase{"keys_are_interned",
                     "src = types.ModuleType('src')\nname = ''.join(['run', 'time_name'])\nsetattr(src, name, 1)\n"
                     "src.__all__ = [name]\n",
                     "", "[k for k in vars(target) if k == name][0] is sys.intern(''.join(['run', 'time_name']))"},
        // setattr interns the name it is given; a key written into the
        // dict is not, and the star import must intern it as it stores it:
        // read in place and stored by the direct path from a module, and
        // stored into the dict by the second pass from another object.
        ProtocolCase{"keys_the_module_dict_holds_uninterned_are_interned",
                     "src = types.ModuleType('src')\nname = ''.join(['dict', '_key'])\nvars(src)[name] = 1\n"
                     "src.__all__ = [name]\n",
                     "", "[k for k in vars(target) if k == name][0] is sys.intern(''.join(['dict', '_key']))"},
        ProtocolCase{"keys_another_objects_dict_holds_uninterned_are_interned",
                     "class Source:\n    pass\nsrc = Source()\nname = ''.join(['object', '_key'])\nvars(src)[name] = 1\n"
                     "src.__all__ = [name]\n",
                     "", "[k for k in vars(target) if k == name][0] is sys.intern(''.join(['object', '_key']))"},
        ProtocolCase{"dict_is_read_only",
                     "src = types.ModuleType('src')\nsrc.a = 1\nsrc.__all__ = ['a', '__dict__']\n",
                     "AttributeError: readonly attribute", "target.a == 1"},
        ProtocolCase{"class_assignment_goes_through",
                     "class Sub(types.ModuleType):\n    pass\nsrc = types.ModuleType('src')\nsrc.__class__ = Sub\n"
                     "src.__all__ = ['__class__']\n",
                     "", "type(target) is Sub and '__class__' not in vars(target)"},
        ProtocolCase{"annotations_stored",
                     "src = types.ModuleType('src')\nsrc.__annotations__ = {'x': int}\nsrc.__all__ = ['__annotations__']\n",
                     "", "vars(target)['__annotations__'] == {'x': int}"},
        // 3.14's module type checks what __annotate__ is set to; a module's
        // own dict can still hold anything under that name.
        ProtocolCase{"annotate_goes_through_its_descriptor",
                     "src = types.ModuleType('src')\nvars(src)['__annotate__'] = 5\nsrc.__all__ = ['__annotate__']\n",
#if PY_VERSION_HEX >= 0x030E0000
                     "TypeError: __annotate__ must be callable or None", "'__annotate__' not in vars(target)"},
#else
                     "", "vars(target)['__annotate__'] == 5"},
#endif
        // 3.15's lazy imports leave a placeholder in the source's dict that
        // getattr resolves: the alias gets the module, from __all__ and from
        // __dict__ alike (before 3.15 the module is simply there).
        ProtocolCase{"lazy_import_named_in_all_is_resolved",
                     "src = types.ModuleType('src')\n"
                     "if sys.version_info >= (3, 15):\n    exec('lazy import colorsys', vars(src))\n"
                     "    assert type(vars(src)['colorsys']).__name__ == 'lazy_import'\n"
                     "else:\n    import colorsys\n    src.colorsys = colorsys\n"
                     "src.__all__ = ['colorsys']\n",
                     "", "type(vars(target)['colorsys']) is types.ModuleType"},
        ProtocolCase{"lazy_import_in_dict_is_resolved",
                     "src = types.ModuleType('src')\nvars(src).clear()\nsrc.plain = 1\n"
                     "if sys.version_info >= (3, 15):\n    exec('lazy from quopri import encodestring', vars(src))\n"
                     "    assert type(vars(src)['encodestring']).__name__ == 'lazy_import'\n"
                     "else:\n    from quopri import encodestring\n    src.encodestring = encodestring\n",
                     "", "target.plain == 1 and vars(target)['encodestring'] is __import__('quopri').encodestring"},
        ProtocolCase{"target_subclass_setattr_sees_every_name",
                     "seen = []\nclass Watch(types.ModuleType):\n"
                     "    def __setattr__(self, n, v):\n        seen.append(n)\n        super().__setattr__(n, v)\n"
                     "target = Watch('target')\nsrc = types.ModuleType('src')\nsrc.a, src.b = 1, 2\nsrc.__all__ = ['a', 'b']\n",
                     "", "seen == ['a', 'b'] and (target.a, target.b) == (1, 2)"},
        ProtocolCase{"source_getattr_hook_for_missing_names",
                     "src = types.ModuleType('src')\nsrc.a = 1\nsrc.__getattr__ = lambda n: 'hook:' + n\n"
                     "src.__all__ = ['a', 'b']\n",
                     "", "(target.a, target.b) == (1, 'hook:b')"},
        ProtocolCase{"source_subclass_property_wins",
                     "class P(types.ModuleType):\n    @property\n    def a(self):\n        return 'property'\n"
                     "src = P('src')\nsrc.__dict__['a'] = 'dict'\nsrc.__all__ = ['a']\n",
                     "", "target.a == 'property'"},
        // A str subclass names the module type's __dict__ as a str does: the
        // attribute protocol refuses it, as setattr does.
        ProtocolCase{"str_subclass_naming_a_data_descriptor",
                     "class S(str):\n    pass\nsrc = types.ModuleType('src')\nsrc.__all__ = [S('__dict__')]\n"
                     "probe = types.ModuleType('probe')\n"
                     "try:\n    setattr(probe, S('__dict__'), {})\n    refused = None\n"
                     "except AttributeError as e:\n    refused = e\n",
                     "AttributeError: readonly attribute",
                     "refused is not None and str(refused) == 'readonly attribute' and '__dict__' not in vars(target)"},
        ProtocolCase{"source_str_subclass_name",
                     "class S(str):\n    pass\nsrc = types.ModuleType('src')\nsrc.a = 1\nsrc.__all__ = [S('a')]\n",
                     "", "target.a == 1"},
        ProtocolCase{"source_dunder_from_type",
                     "src = types.ModuleType('src')\nsrc.__all__ = ['__repr__']\n",
                     "", "target.__repr__() == repr(src)"}),
    [](const testing::TestParamInfo<ProtocolCase> &info) { return std::string(info.param.title); });

// The star import sends a name through the module's dict alone unless the
// module type or a base has a data descriptor of that name, asked of the
// running interpreter; and it takes a name not starting with "_" as never
// one of theirs. Both must hold for the module type as this interpreter
// defines it, whatever its version adds.
TEST(ModuleTypeAttributes, DataDescriptorsAreFoundAndAllAreDunderNames)
{
    PyObject *ns = harness::run(
        "import types\n"
        "attributes = {}\n"
        "for t in reversed(types.ModuleType.__mro__):\n"
        "    attributes.update(vars(t))\n"
        "names = sorted(attributes)\n"
        "expected = sorted(n for n, v in attributes.items() if hasattr(type(v), '__set__'))\n"
        "plain = [n for n in names if not n.startswith('_')]\n");
    ASSERT_NE(ns, nullptr);
    PyObject *names = harness::get(ns, "names");
    std::string found;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); i++) {
        PyObject *name = PyList_GET_ITEM(names, i);
        if (__Pyx_is_module_data_descriptor(name))
            found += std::string(found.empty() ? "" : ",") + PyUnicode_AsUTF8(name);
    }
    PyObject *expected = PyRun_String("','.join(expected)", Py_eval_input, ns, ns);
    EXPECT_EQ(found, harness::str(expected));
    EXPECT_NE(found.find("__dict__"), std::string::npos) << found;
    Py_XDECREF(expected);
    PyObject *plain = PyRun_String("','.join(plain)", Py_eval_input, ns, ns);
    EXPECT_EQ(harness::str(plain), "");
    Py_XDECREF(plain);
    Py_DECREF(ns);
}

TEST(StrEq, ComparesWholeStringsExactly)
{
    EXPECT_EQ(__Pyx_StrEq("abc", "abc"), 1);
    EXPECT_EQ(__Pyx_StrEq("", ""), 1);
    EXPECT_EQ(__Pyx_StrEq("abc", "ab"), 0);
    EXPECT_EQ(__Pyx_StrEq("ab", "abc"), 0);
    EXPECT_EQ(__Pyx_StrEq("abc", "abC"), 0);
}

}  // namespace
