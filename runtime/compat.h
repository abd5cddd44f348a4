// What differs between the interpreters the module is built for,
// CPython 3.10 to 3.15 and PyPy 3.11, kept in one place. Each routine
// means the same on every one of them; where an interpreter offers public
// API for it, that is used.
//
// PyPy (PYPY_VERSION) offers the C API through an emulation layer: its
// headers report the language version (3.11) as PY_VERSION_HEX, but its
// records are not CPython 3.11's. Each routine below says what it does
// there; the build (meson.build) lets no other PyPy through. The interpreter
// check needs no routine: PyPy's library exports the rest of its C API as
// PyPy..., the names its headers map the calls to, but
// PyThreadState_GetInterpreter under its own name, and it returns the
// thread state's interpreter as CPython's does.
//
// The stable-ABI build (Py_LIMITED_API 0x030A0000, meson's limited_api:
// '3.10') is one binary, built against 3.10's headers, that every CPython from
// 3.10 on loads. It may call only the stable ABI's functions and read no
// object's fields: where a routine below reads fields or calls a function
// outside it, its __PYX_STABLE_ABI branch says how it does the same through
// the stable ABI. Behaviour that depends on the running interpreter follows
// the running one's version there (__Pyx_running_at_least, constants.h), not the
// headers'.
#ifndef TARNIVOLE_RUNTIME_COMPAT_H
#define TARNIVOLE_RUNTIME_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <array>
#include <cstdint>

// __PYX_API_VERSION: the version whose API the routines below are written
// for. A version-specific build's is its headers' (PY_VERSION_HEX); the
// stable-ABI build's is the limited API's, 3.10, whatever headers it is
// built against (3.10's for the release; a newer CPython's headers, with
// Py_LIMITED_API 3.10, declare no call newer than 3.10's either).
#if defined(Py_LIMITED_API)
#define __PYX_STABLE_ABI 1
#define __PYX_API_VERSION Py_LIMITED_API
static_assert(Py_LIMITED_API == 0x030A0000, "the stable-ABI module is built for the limited API of 3.10");
#else
#define __PYX_STABLE_ABI 0
#define __PYX_API_VERSION PY_VERSION_HEX
#endif

#if defined(PYPY_VERSION)
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 11, "tarnivole.ray is built for PyPy 3.11");
#elif defined(Py_LIMITED_API)
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= 10, "the stable-ABI module is built for CPython 3.10 and later");
#else
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= 10 && PY_MINOR_VERSION <= 15,
              "tarnivole.ray is built for CPython 3.10 to 3.15");
#endif

// The star import's fast paths (star_fast.cpp) that this interpreter may
// take, as a mask of __Pyx_FastPath. On PyPy none: each path's proof rests
// on CPython's own records (the module type's dict and method resolution
// order as its fields, a str's compact form, a dict that is the module's
// namespace itself), which PyPy's layer builds as copies of its own objects;
// and each path reads through the same C API crossings that it would save.
#if defined(PYPY_VERSION)
inline constexpr unsigned __Pyx_fast_paths_available = 0u;
#else
inline constexpr unsigned __Pyx_fast_paths_available = 7u;
#endif

// How the star import reads its names, as the interpreter's own
// `from … import *` does. CPython indexes the sequence, __all__ or a list of
// the __dict__'s keys taken at the start, until IndexError. PyPy iterates
// __all__, or the __dict__ itself, as a `for` loop would: any iterable
// __all__ serves (a set, in its iteration order), None fails as iter() does,
// an error from the iterator is never taken for the end, and a __dict__
// that changes during the fetches fails with the dict iterator's
// RuntimeError.
#if defined(PYPY_VERSION)
inline constexpr bool __Pyx_star_names_iterated = true;
#else
inline constexpr bool __Pyx_star_names_iterated = false;
#endif
// Reading the leading names in place (fast path 1) indexes the sequence.
static_assert(!__Pyx_star_names_iterated || (__Pyx_fast_paths_available & 1u) == 0);

// getattr(o, name) for a name taken from __all__ or __dict__, which may be
// of any type. CPython's attribute protocol refuses a name that is not a str
// with "attribute name must be string, not '<type>'"; PyPy's C API says
// "expected str, got <type> object", so the check is made here first.
static inline PyObject *__Pyx_PyObject_GetAttrAnyName(PyObject *o, PyObject *name)
{
#if defined(PYPY_VERSION)
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
        return nullptr;
    }
