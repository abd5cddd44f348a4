// Start-up constants and checks. The ten constant strings are stored as one
// zlib stream made at build time (strtab_data.h, generated) and inflated at
// exec through the interpreter's own "zlib" module; the version check warns
// when the running interpreter is not the minor release the module was built
// for.
#include "constants.h"

#include "strtab_data.h"

#include <array>

// Compression setting for zlib, the only one this module uses.
inline constexpr int __Pyx_compress_zlib = 1;

// PyBUF_READ: the memory view over the blob is read-only. The limited API
// of 3.10 does not define the constant, but PyMemoryView_FromMemory, in the
// stable ABI, takes it.
inline constexpr int __Pyx_memview_flags = 0x100;
#if !__PYX_STABLE_ABI
static_assert(__Pyx_memview_flags == PyBUF_READ);
#endif

// One length-table unit: a 5-bit length in the low bits of 32.
struct __Pyx_StringTabEntry {
    std::uint32_t length : 5;
};
static_assert(sizeof(__Pyx_StringTabEntry) == 4);
inline constexpr std::size_t __Pyx_string_length_max = 31;  // what 5 bits hold

__PYX_PHASE static PyObject *__Pyx_DecompressString(const char *s, Py_ssize_t length, int algo)
{
    const char *module_name = "zlib";
    PyObject *module = nullptr;
    PyObject *decompress = nullptr;
    PyObject *compressed_bytes = nullptr;
    PyObject *decompressed = nullptr;
    PyObject *methodname = PyUnicode_FromString("decompress");
    if (!methodname)
        return nullptr;
    module = PyImport_ImportModule(module_name);
    if (!module)
        goto import_failed;
    decompress = PyObject_GetAttr(module, methodname);
    if (!decompress)
        goto import_failed;
    // A view straight over static data: the blob is never copied.
    compressed_bytes = PyMemoryView_FromMemory(const_cast<char *>(s), length, __Pyx_memview_flags);
    if (!compressed_bytes) {
        Py_DECREF(decompress);
        goto bad;
    }
    __PYX_MARK(inflate_begin);
    decompressed = PyObject_CallFunctionObjArgs(decompress, compressed_bytes, nullptr);
    __PYX_MARK(inflate_end);
    Py_DECREF(compressed_bytes);
    Py_DECREF(decompress);
    Py_DECREF(module);
    Py_DECREF(methodname);
    return decompressed;

import_failed:
    PyErr_Format(PyExc_ImportError,
                 "Failed to import '%.20s.decompress' - cannot initialise module strings. "
                 "String compression was configured with the C macro 'CYTHON_COMPRESS_STRINGS=%d'.",
                 module_name, algo);
bad:
    Py_XDECREF(module);
    Py_DECREF(methodname);
    return nullptr;
}

// The inflated table must be a bytes object of exactly the expected size:
// anything else (a replaced "zlib" returning junk) would make the decoding
// loop read outside the object. Returns 0, or -1 with ImportError set.
static int __Pyx_CheckDecompressed(PyObject *data)
{
#define __PYX_STRINGS_UNREADABLE "Failed to read module strings - cannot initialise module strings. "
    if (!PyBytes_Check(data)) {
#if !__PYX_STABLE_ABI
        PyErr_Format(PyExc_ImportError,
                     __PYX_STRINGS_UNREADABLE "'zlib.decompress' returned a %.100s object, expected bytes.",
                     Py_TYPE(data)->tp_name);
#else
        PyObject *type_name = __Pyx_PyType_MessageName(Py_TYPE(data));
        if (!type_name)
            return -1;
        // %.100s of the type's name, as UTF-8 bytes cut at 100.
        const char *text = PyUnicode_AsUTF8AndSize(type_name, nullptr);
        if (text)
            PyErr_Format(PyExc_ImportError,
                         __PYX_STRINGS_UNREADABLE "'zlib.decompress' returned a %.100s object, expected bytes.", text);
        Py_DECREF(type_name);
#endif
        return -1;
    }
    if (__Pyx_PyBytes_Size(data) != __PYX_STRTAB_TOTAL) {
        PyErr_Format(PyExc_ImportError, __PYX_STRINGS_UNREADABLE "'zlib.decompress' returned %zd bytes, expected %d.",
                     __Pyx_PyBytes_Size(data), __PYX_STRTAB_TOTAL);
        return -1;
    }
    return 0;
#undef __PYX_STRINGS_UNREADABLE
}

