// Start-up constants and checks: the compressed string table with the
// failures of its "zlib" dependency, and the runtime version check.
namespace {

// The X-macro keeps the text of each entry in strings.def and drops its id, so the order here is
// the order of that list. The tests rely on it: kTexts[i] is compared with slot i of the module's
// string table.
constexpr const char *kTexts[] = {
#define TARNIVOLE_STRING(id, text) text,
#include "../../../runtime/strings.def"
#undef TARNIVOLE_STRING
};
// Loops over __pyx_string_tab_size also index kTexts, so a count mismatch has to stop the build
// rather than read past the array.
static_assert(std::size(kTexts) == __pyx_string_tab_size);

// Replaces sys.modules['zlib'] for one test and puts the real one back.
class StringTable : public testing::Test {
protected:
    // Each test starts from an empty table. Without the zeroing, slots filled by an earlier test
    // would hide whether this call to __Pyx_InitConstants filled them.
    void SetUp() override
    {
        // The real module has to be captured before use_zlib replaces it. The namespace kept in
        // `saved` holds both `sys` and `real`, the two names TearDown needs.
        saved = harness::run("import sys, zlib\nreal = sys.modules['zlib']\n");
        std::memset(&__pyx_mstate_global_static.__pyx_string_tab, 0, sizeof(__pyx_mstate_global_static.__pyx_string_tab));
    }
    void TearDown() override
    {
        PyRun_String("sys.modules['zlib'] = real", Py_file_input, saved, saved);
        Py_XDECREF(saved);
        // Clears any exception still pending, so that the next test does not start with it.
        harness::take_error();
    }
    // Runs the statements with `sys` and `types` already imported. The namespace can be dropped at
    // once: sys.modules keeps the replacement module alive, and a function defined in it keeps its
    // own globals.
    void use_zlib(const std::string &replacement)
    {
        PyObject *ns = harness::run("import sys, types\n" + replacement);
        Py_XDECREF(ns);
    }
    // Owned namespace from SetUp; null if its code failed, hence the Py_XDECREF in TearDown.
    PyObject *saved = nullptr;
};

TEST_F(StringTable, BlobIsAZlibStreamOfTheTextsWithNothingAfterIt)
{
    static const unsigned char blob[] = {__PYX_STRTAB_BLOB};
    // A zlib stream has a 2-byte header and a 4-byte checksum at its end, so anything shorter
    // cannot be one. The assertion also guards the two reads below.
    ASSERT_GE(sizeof blob, 6u);
    // The zlib header: deflate with a 32 KiB window, then the flags for the highest compression
    // level. Read as one number, 0x78DA is 30938 = 31 * 998, a multiple of 31 as the format
    // requires.
    EXPECT_EQ(blob[0], 0x78);
    EXPECT_EQ(blob[1], 0xDA);
    PyObject *ns = harness::run("data = None\n");
    PyDict_SetItemString(ns, "blob", PyBytes_FromStringAndSize(reinterpret_cast<const char *>(blob), sizeof blob));
    // A decompression object is used because it exposes `eof` and `unused_data`, which show that
    // the stream is complete and that no bytes follow it. The 91 bytes are the joined entries: 1 +
    // 1 + 18 + 15 + 8 + 10 + 8 + 12 + 10 + 8.
    PyObject *r = PyRun_String(
        "import zlib\nd = zlib.decompressobj()\nout = d.decompress(blob)\n"
        "ok = d.eof and d.unused_data == b'' and len(out) == 91 and out == b'?*cline_in_traceback"
        "tarnivole_train__main____module____name____qualname__setdefault__test__'\n",
        Py_file_input, ns, ns);
    ASSERT_NE(r, nullptr) << harness::take_error();
    EXPECT_EQ(harness::get(ns, "ok"), Py_True);
    Py_DECREF(r);
    Py_DECREF(ns);
}

TEST_F(StringTable, FillsInternsAndHashesEveryEntry)
{
    ASSERT_EQ(__Pyx_InitConstants(__pyx_mstate_global), 0) << harness::take_error();
    for (int i = 0; i < __pyx_string_tab_size; i++) {
        PyObject *s = __pyx_mstate_global->__pyx_string_tab[i];
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(PyUnicode_AsUTF8(s), kTexts[i]);
        // EXPECT_STREQ stops at the first NUL, so the length is compared too. strlen counts bytes
        // and PyUnicode_GET_LENGTH counts characters; they agree only while the texts are ASCII.
        EXPECT_EQ(PyUnicode_GET_LENGTH(s), static_cast<Py_ssize_t>(std::strlen(kTexts[i])));
        // Whether entry 0 is interned depends on the interpreter version, so
        // EntryZeroIsKeptAsDecodedNotInterned covers it instead.
        if (i >= 1) {
            EXPECT_TRUE(PyUnicode_CHECK_INTERNED(s)) << kTexts[i];
        }
        // Reads the cached field directly, where -1 means not yet computed. PyObject_Hash would
        // compute the hash itself and so prove nothing.
        EXPECT_NE(reinterpret_cast<PyASCIIObject *>(s)->hash, -1) << kTexts[i];
    }
    // Interning returns the one shared object for a text, so pointer equality shows that the table
    // holds that very object and that the id selects the right slot.
    PyObject *interned = PyUnicode_InternFromString("tarnivole_train");
    EXPECT_EQ(__Pyx_String(__pyx_mstate_global, __Pyx_StringId::tarnivole_train), interned);
    Py_DECREF(interned);
}

// One way for zlib to fail. The title becomes part of the test name, so it must be unique and use
// only letters, digits and underscores.
struct ZlibCase {
    const char *title;
    const char *zlib;    // Python statements that install a replacement zlib
    std::string error;   // the exception __Pyx_InitConstants must leave
};

// StringTable already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ZlibFailure : public StringTable, public testing::WithParamInterface<ZlibCase> {};

constexpr const char *kZlibImportError =
    "ImportError: Failed to import 'zlib.decompress' - cannot initialise module strings. String "
    "compression was configured with the C macro 'CYTHON_COMPRESS_STRINGS=1'.";
// Common start of the messages for a result of the wrong type or length; each case appends what
// was returned.
constexpr const char *kJunk = "ImportError: Failed to read module strings - cannot initialise module strings. ";

TEST_P(ZlibFailure, FailsWithTheDocumentedExceptionAndFillsNothing)
{
    const ZlibCase &c = GetParam();
    use_zlib(c.zlib);
    EXPECT_EQ(__Pyx_InitConstants(__pyx_mstate_global), -1);
    EXPECT_EQ(harness::take_error(), c.error);
    // Holds for the invalid_utf8 case too, because its very first byte is bad and no entry is
    // decoded before the failure.
    for (PyObject *slot : __pyx_mstate_global_static.__pyx_string_tab)
        EXPECT_EQ(slot, nullptr);
}

// None in sys.modules makes the import itself fail, while an empty module fails at the attribute
// lookup; both give the same ImportError. An exception raised by decompress passes through
// unchanged. The str and bytearray results have the expected length of 91, so only the type check
// can reject them, and the invalid UTF-8 is 91 real bytes, so it gets past both checks and fails
// in decoding.
INSTANTIATE_TEST_SUITE_P(
    Zlib, ZlibFailure,
    testing::Values(
        ZlibCase{"blocked", "sys.modules['zlib'] = None\n", kZlibImportError},
        ZlibCase{"no_decompress", "sys.modules['zlib'] = types.ModuleType('zlib')\n", kZlibImportError},
        ZlibCase{"decompress_raises",
                 "z = types.ModuleType('zlib')\ndef decompress(b):\n    raise ValueError('no inflating today')\n"
                 "z.decompress = decompress\nsys.modules['zlib'] = z\n",
                 "ValueError: no inflating today"},
        ZlibCase{"returns_str",
                 "z = types.ModuleType('zlib')\nz.decompress = lambda b: 'x' * 91\nsys.modules['zlib'] = z\n",
                 std::string(kJunk) + "'zlib.decompress' returned a str object, expected bytes."},
        ZlibCase{"returns_none",
                 "z = types.ModuleType('zlib')\nz.decompress = lambda b: None\nsys.modules['zlib'] = z\n",
                 std::string(kJunk) + "'zlib.decompress' returned a NoneType object, expected bytes."},
        ZlibCase{"returns_short_bytes",
                 "z = types.ModuleType('zlib')\nz.decompress = lambda b: b'?*'\nsys.modules['zlib'] = z\n",
                 std::string(kJunk) + "'zlib.decompress' returned 2 bytes, expected 91."},
        ZlibCase{"returns_long_bytes",
                 "z = types.ModuleType('zlib')\nz.decompress = lambda b: b'?' * 4096\nsys.modules['zlib'] = z\n",
                 std::string(kJunk) + "'zlib.decompress' returned 4096 bytes, expected 91."},
        ZlibCase{"returns_bytearray",
                 "z = types.ModuleType('zlib')\nz.decompress = lambda b: bytearray(91)\nsys.modules['zlib'] = z\n",
                 std::string(kJunk) + "'zlib.decompress' returned a bytearray object, expected bytes."},
        ZlibCase{"invalid_utf8",
                 "z = types.ModuleType('zlib')\nz.decompress = lambda b: b'\\xff' * 91\nsys.modules['zlib'] = z\n",
                 "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"}),
    [](const testing::TestParamInfo<ZlibCase> &info) { return std::string(info.param.title); });

// The replacement returns 20 + 1 + 70 = 91 bytes, so the length check passes and decoding fails at
// entry 3. The table is not rolled back: slots 0 to 2 stay filled after the -1.
TEST_F(StringTable, DecodingFailureKeepsTheSlotsBeforeIt)
{
    // Valid for entries 0 to 2, then a byte that cannot start a character.
    use_zlib("z = types.ModuleType('zlib')\n"
             "z.decompress = lambda b: b'?*cline_in_traceback' + b'\\xff' + b'x' * 70\n"
             "sys.modules['zlib'] = z\n");
    EXPECT_EQ(__Pyx_InitConstants(__pyx_mstate_global), -1);
    EXPECT_NE(harness::take_error().find("UnicodeDecodeError"), std::string::npos);
    for (int i = 0; i < __pyx_string_tab_size; i++)
        EXPECT_EQ(__pyx_mstate_global_static.__pyx_string_tab[i] != nullptr, i < 3) << i;
}

TEST_F(StringTable, AnInternedEntryHoldingANulByteIsReadWhole)
{
    // Entry 3 with a NUL byte for its "_": read as a C string, it would end there.
    use_zlib("z = types.ModuleType('zlib')\n"
             "z.decompress = lambda b: (b'?*cline_in_traceback' + b'tarnivole\\x00train'\n"
             "                          + b'__main____module____name____qualname__setdefault__test__')\n"
             "sys.modules['zlib'] = z\n");
    ASSERT_EQ(__Pyx_InitConstants(__pyx_mstate_global), 0) << harness::take_error();
    PyObject *entry = __Pyx_String(__pyx_mstate_global, __Pyx_StringId::tarnivole_train);
    // The explicit length of 15 keeps the part after the NUL: 9 + 1 + 5 characters, as many as the
    // usual entry 3, so the total stays 91.
    PyObject *expected = PyUnicode_FromStringAndSize("tarnivole\0train", 15);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(PyUnicode_Compare(entry, expected), 0) << harness::str(entry);
    EXPECT_TRUE(PyUnicode_CHECK_INTERNED(entry));
    Py_DECREF(expected);
    // The last entry still reads correctly, so the NUL did not shift the entries after it.
    EXPECT_STREQ(PyUnicode_AsUTF8(__Pyx_String(__pyx_mstate_global, __Pyx_StringId::test)), "__test__");
}

TEST_F(StringTable, EntryZeroIsKeptAsDecodedNotInterned)
{
    // Entry 0 is the one entry not interned. A one-character str that
    // nothing has interned shows it (from 3.12 the interpreter interns every
    // one-character str of Latin-1 itself, so there the entry is interned
    // either way).
    PyObject *probe = PyUnicode_DecodeUTF8("\x01", 1, nullptr);
    ASSERT_NE(probe, nullptr);
    // Must be read before __Pyx_InitConstants runs: the interpreter shares one-character strs of
    // Latin-1, so if entry 0 were interned the probe would show it as well.
    bool interned_already = PyUnicode_CHECK_INTERNED(probe) != 0;
    Py_DECREF(probe);
    use_zlib("z = types.ModuleType('zlib')\n"
             "z.decompress = lambda b: (b'\\x01*cline_in_traceback' + b'tarnivole_train'\n"
             "                          + b'__main____module____name____qualname__setdefault__test__')\n"
             "sys.modules['zlib'] = z\n");
    ASSERT_EQ(__Pyx_InitConstants(__pyx_mstate_global), 0) << harness::take_error();
    PyObject *entry = __Pyx_String(__pyx_mstate_global, __Pyx_StringId::question);
    EXPECT_EQ(PyUnicode_ReadChar(entry, 0), 1u);
    EXPECT_EQ(PyUnicode_CHECK_INTERNED(entry) != 0, interned_already);
}

// The packed form gives each dotted number 8 bits, major highest: 3.10.14 is 3 << 24 | 10 << 16 |
// 14 << 8 = 0x030A0E00, and a fourth number goes in the lowest byte.
struct VersionCase {
    const char *text;
    std::uint64_t packed;
};

class VersionParse : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionParse, PacksDottedNumbers)
{
    EXPECT_EQ(__Pyx_parse_version(GetParam().text), GetParam().packed) << GetParam().text;
}