#endif
    return PyObject_GetAttr(o, name);
}

// The category of a warning issued without one: RuntimeWarning, which
// CPython takes for a null category. PyPy takes UserWarning for it, so the
// category is named.
static inline PyObject *__Pyx_default_warning_category(void)
{
#if defined(PYPY_VERSION)
    return PyExc_RuntimeWarning;
#else
    return nullptr;
#endif
}

// A reference that the star import holds to a value it read, and its
// release. From 3.12 the interpreter's own static objects (None, True and
// False, the small ints, which 3.15 keeps up to 1024, the static types) are
// immortal: never freed while the interpreter runs, their reference counts
// never written by the interpreter. The stable-ABI build's inline Py_INCREF
// is 3.10's, which writes them, and the first write to each page of the
// interpreter's static data copies that page. There (`immortals`: running
// 3.12 or later) an object that the interpreter counts as immortal is
// neither held nor released: it stays alive without the reference. The
// interpreter's test reads the low 32 bits of the count as a signed number
// on a 64-bit build, a count from 2^30 - 1 up on a 32-bit one.
// Code built for a version before 3.12 (this build's Py_INCREF) moves such a
// count by one at each change, which can make the test differ between the
// hold and the release; the count stays far from zero whatever it does, and
// the object alive. The other builds' Py_INCREF is their interpreter's own.
inline constexpr std::uint64_t __Pyx_immortals_from = 0x030C0000;

#if __PYX_STABLE_ABI
static inline bool __Pyx_counts_as_immortal(PyObject *o)
{
#if SIZEOF_VOID_P > 4
    return static_cast<std::int32_t>(Py_REFCNT(o)) < 0;
#else
    return Py_REFCNT(o) >= (static_cast<Py_ssize_t>(1) << 30) - 1;
#endif
}

static inline PyObject *__Pyx_hold(PyObject *o, bool immortals)
{
    if (!immortals || !__Pyx_counts_as_immortal(o))
        Py_INCREF(o);
    return o;
}

static inline void __Pyx_release(PyObject *o, bool immortals)
{
    if (!immortals || !__Pyx_counts_as_immortal(o))
        Py_DECREF(o);
}
#else
static inline PyObject *__Pyx_hold(PyObject *o, bool immortals)
{
    (void)immortals;
    return Py_NewRef(o);
}

static inline void __Pyx_release(PyObject *o, bool immortals)
{
    (void)immortals;
    Py_DECREF(o);
}
#endif

// The head of the module's definition. The interpreter initialises it in
// place on the first import; 3.10 and 3.11 set its reference count to 1, and
// from 3.12 so does the interpreter for a definition whose count is not
// immortal, as 3.10's headers leave it, on a path that an optimised
// interpreter keeps out of its hot code. The stable-ABI build starts with
// the count 3.12's headers give every static object, which 3.12 and later
// read as immortal and leave as it is, and which 3.10 and 3.11 replace.
#if __PYX_STABLE_ABI
#if SIZEOF_VOID_P > 4
inline constexpr Py_ssize_t __Pyx_static_object_count = static_cast<Py_ssize_t>(UINT_MAX);
#else
inline constexpr Py_ssize_t __Pyx_static_object_count = static_cast<Py_ssize_t>(UINT_MAX >> 2);
#endif
#define __PYX_MODULEDEF_HEAD_INIT {{__Pyx_static_object_count, nullptr}, nullptr, 0, nullptr}
#else
#define __PYX_MODULEDEF_HEAD_INIT PyModuleDef_HEAD_INIT
#endif

// A new module named `name`, its __doc__, __loader__, __package__ and
// __spec__ None as the module type makes them. CPython's PyModule_NewObject
// sets them; PyPy's leaves them out of the dict, so that the module's __doc__
// would be the module type's own docstring and the others absent where the
// spec does not give them.
static inline PyObject *__Pyx_PyModule_NewObject(PyObject *name)
{
    PyObject *module = PyModule_NewObject(name);
#if defined(PYPY_VERSION)
    static constexpr std::array<const char *, 4> unset = {"__doc__", "__loader__", "__package__", "__spec__"};
    PyObject *dict = module ? PyModule_GetDict(module) : nullptr;
    for (const char *key : unset) {
        if (dict && PyDict_SetItemString(dict, key, Py_None) < 0) {
            Py_CLEAR(module);
            break;
        }
    }
#endif
    return module;
}

