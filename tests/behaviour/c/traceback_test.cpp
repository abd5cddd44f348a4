// Error reporting: the sorted code-object cache (bisect, find, insert,
// growth, failed allocations, reference counts) and the traceback entry.
namespace {

// The caller owns the returned reference. The line ends up in co_firstlineno, so a test can tell
// which code object a lookup gave it.
PyCodeObject *new_code(int line)
{
    return PyCode_NewEmpty("f.py", "code", line);
}

// Empties a cache, releasing what it holds (tests only: the module never does).
void drop_cache(__Pyx_CodeObjectCache *cache)
{
    // Releases the code objects while the array holding their pointers still exists. Only the
    // first count slots are in use.
    for (int i = 0; i < cache->count; i++)
        Py_DECREF(cache->entries[i].code_object);
    // PyMem_Free accepts null, so a cache that never allocated can be dropped too. The reset below
    // removes the dangling pointer and zeroes the counts, so a second drop does nothing and the
    // next insertion starts afresh.
    PyMem_Free(cache->entries);
    *cache = __Pyx_CodeObjectCache{};
}

// Fills a cache with one new code object per key.
void fill(__Pyx_CodeObjectCache *cache, std::initializer_list<int> keys)
{
    for (int key : keys) {
        PyCodeObject *code = new_code(key);
        __pyx__insert_code_object(cache, key, code);
        // Insertion takes a reference of its own, so giving this one up leaves the cache as the
        // sole owner. ReplacingAnEntryMovesTheReference depends on that.
        Py_DECREF(code);
    }
}

std::vector<int> keys_of(const __Pyx_CodeObjectCache &cache)
{
    std::vector<int> keys;
    for (int i = 0; i < cache.count; i++)
        keys.push_back(cache.entries[i].code_line);
    return keys;
}

// One search: cached must be in ascending order, and position is the index of the first key that
// is not less than key, or the number of keys when all are less. With {1, 7}, key 4 gives 1 and
// key 8 gives 2.
struct BisectCase {
    std::vector<int> cached;
    int key;
    int position;
};

class Bisect : public testing::TestWithParam<BisectCase> {};

TEST_P(Bisect, FindsTheFirstPositionNotBelowTheKey)
{
    const BisectCase &c = GetParam();
    std::vector<__Pyx_CodeObjectCacheEntry> entries;
    // Null code objects are enough here, because the search goes by code_line alone.
    for (int line : c.cached)
        entries.push_back({nullptr, line});
    EXPECT_EQ(__pyx_bisect_code_objects(entries.data(), static_cast<int>(entries.size()), c.key), c.position);
}

// The keys asked for lie below, on, between and above the cached ones. In the six-key list, 6 has
// 1, 3 and 5 below it and so gives 3, while 12 gives 6, one past the last entry.
INSTANTIATE_TEST_SUITE_P(
    States, Bisect,
    testing::Values(BisectCase{{1, 7}, 0, 0}, BisectCase{{1, 7}, 1, 0}, BisectCase{{1, 7}, 4, 1},
                    BisectCase{{1, 7}, 7, 1}, BisectCase{{1, 7}, 8, 2}, BisectCase{{7}, 7, 0},
                    BisectCase{{7}, 1, 0}, BisectCase{{7}, 9, 1}, BisectCase{{1, 3, 5, 7, 9, 11}, 6, 3},
                    BisectCase{{1, 3, 5, 7, 9, 11}, 11, 5}, BisectCase{{1, 3, 5, 7, 9, 11}, 12, 6},
                    BisectCase{{1, 3, 5, 7, 9, 11}, -3, 0}, BisectCase{{1, 3, 5, 7, 9, 11}, 1, 0},
                    BisectCase{{1, 3, 5, 7, 9, 11}, 4, 2}));

// Gives each test a zeroed cache of its own, apart from the one in the module state. TearDown also
// runs after a failed ASSERT, so the cached references are released then as well.
class Cache : public testing::Test {
protected:
    void TearDown() override { drop_cache(&cache); }
    __Pyx_CodeObjectCache cache{};
};

TEST_F(Cache, EmptyMissesAndFirstInsertAllocates64)
{
    EXPECT_EQ(__pyx__find_code_object(&cache, 7), nullptr);
    // A miss is an ordinary result, reported by null alone with no exception set.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    fill(&cache, {7});
    EXPECT_EQ(cache.count, 1);
    EXPECT_EQ(cache.max_count, 64);
    EXPECT_NE(cache.entries, nullptr);
}

TEST_F(Cache, InsertKeepsKeysSortedAndUnique)
{
    // The order reaches each kind of position: 1 goes before 7, 9 after it, then 3 between 1 and
    // 7, and 5 between 3 and 7.
    fill(&cache, {7, 1, 9, 3, 5});
    EXPECT_EQ(keys_of(cache), (std::vector<int>{1, 3, 5, 7, 9}));
    fill(&cache, {0});  // below every key: goes first
    fill(&cache, {11});  // above every key: appended
    EXPECT_EQ(keys_of(cache), (std::vector<int>{0, 1, 3, 5, 7, 9, 11}));
}

TEST_F(Cache, FindReturnsANewReference)
{
    fill(&cache, {1, 7});
    PyCodeObject *code = __pyx__find_code_object(&cache, 7);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code, cache.entries[1].code_object);
    EXPECT_EQ(code->co_firstlineno, 7);
    // Counted while the reference from the lookup is still held. After its release the count must
    // be one lower, and the object must still be alive through the cache.
    Py_ssize_t refs = Py_REFCNT(code);
    Py_DECREF(code);
    EXPECT_EQ(Py_REFCNT(cache.entries[1].code_object), refs - 1);
    // Two different misses: 4 belongs at index 1, where 7 is stored, and 8 belongs at index 2,
    // which equals count and holds no entry.
    EXPECT_EQ(__pyx__find_code_object(&cache, 4), nullptr);
    EXPECT_EQ(__pyx__find_code_object(&cache, 8), nullptr);
}