// Entry `bytes[0:length]` of the table as a str, decoded as UTF-8 (strict),
// and interned when `intern`: then the interpreter's interned instance of the
// text. New reference, or null with an exception set. An interned entry
// without a NUL byte, as every entry of the module's own table, is made by
// PyUnicode_InternFromString, which decodes and interns as the other two
// calls do: it is the call the interpreter's own modules make, where an
// optimised interpreter may keep PyUnicode_InternInPlace out of its hot code
// (Debian's 3.14 and 3.15 do: its first call is a page fault).
static PyObject *__Pyx_string_entry(const char *bytes, Py_ssize_t length, bool intern)
{
    std::array<char, __Pyx_string_length_max + 1> text;  // and its NUL
    bool nul_free = true;
    for (Py_ssize_t i = 0; i < length; i++) {
        text[static_cast<std::size_t>(i)] = bytes[i];
        nul_free = nul_free && bytes[i] != '\0';
    }
    text[static_cast<std::size_t>(length)] = '\0';
    if (intern && nul_free)
        return PyUnicode_InternFromString(text.data());
    PyObject *string = PyUnicode_DecodeUTF8(bytes, length, nullptr);
    if (string && intern)
        PyUnicode_InternInPlace(&string);
    return string;
}

__PYX_PHASE static int __Pyx_InitConstants(__pyx_mstatetype *__pyx_mstate)
{
    static const __Pyx_StringTabEntry index[] = {__PYX_STRTAB_LENGTHS};
    static const unsigned char cstring[] = {__PYX_STRTAB_BLOB};
    static_assert(sizeof(index) / sizeof(index[0]) == __pyx_string_tab_size);
    static_assert(sizeof(cstring) == __PYX_STRTAB_BLOB_LENGTH);

    PyObject *data = __Pyx_DecompressString(reinterpret_cast<const char *>(cstring), sizeof(cstring),
                                            __Pyx_compress_zlib);
    if (!data)
        return -1;
    if (__Pyx_CheckDecompressed(data) < 0) {
        Py_DECREF(data);
        return -1;
    }
    const char *bytes = __Pyx_PyBytes_Data(data);
    PyObject **stringtab = __pyx_mstate->__pyx_string_tab;
    Py_ssize_t pos = 0;
    for (int i = 0; i < __pyx_string_tab_size; i++) {
        Py_ssize_t bytes_length = index[i].length;
        PyObject *string = __Pyx_string_entry(bytes + pos, bytes_length, i >= 1);
        if (!string) {
            Py_DECREF(data);
            return -1;
        }
        stringtab[i] = string;
        pos += bytes_length;
    }
    Py_DECREF(data);
    for (int i = 0; i < __pyx_string_tab_size; i++) {
        if (PyObject_Hash(stringtab[i]) == -1)
            return -1;
    }
    return 0;
}

static std::uint64_t __Pyx_parse_version(const char *rt_version)
{
    std::uint64_t version = 0;
    std::uint64_t factor = 0x01000000;
    int i = 0;
    for (int round = 0; round < 4; round++) {
        std::uint32_t digit = 0;
        while (rt_version[i] >= '0' && rt_version[i] <= '9') {
            digit = digit * 10 + static_cast<std::uint32_t>(rt_version[i] - '0');
            i++;
        }
        version += factor * digit;
        if (rt_version[i] != '.')
            break;
        factor >>= 8;
        i++;
    }
    return version;
}

// Packed version of the running interpreter; 0 until parsed.
static std::uint64_t __Pyx_cached_runtime_version = 0;

static void __Pyx_init_runtime_version(void)
{
    if (__Pyx_cached_runtime_version != 0)
        return;
    __Pyx_cached_runtime_version = __Pyx_parse_version(Py_GetVersion());
}

static std::uint64_t __Pyx_get_runtime_version(void)
{
    return __Pyx_cached_runtime_version;
}

// With `allow_newer` 0 (a version-specific build) any major.minor difference
// warns, "does not match"; nonzero (the stable-ABI build, made for its
// version and every later one) only an older running version does, "was
// newer than", in the same format.
__PYX_PHASE static int __Pyx_check_binary_version(std::uint64_t ct_version, std::uint64_t rt_version,
                                      int allow_newer)
{
    constexpr std::uint64_t MAJOR_MINOR = 0xFFFF0000ULL;
    if ((rt_version & MAJOR_MINOR) == (ct_version & MAJOR_MINOR))
        return 0;
    if (allow_newer && (rt_version & MAJOR_MINOR) > (ct_version & MAJOR_MINOR))
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  static_cast<int>(ct_version >> 24), static_cast<int>((ct_version >> 16) & 0xFF),
                  "tarnivole.ray", allow_newer ? "was newer than" : "does not match",
                  static_cast<int>(rt_version >> 24), static_cast<int>((rt_version >> 16) & 0xFF));
    return PyErr_WarnEx(__Pyx_default_warning_category(), message, 1);
}