// A new empty dict with room for `size` entries, where the interpreter can
// make one: no version offers public API for a presized dict, and every
// CPython exports this call unchanged. PyPy has none, and its dicts grow
// in its own heap, not by the C API's requests. The stable ABI has none
// either: that build's dict grows as the interpreter's own star import
// grows the module's.
static inline PyObject *__Pyx_PyDict_NewPresized(Py_ssize_t size)
{
#if defined(PYPY_VERSION) || __PYX_STABLE_ABI
    (void)size;
    return PyDict_New();
#else
    return _PyDict_NewPresized(size);
#endif
}

// The pending exception, set aside while other calls run and put back as it
// was: the public calls that move it out of the thread state and back in.
// Up to 3.11 (and on PyPy, and in the stable-ABI build, whose 3.10 ABI has
// nothing else) the three parts; from 3.12, where PyErr_Fetch is
// deprecated, the one exception object, whose type and traceback
// __Pyx_PendingError then leaves null.
struct __Pyx_PendingError {
    PyObject *type;
    PyObject *value;
    PyObject *tb;
};

static inline void __Pyx_PyErr_SetAside(__Pyx_PendingError *pending)
{
#if __PYX_API_VERSION >= 0x030C0000 && !defined(PYPY_VERSION)
    *pending = {nullptr, PyErr_GetRaisedException(), nullptr};
#else
    PyErr_Fetch(&pending->type, &pending->value, &pending->tb);
#endif
}

// Puts back what __Pyx_PyErr_SetAside took (its references pass on), with
// no exception pending meanwhile.
static inline void __Pyx_PyErr_PutBack(__Pyx_PendingError *pending)
{
#if __PYX_API_VERSION >= 0x030C0000 && !defined(PYPY_VERSION)
    PyErr_SetRaisedException(pending->value);
#else
    PyErr_Restore(pending->type, pending->value, pending->tb);
#endif
    *pending = {};
}

// Releases what __Pyx_PyErr_SetAside took, when another exception replaces it.
static inline void __Pyx_PyErr_Release(__Pyx_PendingError *pending)
{
    Py_XDECREF(pending->type);
    Py_XDECREF(pending->value);
    Py_XDECREF(pending->tb);
    *pending = {};
}

#if !__PYX_STABLE_ABI
// The line a traceback entry shows for `frame`. 3.10 reads the frame's own
// line field, which a new frame leaves at 0 until it is set; from 3.11 the
// frame is opaque and the line comes from its code object's first line.
static inline void __Pyx_PyFrame_SetLineNumber(PyFrameObject *frame, int line)
{
#if __PYX_API_VERSION < 0x030B0000
    frame->f_lineno = line;
#else
    (void)frame;
    (void)line;
#endif
}

// A frame over `globals` for a traceback entry, made while an exception is
// pending. Up to 3.13 it cannot be made, the pending exception left as it
// was, when the globals lack __builtins__ (from 3.14 the interpreter's own
// builtins stand in for them); where its memory cannot be had,
// the interpreter's MemoryError replaces the pending exception. 3.12 also
// fails, leaving the exception, when the globals lack __name__, as no other
// version does; then the frame is made again with the exception set aside.
// The stable-ABI build can make no frame: traceback.cpp says what it does.
static inline PyFrameObject *__Pyx_PyFrame_NewPending(PyCodeObject *code, PyObject *globals)
{
    PyThreadState *tstate = PyThreadState_Get();
#if __PYX_API_VERSION >= 0x030C0000 && __PYX_API_VERSION < 0x030D0000
    PyObject *before = PyErr_GetRaisedException();
    PyErr_SetRaisedException(Py_XNewRef(before));
    PyFrameObject *frame = PyFrame_New(tstate, code, globals, nullptr);
    if (frame || !before) {
        Py_XDECREF(before);
        return frame;
    }
    PyObject *pending = PyErr_GetRaisedException();
    if (pending == before && PyDict_GetItemString(globals, "__builtins__"))
        frame = PyFrame_New(tstate, code, globals, nullptr);
    if (frame || !PyErr_Occurred())
        PyErr_SetRaisedException(pending);
    else
        Py_XDECREF(pending);
    Py_DECREF(before);
    return frame;
#else
    return PyFrame_New(tstate, code, globals, nullptr);
#endif
}
#endif