// Parsing stops at the first character that is neither digit nor dot, so "rc1" is dropped and
// "x3.10" gives 0. An empty number counts as 0 but keeps its place, as in "3..5". Numbers are not
// clamped: 300 is 0x12C, whose excess carries into the major, making 3.300 into 0x042C0000. A
// fifth number is ignored, and 4294967296, whose low 32 bits are zero, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Strings, VersionParse,
    testing::Values(VersionCase{"3.10.14 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", 0x030A0E00},
                    VersionCase{"3.10.0", 0x030A0000}, VersionCase{"3.10.0a1+ (heads/3.10:abc)", 0x030A0000},
                    VersionCase{"3.11.0rc1", 0x030B0000}, VersionCase{"3.9.18", 0x03091200},
                    VersionCase{"3.10", 0x030A0000}, VersionCase{"3..5", 0x03000500},
                    VersionCase{"x3.10", 0}, VersionCase{"", 0}, VersionCase{"3.300", 0x042C0000},
                    VersionCase{"3.10.14.7", 0x030A0E07}, VersionCase{"3.10.14.7.9", 0x030A0E07},
                    VersionCase{"3.10.", 0x030A0000}, VersionCase{"4294967296", 0},
                    VersionCase{"12.1.2", 0x0C010200}));

TEST(RuntimeVersion, ParsedOnceAndCached)
{
    std::uint64_t saved = __Pyx_cached_runtime_version;
    // Zero stands for "not parsed yet", so the next call has to parse.
    __Pyx_cached_runtime_version = 0;
    __Pyx_init_runtime_version();
    EXPECT_EQ(__Pyx_get_runtime_version(), __Pyx_parse_version(Py_GetVersion()));
    // Only major and minor are compared, since the running interpreter may have another micro
    // version than the headers, and the lowest byte of PY_VERSION_HEX holds the release level and
    // serial.
    EXPECT_EQ(__Pyx_get_runtime_version() & 0xFFFF0000u, static_cast<unsigned>(PY_VERSION_HEX) & 0xFFFF0000u);
    __Pyx_cached_runtime_version = 0x0B0B0000;  // a cached value is never re-read
    __Pyx_init_runtime_version();
    EXPECT_EQ(__Pyx_get_runtime_version(), 0x0B0B0000u);
    // The cache is process-wide, so the earlier value is put back for the other tests.
    __Pyx_cached_runtime_version = saved;
}