TEST_F(Cache, GrowsFrom64To128KeepingOrder)
{
    // The even keys 0 to 126 make exactly 64 entries, which fill the first allocation without
    // growing it.
    for (int key = 0; key < 128; key += 2)
        fill(&cache, {key});
    ASSERT_EQ(cache.count, 64);
    ASSERT_EQ(cache.max_count, 64);
    // The 65th key forces the growth and also lands in the middle: the 32 even keys 0 to 62 lie
    // below 63, so it belongs at index 32 and the later entries must move up.
    fill(&cache, {63});
    EXPECT_EQ(cache.count, 65);
    EXPECT_EQ(cache.max_count, 128);
    std::vector<int> keys = keys_of(cache);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys[32], 63);
    PyCodeObject *found = __pyx__find_code_object(&cache, 63);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->co_firstlineno, 63);
    Py_DECREF(found);
}

TEST_F(Cache, FailedFirstAllocationLeavesItEmptyAndRetries)
{
    // Created before the allocator is replaced, so that making the code object is not what fails.
    PyCodeObject *code = new_code(7);
    Py_ssize_t refs = Py_REFCNT(code);
    {
        harness::FailingAllocator fail(PYMEM_DOMAIN_MEM);
        __pyx__insert_code_object(&cache, 7, code);
    }
    EXPECT_EQ(cache.entries, nullptr);
    EXPECT_EQ(cache.count, 0);
    EXPECT_EQ(cache.max_count, 0);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    // An insertion that stored nothing must not keep a reference, or the code object would leak.
    EXPECT_EQ(Py_REFCNT(code), refs);
    // The allocator's destructor has restored the previous one by now, so the same insertion can
    // allocate.
    __pyx__insert_code_object(&cache, 7, code);
    EXPECT_EQ(cache.count, 1);
    Py_DECREF(code);
}

TEST_F(Cache, FailedGrowthLeavesItConsistent)
{
    for (int key = 0; key < 64; key++)
        fill(&cache, {key * 2});
    // A failed reallocation leaves the old block valid, so the cache must go on using this very
    // array.
    __Pyx_CodeObjectCacheEntry *before = cache.entries;
    // Key 3 is not among the even keys, so it cannot replace an entry and needs a 65th slot.
    PyCodeObject *code = new_code(3);
    Py_ssize_t refs = Py_REFCNT(code);
    {
        harness::FailingAllocator fail(PYMEM_DOMAIN_MEM);
        __pyx__insert_code_object(&cache, 3, code);
    }
    EXPECT_EQ(cache.count, 64);
    EXPECT_EQ(cache.max_count, 64);
    EXPECT_EQ(cache.entries, before);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(Py_REFCNT(code), refs);
    EXPECT_EQ(__pyx__find_code_object(&cache, 3), nullptr);
    std::vector<int> keys = keys_of(cache);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    Py_DECREF(code);
}