// Whether the traceback entry's frame can be made over globals that lack
// __builtins__, on the running interpreter: from 3.14 the interpreter's own
// builtins stand in for them; up to 3.13 PyFrame_New fails then (see
// __Pyx_PyFrame_NewPending), which the stable-ABI build, making its frame
// another way, does as the running version would.
inline constexpr std::uint64_t __Pyx_frames_without_builtins_from = 0x030E0000;

// The dict of `type`, as a new reference. From 3.12 a static builtin type
// (the module type, object) keeps its dict per interpreter, where only
// PyType_GetDict finds it; before, it is the type's own field. The
// stable-ABI build reads the types' attributes through the attribute
// protocol instead (star_fast.cpp).
#if !__PYX_STABLE_ABI
static inline PyObject *__Pyx_PyType_GetDict(PyTypeObject *type)
{
#if __PYX_API_VERSION >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}
#endif

// The name a message gives a type, the text of its tp_name, which the
// other builds read in place: in the stable-ABI build, which reads no field,
// rebuilt as the type's
// __name__ (a heap type: its tp_name is its __name__, which assigning
// __name__ keeps so) or __module__.__name__ (a static type: its tp_name is
// "module.name", its __module__ the text before the last dot, or "builtins"
// where there is none and tp_name is the name alone). New reference, or
// null with an exception set.
#if __PYX_STABLE_ABI
static inline PyObject *__Pyx_PyType_MessageName(PyTypeObject *type)
{
    PyObject *t = reinterpret_cast<PyObject *>(type);
    PyObject *name = PyObject_GetAttrString(t, "__name__");
    if (!name || (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE))
        return name;
    PyObject *module = PyObject_GetAttrString(t, "__module__");
    if (!module) {
        Py_DECREF(name);
        return nullptr;
    }
    PyObject *result;
    if (PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "builtins") != 0)
        result = PyUnicode_FromFormat("%U.%U", module, name);
    else
        result = Py_NewRef(name);
    Py_DECREF(module);
    Py_DECREF(name);
    return result;
}
#endif

// Readiness of a str. A str is always ready from 3.12 on, where the
// readiness calls are no-ops. Up to 3.11 a str made by the legacy API of
// wchar_t buffers is not until it is readied; the stable ABI cannot tell,
// so that build readies it through PyUnicode_GetLength, which does so and
// fails only where readying does (for memory).
static inline int __Pyx_PyUnicode_Ready(PyObject *s)
{
#if __PYX_STABLE_ABI
    return PyUnicode_GetLength(s) < 0 ? -1 : 0;
#elif __PYX_API_VERSION >= 0x030C0000
    (void)s;
    return 0;
#else
    return PyUnicode_READY(s);
#endif
}

#if !__PYX_STABLE_ABI
static inline int __Pyx_PyUnicode_IsReady(PyObject *s)
{
#if __PYX_API_VERSION >= 0x030C0000
    (void)s;
    return 1;
#else
    return PyUnicode_IS_READY(s);
#endif
}
#endif

// The first code point of a ready, non-empty str.
static inline Py_UCS4 __Pyx_PyUnicode_First(PyObject *s)
{
#if __PYX_STABLE_ABI
    return PyUnicode_ReadChar(s, 0);
#else
    return PyUnicode_READ_CHAR(s, 0);
#endif
}

// The length of a ready str (never fails for one).
static inline Py_ssize_t __Pyx_PyUnicode_Length(PyObject *s)
{
#if __PYX_STABLE_ABI
    return PyUnicode_GetLength(s);
#else
    return PyUnicode_GET_LENGTH(s);
#endif
}