struct WarningCase {
    const char *title;
    const char *filter;       // warnings filter action
    std::uint64_t runtime;    // packed runtime version
    int result;
    const char *recorded;     // warning recorded ("" for none)
    const char *error;        // exception left ("" for none)
    int allow_newer = 0;      // 1: the stable-ABI module's check
};

class VersionCheck : public testing::TestWithParam<WarningCase> {};

TEST_P(VersionCheck, WarnsOnMajorMinorMismatchUnderFilters)
{
    const WarningCase &c = GetParam();
    // The context manager is entered by hand because it must stay open across the C call below.
    // With record=True, warnings are appended to `log` instead of being printed.
    PyObject *ns = harness::run(std::string("import warnings\ncm = warnings.catch_warnings(record=True)\nlog = cm.__enter__()\n"
                                            "warnings.simplefilter('") + c.filter + "')\n");
    ASSERT_NE(ns, nullptr);
    // The compile-time version is fixed at 3.10.14 final in the PY_VERSION_HEX layout, so the
    // results do not depend on the Python the tests are built with.
    int result = __Pyx_check_binary_version(0x030A0EF0, c.runtime, c.allow_newer);
    // The exception has to be taken before more Python code runs, which must not start with one
    // pending.
    std::string error = harness::take_error();
    // Joining every record would reveal a second warning, and an empty log gives "". Leaving the
    // context manager restores the filters for later tests.
    PyObject *r = PyRun_String("recorded = '|'.join(f'{w.category.__name__}: {w.message}' for w in log)\n"
                               "cm.__exit__(None, None, None)\n",
                               Py_file_input, ns, ns);
    Py_XDECREF(r);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(harness::str(harness::get(ns, "recorded")), c.recorded);
    Py_DECREF(ns);
}