TEST_F(Cache, ReplacingAnEntryMovesTheReference)
{
    fill(&cache, {1, 7});
    PyCodeObject *old_code = cache.entries[1].code_object;
    // The weak reference shows whether the old object has died without keeping it alive. old_code
    // itself is borrowed and may dangle after the replacement.
    PyObject *old_ref = PyWeakref_NewRef(reinterpret_cast<PyObject *>(old_code), nullptr);
    ASSERT_NE(old_ref, nullptr);
    PyCodeObject *other = new_code(7);
    Py_ssize_t refs = Py_REFCNT(other);
    __pyx__insert_code_object(&cache, 7, other);
    EXPECT_EQ(cache.count, 2);
    EXPECT_EQ(cache.entries[1].code_object, other);
    // One reference is the test's own and the added one is the cache's.
    EXPECT_EQ(Py_REFCNT(other), refs + 1);
    // Calling a weak reference gives a new reference to its object, or to None once the object is
    // gone.
    PyObject *referent = PyObject_CallNoArgs(old_ref);
    EXPECT_EQ(referent, Py_None);  // its last reference was the cache's
    Py_XDECREF(referent);
    // Storing the object an entry already holds keeps its count.
    __pyx__insert_code_object(&cache, 7, other);
    EXPECT_EQ(Py_REFCNT(other), refs + 1);
    Py_DECREF(other);
    Py_DECREF(old_ref);
}

// The traceback routine uses the module state's cache and globals.
class AddTraceback : public testing::Test {
protected:
    void SetUp() override
    {
        drop_cache(&__pyx_mstate_global_static.__pyx_code_cache);
        // The pointer is only set aside, with no change to its count, and TearDown puts it back.
        saved_d = __pyx_mstate_global_static.__pyx_d;
        globals = harness::module_globals();
        __pyx_mstate_global_static.__pyx_d = globals;
    }
    void TearDown() override
    {
        drop_cache(&__pyx_mstate_global_static.__pyx_code_cache);
        // Put back before globals is released, so the module state does not point to a dictionary
        // that may be gone.
        __pyx_mstate_global_static.__pyx_d = saved_d;
        Py_DECREF(globals);
        PyErr_Clear();
    }
    // Last traceback entry of the pending exception: "file:name:line", and
    // the entry's code object in *code (borrowed).
    static std::string last_entry(PyCodeObject **code = nullptr)
    {
        PyObject *type, *value, *tb;
        // Fetching takes the exception out of the thread state, so the attribute and string calls
        // below run with none pending. PyErr_Restore hands the same three references back, which
        // lets a test check the exception type afterwards.
        PyErr_Fetch(&type, &value, &tb);
        std::string out;
        if (tb) {
            auto *entry = reinterpret_cast<PyTracebackObject *>(tb);
            // Follows tb_next to the innermost entry. Without a traceback this is skipped and the
            // result is an empty string.
            while (entry->tb_next)
                entry = entry->tb_next;
            PyCodeObject *c = PyFrame_GetCode(entry->tb_frame);
            // The line as Python reads it: from 3.11 the field may be computed lazily.
            PyObject *line = PyObject_GetAttrString(reinterpret_cast<PyObject *>(entry), "tb_lineno");
            out = harness::str(c->co_filename) + ":" + harness::str(c->co_name) + ":" + harness::str(line);
            Py_XDECREF(line);
            if (code)
                *code = c;
            Py_DECREF(c);  // the frame keeps it alive
        }
        PyErr_Restore(type, value, tb);
        return out;
    }
    PyObject *globals = nullptr;
    PyObject *saved_d = nullptr;
};

TEST_F(AddTraceback, MissCreatesCachesAndAddsTheEntry)
{
    PyErr_SetString(PyExc_KeyError, "cause");
    // With 0 as the second argument, the third one, 7, is both the key in the cache and the line
    // reported.
    __Pyx_AddTraceback("init tarnivole.ray", 0, 7, "tarnivole/ray.cpp");
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
    PyCodeObject *code = nullptr;
    EXPECT_EQ(last_entry(&code), "tarnivole/ray.cpp:init tarnivole.ray:7");
    const __Pyx_CodeObjectCache &cache = __pyx_mstate_global_static.__pyx_code_cache;
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(cache.count, 1);
    EXPECT_EQ(cache.entries[0].code_line, 7);
    EXPECT_EQ(cache.entries[0].code_object, code);
    EXPECT_EQ(code->co_firstlineno, 7);
}

