/*
 * Shared helpers for the futures and option order functions. They read mappings through the
 * object's own `get`, join and parse reply date-times, give today's date text, and call a module
 * function with a `client` keyword added to a caller's mapping. They also post a JSON body to one
 * of the client's endpoint attributes through its session, looking up module globals at call time.
 */
#include "order.hpp"

namespace fo {

py::object get(py::handle obj, const char* key, py::handle dflt) {
    // The key goes in as a Python str, and the lookup is the object's `get` method, not a
    // dictionary read.
    return call_method(obj, N::get, py::str(key), dflt);
}

py::object get(py::handle obj, const char* key, const char* dflt) { return get(obj, key, py::str(dflt)); }

py::object first_item(py::handle obj) {
    py::object zero = py::int_(0);
    return pyglue::steal(PyObject_GetItem(obj.ptr(), zero.ptr()));
}

py::object read_datetime(py::handle date, py::handle time, const char* format) {
    py::object text = pyglue::steal(PyUnicode_Concat(date.ptr(), time.ptr()));
    // When the date and time are both empty, the result is None and strptime is never reached.
    if (PyUnicode_GetLength(text.ptr()) == 0) return py::none();
    return call_method(attr(global(N::dt), N::datetime), N::strptime, text, py::str(format));
}

py::object today_text() {
    return call_method(call_method(attr(global(N::dt), N::date), N::today), N::strftime, py::str("%Y%m%d"));
}

namespace {

// "module.name()" as the interpreter names a function in its call errors.
std::string function_text(py::handle fn) {
    // The name comes from __qualname__, then __name__, then the type's name followed by " object".
    py::object name = attr_or_none(fn, N::__qualname__.ptr());
    if (name.is_none()) name = attr_or_none(fn, N::__name__.ptr());
    if (name.is_none()) return std::string(Py_TYPE(fn.ptr())->tp_name) + " object";
    std::string text = py::str(name);
    py::object module = attr_or_none(fn, N::__module__.ptr());
    // A builtins function keeps its bare name, as the interpreter's error text does.
    if (PyUnicode_Check(module.ptr()) && py::str(module).cast<std::string>() != "builtins")
        text = py::str(module).cast<std::string>() + "." + text;
    return text + "()";
}

}  // namespace

py::object call_with_client(py::handle fn, py::handle mapping, py::handle client) {
    // The caller's mapping is spread into a dictionary of our own: it is never changed.
    py::dict kwargs;
    // The mapping's keys are copied into a new dict, so the caller's mapping is left unchanged.
    if (PyDict_Update(kwargs.ptr(), mapping.ptr()) != 0) {
        // An object without keys() is no mapping: the interpreter's own call words that.
        pyglue::expect_error(PyExc_AttributeError);
        pyglue::raise(PyExc_TypeError, "%s argument after ** must be a mapping, not %.200s",
                      function_text(fn).c_str(), Py_TYPE(mapping.ptr())->tp_name);
    }
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) pyglue::raise(PyExc_TypeError, "keywords must be strings");
    }
    // A second `client` fails here, before fn runs at all.
    if (kwargs.contains("client")) {
        pyglue::raise(PyExc_TypeError, "%s got multiple values for keyword argument 'client'",
                      function_text(fn).c_str());
    }
    kwargs["client"] = client;
    // An empty positional tuple is passed, so every argument reaches fn by keyword.
    return pyglue::steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object post(py::handle client, const pyglue::Name& endpoint, const py::dict& body) {
    // The session and endpoint are read on each call, so a replaced session or URL takes effect at
    // once.
    py::object post = attr(attr(client, N::session), N::post);
    py::object url = attr(client, endpoint);
    return post(url, py::arg("json") = body);
}

}  // namespace fo
