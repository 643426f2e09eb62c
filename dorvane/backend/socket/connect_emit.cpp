#include "connect.hpp"

namespace dorvane_connect {

namespace {

// The emitter's methods that its emission goes through, looked up on the instance.
const pyglue::Name* const kEmitPath[] = {&N::emit, &N::_call_handlers, &N::_emit_run,
                                         &N::_emit_handle_potential_error};
constexpr int kEmitPathSize = static_cast<int>(sizeof kEmitPath / sizeof kEmitPath[0]);

}  // namespace

void Emitter::bind(py::module_& m) {
    known_ = false;
    py::object emitter_class = attr(m, N::EventEmitter);
    PyObject* cls = emitter_class.ptr();
    if (!PyType_Check(cls)) return;
    type_ = reinterpret_cast<PyTypeObject*>(py::handle(cls).inc_ref().ptr());
    for (int i = 0; i < kEmitPathSize; ++i) {
        py::object f = pyglue::attr_or(cls, *kEmitPath[i], py::none());
        if (!PyFunction_Check(f.ptr())) return;
        functions_[i] = f.release().ptr();
    }
    // The lock type pyee's emitters hold, and the exception it raises for an unhandled "error".
    py::object lock = pyglue::import_from("threading", "Lock")();
    lock_type_ = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(lock.ptr()))).inc_ref().ptr();
    if (lock_type_ != pyglue::import_from("_thread", "LockType").ptr()) return;
    unhandled_type_ = pyglue::import_from("pyee", "PyeeException").release().ptr();
    known_ = true;
}

// The class's emission methods are still the ones pyee defined: each is found in the class's own
// namespace, where attribute look-up on the class finds it first (its metaclass is `type`, which
// defines none of them), so a method replaced on the class shows there. Read from the namespace,
// not looked up through the class, as every message asks.
bool Emitter::class_intact() {
    PyObject* own = type_->tp_dict;  // a class made by a class statement always has one
    if (!own) return false;
    for (int i = 0; i < kEmitPathSize; ++i) {
        PyObject* f = pyglue::checked(PyDict_GetItemWithError(own, kEmitPath[i]->ptr()));  // borrowed
        if (f != functions_[i]) return false;
    }
    return true;
}

bool Emitter::snapshot(py::handle emitter, PyObject* event, py::object& listeners) {
    PyObject* e = emitter.ptr();
    if (!known_ || Py_TYPE(e) != type_ || !class_intact()) return false;
    py::object own = pyglue::steal(PyObject_GenericGetDict(e, nullptr));
    if (!PyDict_CheckExact(own.ptr())) return false;
    PyObject* events = pyglue::checked(PyDict_GetItemWithError(own.ptr(), N::_events));  // borrowed
    PyObject* lock = events ? pyglue::checked(PyDict_GetItemWithError(own.ptr(), N::_lock)) : nullptr;
    if (!lock) return false;
    if (PyDict_GET_SIZE(own.ptr()) != 2) {
        // Something else was set on the instance: none of it may stand in for the emission.
        for (const pyglue::Name* name : kEmitPath) {
            if (pyglue::checked(PyDict_GetItemWithError(own.ptr(), name->ptr()))) return false;
        }
    }
    // The emission copies the listeners while it holds the emitter's lock: while another thread
    // holds it, that emission waits, and so does this one (through pyee).
    if (Py_TYPE(lock) != reinterpret_cast<PyTypeObject*>(lock_type_) || truthy(call_method(lock, N::locked)))
        return false;
    if (!PyDict_CheckExact(events)) return false;
    PyObject* table = pyglue::checked(PyDict_GetItemWithError(events, event));  // borrowed
    if (!table) {
        listeners = py::none();
        return true;
    }
    if (!PyODict_CheckExact(table)) return false;
    Py_ssize_t count = PyDict_GET_SIZE(table);
    if (count == 0) {
        listeners = py::none();
    } else if (count == 1) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        PyDict_Next(table, &pos, &key, &value);
        listeners = py::reinterpret_borrow<py::object>(value);
    } else {
        // The listeners in the order they subscribed, as the ordered table gives them.
        py::object values = call_method(table, N::values);
        listeners = pyglue::steal(PySequence_List(values.ptr()));
    }
    return true;
}

bool Emitter::emit(py::handle emitter, PyObject* event, py::handle arg) {
    py::object listeners;
    if (!snapshot(emitter, event, listeners)) {
        py::object handled = arg ? call_method(emitter, N::emit, py::handle(event), arg)
                                 : call_method(emitter, N::emit, py::handle(event));
        return truthy(handled);
    }
    auto call = [&](PyObject* f) {
        PyObject* r = arg ? PyObject_CallOneArg(f, arg.ptr()) : PyObject_CallNoArgs(f);
        pyglue::steal(r);
    };
    if (PyList_CheckExact(listeners.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listeners.ptr()); ++i)
            call(PyList_GET_ITEM(listeners.ptr(), i));
        return true;
    }
    if (!listeners.is_none()) {
        call(listeners.ptr());
        return true;
    }
    if (event == N::error.ptr()) {
        // Nobody listens to "error": the emitter raises the emitted exception itself.
        py::object error = arg ? py::reinterpret_borrow<py::object>(arg) : py::none();
        if (pyglue::is_exception(error)) pyglue::raise(error);
        py::object text = pyglue::steal(PyObject_Format(error.ptr(), nullptr));
        pyglue::raise(unhandled_type_, "Uncaught, unspecified 'error' event: %U", text.ptr());
    }
    return false;
}

}  // namespace dorvane_connect