TEST_F(AddTraceback, HitReusesTheCachedCodeObject)
{
    PyErr_SetString(PyExc_KeyError, "first");
    __Pyx_AddTraceback("init tarnivole.ray", 0, 7, "tarnivole/ray.cpp");
    PyErr_Clear();
    // Borrowed from the cache, which keeps it alive during the second call, so comparing the
    // pointers is meaningful.
    PyCodeObject *cached = __pyx_mstate_global_static.__pyx_code_cache.entries[0].code_object;
    PyErr_SetString(PyExc_ValueError, "second");
    __Pyx_AddTraceback("init tarnivole.ray", 0, 7, "tarnivole/ray.cpp");
    PyCodeObject *code = nullptr;
    EXPECT_EQ(last_entry(&code), "tarnivole/ray.cpp:init tarnivole.ray:7");
    EXPECT_EQ(code, cached);
    EXPECT_EQ(__pyx_mstate_global_static.__pyx_code_cache.count, 1);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
}

TEST_F(AddTraceback, LinesOneAndSevenAreCachedInOrder)
{
    // 7 comes first so that 1 has to be inserted in front of it; plain appending would leave {7,
    // 1}.
    for (int line : {7, 1}) {
        PyErr_SetString(PyExc_KeyError, "x");
        __Pyx_AddTraceback("init tarnivole.ray", 0, line, "tarnivole/ray.cpp");
        EXPECT_EQ(last_entry(), "tarnivole/ray.cpp:init tarnivole.ray:" + std::to_string(line));
        PyErr_Clear();
    }
    EXPECT_EQ(keys_of(__pyx_mstate_global_static.__pyx_code_cache), (std::vector<int>{1, 7}));
}

TEST_F(AddTraceback, FailedCodeCreationReplacesThePendingException)
{
    PyObject *cause = PyObject_CallFunction(PyExc_KeyError, "s", "cause");
    // Taken before the exception is set, so the count must return to this value once nothing
    // pending refers to cause.
    Py_ssize_t refs = Py_REFCNT(cause);
    PyErr_SetObject(PyExc_KeyError, cause);
    // A function name that is not UTF-8 cannot become a code object's name.
    __Pyx_AddTraceback("init \xff", 0, 7, "tarnivole/ray.cpp");
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError));
    // The new exception has no traceback, so no entry was added to it.
    EXPECT_EQ(last_entry(), "");
    PyErr_Clear();
    EXPECT_EQ(Py_REFCNT(cause), refs);  // the saved exception was released
    EXPECT_EQ(__pyx_mstate_global_static.__pyx_code_cache.count, 0);
    Py_DECREF(cause);
}

TEST_F(AddTraceback, FailedCacheAllocationStillAddsTheEntry)
{
    PyErr_SetString(PyExc_KeyError, "cause");
    {
        harness::FailingAllocator fail(PYMEM_DOMAIN_MEM);
        __Pyx_AddTraceback("init tarnivole.ray", 0, 7, "tarnivole/ray.cpp");
    }
    // Failing to cache is silent: the original exception stays pending and its entry is built from
    // the new code object, which is simply not kept.
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
    EXPECT_EQ(last_entry(), "tarnivole/ray.cpp:init tarnivole.ray:7");
    EXPECT_EQ(__pyx_mstate_global_static.__pyx_code_cache.entries, nullptr);
}

TEST_F(AddTraceback, FailedFrameCreationAddsNothingAndReleasesTheCode)
{
    // A cached code object that has never had a frame, so a frame must be allocated.
    PyCodeObject *code = new_code(7);
    __pyx_insert_code_object(7, code);
    // Covers the test's reference and the cache's. The lookup inside the call adds another, which
    // the failure path must release to bring the count back here.
    Py_ssize_t refs = Py_REFCNT(code);
    PyErr_SetString(PyExc_KeyError, "cause");
    {
        // Frames are allocated from the object domain, so this makes the frame fail although the
        // code object is found in the cache.
        harness::FailingAllocator fail(PYMEM_DOMAIN_OBJ);
        __Pyx_AddTraceback("init tarnivole.ray", 0, 7, "tarnivole/ray.cpp");
    }
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
    EXPECT_EQ(last_entry(), "");
    EXPECT_EQ(Py_REFCNT(code), refs);
    // Gives up only the test's reference; TearDown releases the cache's.
    Py_DECREF(code);
}

}  // namespace
