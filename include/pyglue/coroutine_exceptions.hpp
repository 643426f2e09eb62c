// The exceptions of the glue's coroutines: one passing through as it is, one raised anew, the
// exception that throw() makes of its arguments, and the handled exception while a machine handles
// a thrown one.
//
// Part of the Python glue: reached only through pyglue.hpp, which includes the parts in order.
#pragma once

namespace PYGLUE_HIDDEN pyglue {

namespace py = pybind11;

namespace detail {

// Sets `exc` as the error, as it is: its traceback and context stay what they are (an
// exception passing through, as opposed to one raised anew).
inline void restore(py::handle exc) {
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, exc.inc_ref().ptr(), tb);
}

// Raises `exc` as it is (see restore).
[[noreturn]] inline void rethrow(py::handle exc) {
    restore(exc);
    throw py::error_already_set();
}

// The exception that raise(exc) would unwind with from here, taken back at once: its context
// is the exception being handled now, as a raise gives it.
inline py::object raised_form(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    else
        PyErr_SetNone(exc.ptr());
    return take_error();
}

// The exception that throw(typ, val, tb) raises at the point of suspension, with the
// interpreter's checks and texts; a TypeError goes to the caller of throw().
inline py::object thrown_exception(py::object typ, py::object val, py::object tb) {
    if (tb && tb.is_none()) tb = py::object();
    if (tb && !PyTraceBack_Check(tb.ptr()))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    PyObject* t = typ.ptr();
    if (PyExceptionClass_Check(t)) {
        PyObject* type = typ.inc_ref().ptr();
        PyObject* value = val ? val.inc_ref().ptr() : nullptr;
        PyObject* trace = tb ? tb.inc_ref().ptr() : nullptr;
        PyErr_NormalizeException(&type, &value, &trace);
        py::object exc = py::reinterpret_steal<py::object>(value);
        if (trace && exc) PyException_SetTraceback(exc.ptr(), trace);
        Py_XDECREF(type);
        Py_XDECREF(trace);
        if (!exc) throw py::error_already_set();
        return exc;
    }
    if (PyExceptionInstance_Check(t)) {
        if (val && !val.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        if (tb) PyException_SetTraceback(t, tb.ptr());
        return typ;
    }
    raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
          Py_TYPE(t)->tp_name);
}

// Makes `exc` the handled exception and answers what the innermost entry of the thread's stack
// of handled exceptions held itself (null: nothing), for PyErr_SetHandledException to put back.
// That call sets the innermost entry (a running generator's or coroutine's, else the thread's),
// while PyErr_GetHandledException answers the innermost exception of the whole stack; the entry
// held its own when the answer changes as the entry is emptied. (An entry that held the very
// exception held below it is put back empty: the stack answers the same.)
inline py::object set_handled(py::handle exc) {
    py::object shown = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    PyErr_SetHandledException(nullptr);
    py::object below = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    PyErr_SetHandledException(exc.ptr());
    bool own = shown.ptr() != below.ptr();
    drop(below);
    if (!own) drop(shown);
    return shown;
}

}  // namespace detail

}  // namespace pyglue
