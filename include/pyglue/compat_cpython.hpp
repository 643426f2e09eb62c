// The interpreter's private and version-bound calls that the glue and the modules use, in one
// place. Each private call stands behind a version check, with the public call that replaces it
// beside it; the build takes CPython 3.11 to 3.13 (CMakeLists.txt stops at any other).
//
// Part of the Python glue: reached only through pyglue.hpp (and pyglue_release.hpp, which every
// unit includes first). Needs nothing but Python.h, since it comes before pybind11.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstddef>

namespace PYGLUE_HIDDEN pyglue {
namespace compat {

// True once finalisation has begun: Py_IsFinalizing, public from 3.13; before, the same call
// under its private name.
[[gnu::always_inline]] inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The calling thread's state, or null, without PyThreadState_Get's fatal error when there is none:
// PyThreadState_GetUnchecked, public from 3.13; before, the same call under its private name.
inline PyThreadState* thread_state_or_null() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// A frame object for a code object that never runs (PyFrame_New of the unlimited API; its
// arguments changed meaning in 3.11).
inline PyObject* idle_frame(const char* file, const char* name, PyObject* globals) {
    PyCodeObject* code = PyCode_NewEmpty(file, name, 0);
    if (!code) return nullptr;
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(reinterpret_cast<PyObject*>(code));
    return reinterpret_cast<PyObject*>(frame);
}

}  // namespace compat
}  // namespace pyglue