// The items of an exact list or tuple, read in place without running code:
// their fields, or in the stable-ABI build the calls that read them, which
// check the index and type and return borrowed references just as well.
static inline Py_ssize_t __Pyx_sequence_size(PyObject *seq)
{
#if __PYX_STABLE_ABI
    return PyList_CheckExact(seq) ? PyList_Size(seq) : PyTuple_Size(seq);
#else
    return PySequence_Fast_GET_SIZE(seq);
#endif
}

static inline PyObject *__Pyx_sequence_item(PyObject *seq, Py_ssize_t i)
{
#if __PYX_STABLE_ABI
    return PyList_CheckExact(seq) ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
#else
    return PySequence_Fast_GET_ITEM(seq, i);
#endif
}

// The bytes of a bytes object and its size. The stable-ABI build reads both
// through the one call the interpreter's own modules make: an optimised
// interpreter may keep PyBytes_Size, which only extensions call, out of its
// hot code (Debian's 3.14 and 3.15 do, on a page that nothing else of the
// import runs), and one call is one symbol to bind.
#if __PYX_STABLE_ABI
static inline const char *__Pyx_PyBytes_Read(PyObject *b, Py_ssize_t *size)
{
    char *data;
    return PyBytes_AsStringAndSize(b, &data, size) < 0 ? nullptr : data;
}
#endif

static inline const char *__Pyx_PyBytes_Data(PyObject *b)
{
#if __PYX_STABLE_ABI
    Py_ssize_t size;
    return __Pyx_PyBytes_Read(b, &size);
#else
    return PyBytes_AS_STRING(b);
#endif
}

static inline Py_ssize_t __Pyx_PyBytes_Size(PyObject *b)
{
#if __PYX_STABLE_ABI
    Py_ssize_t size;
    return __Pyx_PyBytes_Read(b, &size) ? size : -1;
#else
    return PyBytes_GET_SIZE(b);
#endif
}

// Whether `value`, read from a module's dict, may be a lazy import that the
// attribute protocol resolves (and stores back) before returning it. From
// 3.15 a `lazy import` statement leaves such a placeholder in the dict until
// the name is first read. Its type is public as types.LazyImportType (the
// interpreter's own PyLazyImport_Type is internal: a renamed symbol would
// make the module fail to load, and the stable ABI has none), so it is
// looked up, at most once per star import (star_fast.cpp keeps it in what
// fast path 1 reads, for that star import only), only on a running 3.15 or
// later, and only for a value that is read in place and is none of the
// interpreter's own types that a lazy import is not. The look-up is the
// cheapest that gives the public object: `types` from the module table where
// it is loaded (one dict look-up); else `_types`, the built-in module from
// which `types` takes every name it defines in C (`from _types import *`),
// LazyImportType among them, so the very same object: from the module
// table, or imported (measured on 3.15: about 25 us, once per process,
// where importing `types` takes about 230 us and the alias's own work at 10
// names is to stay within 30 us; a package of functions, classes, modules
// and the builtin types' objects needs no look-up at all, one that exports
// an object of a class of its own pays it once); and only where that
// fails, `types` imported.
// A type that cannot be had (a module table changed by hand) leaves every
// such value to the protocol, which is always right.
inline constexpr std::uint64_t __Pyx_lazy_imports_from = 0x030F0000;

// Values that are never lazy imports, whose type needs no look-up: those of
// the interpreter's own types (a lazy import's type derives from object
// alone and is no method descriptor), told by identity, or by the flags
// that mark a type as one of the builtin int, tuple, list, bytes, str,
// dict, exception or type, or a subclass of one (a class is an object of a
// type that derives from type), or as a method descriptor (functions). The
// stable-ABI build takes the flags alone, with one call, for the module
// type and None besides: each type named is one more symbol bound when the
// module is loaded. It also keeps, in *seen, the last type whose flags
// answered, and asks no more for values of that type: those flags are fixed
// when a type is made, and the caller keeps the type alive while it keeps
// *seen (it holds the value read). A test holds types.LazyImportType to
// having none of these flags (test_import.py, LazyImports).
inline constexpr unsigned long __Pyx_method_descriptor_flag = 1UL << 17;  // Py_TPFLAGS_METHOD_DESCRIPTOR
#if !__PYX_STABLE_ABI
static_assert(__Pyx_method_descriptor_flag == Py_TPFLAGS_METHOD_DESCRIPTOR);
#endif