// Only bits 16 to 31 count: 0x030A00A1 and 0x030A0EF0 both reduce to 0x030A, and the 07 above bit
// 31 is dropped. 0x042C0000, the parsed form of "3.300", is reported as 4.44 because 0x2C is 44.
// The cases that allow newer versions use the "error" filter to prove silence, since any warning
// would turn the result into -1; 0x030A0D00 is 3.10.13, an older micro that still passes.
INSTANTIATE_TEST_SUITE_P(
    Filters, VersionCheck,
    testing::Values(
        WarningCase{"same_minor_other_micro", "always", 0x030A00A1, 0, "", ""},
        WarningCase{"high_bits_ignored", "always", 0x07030A0000ULL, 0, "", ""},
        WarningCase{"default_warns", "always", 0x030B0000, 0, "RuntimeWarning: compile time Python version 3.10 of module 'tarnivole.ray' does not match runtime version 3.11", ""},
        WarningCase{"older_warns", "always", 0x03091200, 0, "RuntimeWarning: compile time Python version 3.10 of module 'tarnivole.ray' does not match runtime version 3.9", ""},
        WarningCase{"carry_shown_as_parsed", "always", 0x042C0000, 0, "RuntimeWarning: compile time Python version 3.10 of module 'tarnivole.ray' does not match runtime version 4.44", ""},
        WarningCase{"unparsable_is_zero", "always", 0, 0, "RuntimeWarning: compile time Python version 3.10 of module 'tarnivole.ray' does not match runtime version 0.0", ""},
        WarningCase{"ignored", "ignore", 0x030B0000, 0, "", ""},
        WarningCase{"error", "error", 0x030B0000, -1, "", "RuntimeWarning: compile time Python version 3.10 of module 'tarnivole.ray' does not match runtime version 3.11"},
        // Built for 3.10 and every later version: only an older one warns.
        WarningCase{"newer_allowed", "error", 0x030F0200, 0, "", "", 1},
        WarningCase{"same_allowed", "error", 0x030A0D00, 0, "", "", 1},
        WarningCase{"older_than_allowed_warns", "always", 0x03091200, 0, "RuntimeWarning: compile time Python version 3.10 of module 'tarnivole.ray' was newer than runtime version 3.9", "", 1},
        WarningCase{"older_than_allowed_error", "error", 0x03091200, -1, "", "RuntimeWarning: compile time Python version 3.10 of module 'tarnivole.ray' was newer than runtime version 3.9", 1}),
    [](const testing::TestParamInfo<WarningCase> &info) { return std::string(info.param.title); });

}  // namespace
