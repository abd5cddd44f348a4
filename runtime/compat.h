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
#ifndef TARNIVOLE_RUNTIME_COMPAT_H
#define TARNIVOLE_RUNTIME_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <array>

#if defined(PYPY_VERSION)
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 11, "tarnivole.ray is built for PyPy 3.11");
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
// in its own heap, not by the C API's requests.
static inline PyObject *__Pyx_PyDict_NewPresized(Py_ssize_t size)
{
#if defined(PYPY_VERSION)
    (void)size;
    return PyDict_New();
#else
    return _PyDict_NewPresized(size);
#endif
}

// The calling thread's state, without checking that there is one. 3.13
// publishes the accessor under a new name.
static inline PyThreadState *__Pyx_PyThreadState_Current(void)
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// The pending exception as (type, value, traceback), moved out of `tstate`
// and back in. Up to 3.11 the thread state holds the three fields; from 3.12
// it holds one exception object, whose type and traceback are derived here
// (new references) and dropped again when it is put back. `tstate` is the
// calling thread's state on every call.
static inline void __Pyx_PyErr_MoveOut(PyThreadState *tstate, PyObject **type, PyObject **value,
                                       PyObject **tb)
{
#if defined(PYPY_VERSION)
    // PyPy's thread state has no exception fields: the pending exception is
    // taken through the call that moves its three parts out.
    (void)tstate;
    PyErr_Fetch(type, value, tb);
#elif PY_VERSION_HEX >= 0x030C0000
    (void)tstate;
    PyObject *exc = PyErr_GetRaisedException();
    *value = exc;
    *type = exc ? Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))) : nullptr;
    *tb = exc ? PyException_GetTraceback(exc) : nullptr;
#else
    *type = tstate->curexc_type;
    *value = tstate->curexc_value;
    *tb = tstate->curexc_traceback;
    tstate->curexc_type = nullptr;
    tstate->curexc_value = nullptr;
    tstate->curexc_traceback = nullptr;
#endif
}

// Stores (type, value, tb) as the pending exception of `tstate` and returns
// in *old_* the references the caller releases once the state is consistent:
// what was pending before and, from 3.12, the type and traceback passed in,
// which the exception object carries itself.
static inline void __Pyx_PyErr_MoveIn(PyThreadState *tstate, PyObject *type, PyObject *value, PyObject *tb,
                                      PyObject **old_type, PyObject **old_value, PyObject **old_tb)
{
#if defined(PYPY_VERSION)
    // What was pending is moved out first, then the three parts moved in,
    // each call taking its references as the thread-state fields would.
    (void)tstate;
    PyErr_Fetch(old_type, old_value, old_tb);
    PyErr_Restore(type, value, tb);
#elif PY_VERSION_HEX >= 0x030C0000
    // The value already carries `tb` as its traceback: it is the exception
    // that __Pyx_PyErr_MoveOut took apart, untouched since.
    (void)tstate;
    *old_value = PyErr_GetRaisedException();
    *old_type = type;
    *old_tb = tb;
    PyErr_SetRaisedException(value);
#else
    *old_type = tstate->curexc_type;
    *old_value = tstate->curexc_value;
    *old_tb = tstate->curexc_traceback;
    tstate->curexc_type = type;
    tstate->curexc_value = value;
    tstate->curexc_traceback = tb;
#endif
}

// The line a traceback entry shows for `frame`. 3.10 reads the frame's own
// line field, which a new frame leaves at 0 until it is set; from 3.11 the
// frame is opaque and the line comes from its code object's first line.
static inline void __Pyx_PyFrame_SetLineNumber(PyFrameObject *frame, int line)
{
#if PY_VERSION_HEX < 0x030B0000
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
static inline PyFrameObject *__Pyx_PyFrame_NewPending(PyThreadState *tstate, PyCodeObject *code, PyObject *globals)
{
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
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

// The dict of `type`, as a new reference. From 3.12 a static builtin type
// (the module type, object) keeps its dict per interpreter, where only
// PyType_GetDict finds it; before, it is the type's own field.
static inline PyObject *__Pyx_PyType_GetDict(PyTypeObject *type)
{
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}

// Whether `value`, read from a module's dict, is a lazy import that the
// attribute protocol resolves (and stores back) before returning it. From
// 3.15 a `lazy import` statement leaves such a placeholder in the dict until
// the name is first read; the interpreter exports its type, which no public
// header declares.
#if PY_VERSION_HEX >= 0x030F0000
extern "C" {
PyAPI_DATA(PyTypeObject) PyLazyImport_Type;
}
#endif

static inline int __Pyx_is_lazy_import(PyObject *value)
{
#if PY_VERSION_HEX >= 0x030F0000
    return Py_IS_TYPE(value, &PyLazyImport_Type);
#else
    (void)value;
    return 0;
#endif
}

// A str is always ready from 3.12 on, where the readiness calls are no-ops.
static inline int __Pyx_PyUnicode_Ready(PyObject *s)
{
#if PY_VERSION_HEX >= 0x030C0000
    (void)s;
    return 0;
#else
    return PyUnicode_READY(s);
#endif
}

static inline int __Pyx_PyUnicode_IsReady(PyObject *s)
{
#if PY_VERSION_HEX >= 0x030C0000
    (void)s;
    return 1;
#else
    return PyUnicode_IS_READY(s);
#endif
}

// Module-table entry for `name`, created empty when absent: a new
// reference, or null with an exception set. 3.13 offers this as one call;
// before, the table's borrowed reference is taken as a new one.
static inline PyObject *__Pyx_PyImport_AddModuleRef(const char *name)
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyImport_AddModuleRef(name);
#else
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
#endif
}

// Whether `o` has the attribute `name`: 1 or 0, never an error. Any error
// raised by the look-up counts as absence and is discarded silently, as
// PyObject_HasAttr does up to 3.12 (3.13's reports it as unraisable).
static inline int __Pyx_PyObject_HasAttrSilent(PyObject *o, PyObject *name)
{
#if PY_VERSION_HEX >= 0x030D0000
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