static inline int __Pyx_never_lazy(PyObject *value, PyTypeObject **seen)
{
    PyTypeObject *type = Py_TYPE(value);
    constexpr unsigned long builtin_bases = Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS |
                                            Py_TPFLAGS_TUPLE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS |
                                            Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_DICT_SUBCLASS |
                                            Py_TPFLAGS_BASE_EXC_SUBCLASS | Py_TPFLAGS_TYPE_SUBCLASS |
                                            __Pyx_method_descriptor_flag;
#if __PYX_STABLE_ABI
    if (type == *seen || value == Py_None || type == &PyModule_Type)
        return 1;
    if ((PyType_GetFlags(type) & builtin_bases) == 0)
        return 0;
    *seen = type;
    return 1;
#else
    (void)seen;
#if !defined(PYPY_VERSION)
    if (type == &PyFunction_Type || type == &PyFloat_Type || type == &PyCFunction_Type)
        return 1;
#endif
    return value == Py_None || type == &PyModule_Type || (PyType_GetFlags(type) & builtin_bases) != 0;
#endif
}

// types.LazyImportType as found above: a new reference, or null (no
// exception) when it cannot be had. It may run code (an import, a module's
// own attribute hooks), so fast path 1 calls it before it reads anything.
static inline PyObject *__Pyx_find_lazy_import_type(void)
{
    // `types` loaded, `_types` loaded, `_types` imported, `types` imported.
    static const char *const homes[] = {"types", "_types", "_types", "types"};
    PyObject *type = nullptr;
    for (int attempt = 0; attempt < 4 && !type; attempt++) {
        PyObject *module = nullptr;
        if (attempt < 2) {
            PyObject *key = PyUnicode_FromString(homes[attempt]);
            module = key ? PyImport_GetModule(key) : nullptr;
            Py_XDECREF(key);
        } else {
            module = PyImport_ImportModule(homes[attempt]);
        }
        if (module) {
            type = PyObject_GetAttrString(module, "LazyImportType");
            Py_DECREF(module);
            if (type && !PyType_Check(type))
                Py_CLEAR(type);
        }
        PyErr_Clear();
    }
    return type;
}

// Module-table entry for `name`, created empty when absent: a new
// reference, or null with an exception set. 3.13 offers this as one call;
// before, the table's borrowed reference is taken as a new one.
static inline PyObject *__Pyx_PyImport_AddModuleRef(const char *name)
{
#if __PYX_API_VERSION >= 0x030D0000
    return PyImport_AddModuleRef(name);
#else
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
#endif
}

// Whether `o` has the attribute `name`: 1 or 0, never an error. Any error
// raised by the look-up counts as absence and is discarded silently, as
// PyObject_HasAttr does up to 3.12 (3.13's reports it as unraisable). The
// stable-ABI build, which may run on 3.13 and later, reads the attribute
// and drops the error itself, as PyObject_HasAttr does up to 3.12.
// For an exact module, whose type and its bases have only attributes of
// their own the interpreter defines (none named as the alias asks: "*"),
// the answer is the module dict's, when the module defines no __getattr__:
// found there without the AttributeError that asking for the attribute
// would make and drop.
static inline int __Pyx_PyObject_HasAttrSilent(PyObject *o, PyObject *name)
{
#if __PYX_STABLE_ABI
    if (Py_TYPE(o) == &PyModule_Type && PyUnicode_CheckExact(name) &&
        PyUnicode_CompareWithASCIIString(name, "*") == 0) {
        PyObject *dict = PyModule_GetDict(o);
        if (PyDict_GetItemWithError(dict, name))
            return 1;
        if (!PyErr_Occurred() && !PyDict_GetItemString(dict, "__getattr__"))
            return 0;
        PyErr_Clear();
    }
    PyObject *value = PyObject_GetAttr(o, name);
    if (!value) {
        PyErr_Clear();
        return 0;
    }
    Py_DECREF(value);
    return 1;
#elif __PYX_API_VERSION >= 0x030D0000
    int found = PyObject_HasAttrWithError(o, name);
    if (found < 0) {
        PyErr_Clear();
        return 0;
    }
    return found;
#else
    return PyObject_HasAttr(o, name);
#endif
}

#endif  // TARNIVOLE_RUNTIME_COMPAT_H
