// The interpreter's private and version-bound calls that the glue and the modules use, in one
// place: each names the version it was checked on. A move to another interpreter reviews this file
// (the build stops below on any version but 3.11) and nothing else.
//
// Part of the Python glue: reached only through pyglue.hpp (and pyglue_release.hpp, which every
// unit includes first). Needs nothing but Python.h, since it comes before pybind11.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <dlfcn.h>
#include <cstddef>
#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the glue's private interpreter calls were checked on CPython 3.11 only: review "
              "include/pyglue/compat_cpython.hpp");

namespace PYGLUE_HIDDEN pyglue {
namespace compat {

// Checked on CPython 3.11.2 (Include/internal/pycore_runtime.h). _PyRuntimeState, the exported
// _PyRuntime, begins with five ints (_initialized, preinitializing, preinitialized,
// core_initialized, initialized) and then the word _finalizing: the state of the thread that
// finalises, null before. _Py_IsFinalizing reads that word; every reference release asks it (see
// pyglue_release.hpp), so the glue reads the word itself, inline, instead of calling the function
// through the loader's table. The internal header cannot be compiled as C++ (its atomics are
// C11's), so the word is reached through this prefix, found and proved at each module's
// initialisation (find_finalizing_word): until then, or when the proof fails, the function is
// called.
struct RuntimePrefix {
    int flags[5];
    uintptr_t finalizing;
};
static_assert(offsetof(RuntimePrefix, finalizing) == 24, "the 3.11 layout of _PyRuntimeState");
inline const uintptr_t* finalizing_word = nullptr;

inline void find_finalizing_word() {
    if (finalizing_word) return;
    const auto* runtime = static_cast<const RuntimePrefix*>(dlsym(RTLD_DEFAULT, "_PyRuntime"));
    if (!runtime) return;
    // An initialised runtime (_initialized, core_initialized) that is not finalising, as the
    // interpreter's own call says too.
    if (runtime->flags[0] != 1 || runtime->flags[3] != 1) return;
    if (__atomic_load_n(&runtime->finalizing, __ATOMIC_RELAXED) != 0 || _Py_IsFinalizing() != 0) return;
    finalizing_word = &runtime->finalizing;
}

// Checked on CPython 3.11.2. True once finalisation has begun (_Py_IsFinalizing; public as
// Py_IsFinalizing from 3.13).
[[gnu::always_inline]] inline bool is_finalizing() {
    if (const uintptr_t* word = finalizing_word) return __atomic_load_n(word, __ATOMIC_RELAXED) != 0;
    return _Py_IsFinalizing() != 0;
}

// Checked on CPython 3.11.2. _PyThreadState_UncheckedGet: the calling thread's state, or null,
// without PyThreadState_Get's fatal error when there is none (PyThreadState_GetUnchecked in 3.13).
inline PyThreadState* thread_state_or_null() { return _PyThreadState_UncheckedGet(); }

// Checked on CPython 3.11.2. The thread's stack of handled exceptions (PyThreadState.exc_info, a
// chain of _PyErr_StackItem): a coroutine pushes its own item while it runs so that what it raises
// while it handles an exception gets that exception as __context__, as the interpreter's own
// coroutines push gi_exc_state.
using HandledItem = _PyErr_StackItem;
inline void push_handled(HandledItem& item, PyObject* exc) {
    PyThreadState* ts = PyThreadState_Get();
    Py_INCREF(exc);
    item.exc_value = exc;
    item.previous_item = ts->exc_info;
    ts->exc_info = &item;
}
inline void pop_handled(HandledItem& item) {
    PyThreadState* ts = PyThreadState_Get();
    ts->exc_info = item.previous_item;
    item.previous_item = nullptr;
    PyObject* held = item.exc_value;
    item.exc_value = nullptr;
    Py_XDECREF(held);
}

// Checked on CPython 3.11.2. _PyArg_CheckPositional: the interpreter's own check (and TypeError
// text) of a positional argument count.
inline bool check_positional(const char* name, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max) {
    return _PyArg_CheckPositional(name, nargs, min, max) != 0;
}

// Checked on CPython 3.11.2. A frame object for a code object that never runs (PyFrame_New of the
// unlimited API; its arguments changed meaning in 3.11 and it is deprecated from 3.13).
inline PyObject* idle_frame(const char* file, const char* name, PyObject* globals) {
    PyCodeObject* code = PyCode_NewEmpty(file, name, 0);
    if (!code) return nullptr;
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(reinterpret_cast<PyObject*>(code));
    return reinterpret_cast<PyObject*>(frame);
}

}  // namespace compat
}  // namespace pyglue
