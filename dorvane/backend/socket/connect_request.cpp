/*
 * Builds and sends requests. send_request turns a dict (through the request code's builder in
 * proto.kivo_map), bytes, another buffer or None into a bytes payload. send_payload then
 * compresses the payload when asked, builds the header with proto.gen_header and HeaderCodec, and
 * writes header and body in one transport write. It files the future under its handle for the
 * reply path, which matches the reply by that handle. A connection that is not alive gets an
 * already failed future and nothing is written. A request whose write fails returns a failed
 * future that is never filed.
 */
#include "connect.hpp"

#include <cstring>

namespace dorvane_connect {

namespace {

// Raises the message the interpreter gives for an argument passed twice, naming the Python-level
// function.
[[noreturn]] void raise_twice(const char* function, const char* argument) {
    pyglue::raise(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, argument);
}

py::object empty_bytes() { return py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize("", 0)); }

// Whether the keyword `name` was given.
bool given(const py::kwargs& kwargs, PyObject* name) {
    // Empty kwargs, the usual case, skip the lookup.
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0) return false;
    return pyglue::require(PyDict_Contains(kwargs.ptr(), name)) == 1;
}

}  // namespace

py::object build_body(py::object self, py::object nKIVO, py::object body) {
    // The builder is the first element of the code's (builder, parser) entry; an unknown code gets
    // (None, None) and so fails the check below.
    py::object builder = kivo_entry(self, nKIVO).first;
    if (!truthy(builder)) {
        // The code as str.format shows it: format(nKIVO, "").
        py::object shown = pyglue::steal(PyObject_Format(nKIVO.ptr(), nullptr));
        pyglue::raise(PyExc_Exception, "KIVO[%U] handler is not exist.", shown.ptr());
    }
    py::dict fields;
    // Any mapping is accepted: its items are copied into a new dict that becomes the builder's
    // keywords.
    pyglue::require(PyDict_Update(fields.ptr(), body.ptr()));
    PyObject* r = pyglue::require(PyObject_Call(builder.ptr(), py::tuple().ptr(), fields.ptr()));
    return py::reinterpret_steal<py::object>(r);
}

py::object build_header(py::object self, py::object nKIVO, py::object person_id, py::object nHandle,
                        py::object payload, py::object decompress_length, const py::kwargs& kwargs) {
    py::object ip4 = attr(self, N::ip4);
    // gen_header(nKIVO=..., person_id=..., ip4=..., **kwargs), as a vector call: the values in
    // order and their keywords in a tuple, without a dict in between.
    Py_ssize_t extra = PyDict_GET_SIZE(kwargs.ptr());
    py::tuple names(3 + extra);
    std::vector<PyObject*> values{nKIVO.ptr(), person_id.ptr(), ip4.ptr()};
    PyObject* const own[] = {N::nKIVO, N::person_id, N::ip4};
    for (Py_ssize_t i = 0; i < 3; ++i) names[static_cast<size_t>(i)] = py::handle(own[i]);
    Py_ssize_t at = 3;
    for (auto item : kwargs) {
        for (PyObject* name : own) {
            // A keyword equal to one of the three set here would reach gen_header twice, so it is
            // refused with the interpreter's own wording.
            if (pyglue::require(PyObject_RichCompareBool(item.first.ptr(), name, Py_EQ)))
                pyglue::raise(PyExc_TypeError, "gen_header() got multiple values for keyword argument '%S'",
                              item.first.ptr());
        }
        names[static_cast<size_t>(at++)] = item.first;
        values.push_back(item.second.ptr());
    }
    py::object gen_header = attr(attr(self, N::proto), N::gen_header);
    // With no positional count, every value is matched to the keyword at the same place in
    // `names`.
    py::object header = pyglue::steal(PyObject_Vectorcall(gen_header.ptr(), values.data(), 0, names.ptr()));

    // net_length is the size of the body as sent, compressed or not, which the receiving side's
    // framing reads to cut the body.
    Py_ssize_t length = pyglue::require(PyObject_Size(payload.ptr()));
    header[py::handle(N::nHandle)] = nHandle;
    header[py::handle(N::net_length)] = py::int_(length);
    header[py::handle(N::nDecompressLength)] = decompress_length;
    // Only a positive uncompressed length sets bCompress; with 0 the field stays as gen_header
    // made it.
    int above = pyglue::require(PyObject_RichCompareBool(decompress_length.ptr(), py::int_(0).ptr(), Py_GT));
    if (above) header[py::handle(N::bCompress)] = py::int_(1);
    return HeaderCodec::build(attr(attr(self, N::proto), N::HEADER), header);
}

py::object send_payload(py::object self, py::object nKIVO, py::object person_id, py::object payload,
                        py::object compress, py::object cb, py::object loop, const py::kwargs& kwargs) {
    if (loop.is_none()) loop = attr(self, N::_loop);

    // The callback is attached before the failure is set, so it runs as for any settled request.
    if (!truthy(is_alive(self))) {
        // Refused before anything is written: the future carries the failure.
        py::object fut = call_method(loop, N::create_future);
        if (truthy(cb)) call_method(fut, N::add_done_callback, cb);
        call_method(fut, N::set_exception, make_error(PyExc_Exception, "Please login first."));
        return fut;
    }

    py::object handle = get_handle(self);
    // build_header sets these three itself; given as keywords they would clash, so they are
    // refused with the Python method's message.
    for (const pyglue::Name* name : {&N::nHandle, &N::decompress_length, &N::payload}) {
        if (given(kwargs, *name)) raise_twice("_build_header", name->text());
    }
    py::object body;
    py::object header;
    {
        BufferView plain(payload);  // a payload that is not bytes-like fails here
        // Only the object True asks for compression, not any truthy value. A 10-byte payload
        // compressing to body B gives net_length len(B), nDecompressLength 10 and bCompress 1.
        if (compress.ptr() == Py_True && plain.size() > 0) {
            body = call_method(global(N::zlib), N::compress, payload);
            header = build_header(self, nKIVO, person_id, handle, body, py::int_(plain.size()), kwargs);
        } else {
            // Uncompressed, and an empty payload is an empty body even when compression was asked
            // for (a zlib stream of nothing would go out flagged as uncompressed).
            body = PyBytes_Check(payload.ptr()) ? payload
                                                : py::reinterpret_steal<py::object>(
                                                      PyBytes_FromStringAndSize(plain.data(), plain.size()));
            header = build_header(self, nKIVO, person_id, handle, body, py::int_(0), kwargs);
        }
    }

    // Header and body in one write.
    py::object message;
    {
        BufferView h(header), b(body);
        // One bytes object of len(header) + len(body), filled in place.
        PyObject* joined = pyglue::require(PyBytes_FromStringAndSize(nullptr, h.size() + b.size()));
        message = py::reinterpret_steal<py::object>(joined);
        char* out = PyBytes_AS_STRING(joined);
        std::memcpy(out, h.data(), static_cast<std::size_t>(h.size()));
        if (b.size()) std::memcpy(out + h.size(), b.data(), static_cast<std::size_t>(b.size()));
    }

    // The future exists only once the request could be made, so a request that fails to build
    // leaves no future behind.
    py::object fut = call_method(loop, N::create_future);
    if (truthy(cb)) call_method(fut, N::add_done_callback, cb);
    try {
        // A failed write fails only this future; it is not filed, so no reply can settle it.
        call_method(attr(attr(self, N::_socket), N::transport), N::write, message);
    } catch (py::error_already_set& e) {
        py::object why = pyglue::keep_exception(e);
        call_method(fut, N::set_exception, why);
        return fut;
    }
    // Filed only after a successful write, with its request code, which answer_reply checks
    // against the reply's code.
    file_request(self, handle, nKIVO, fut);
    return fut;
}

py::object send_request(py::object self, py::object nKIVO, py::object person_id, py::object data,
                        py::object compress, py::object cb, py::object loop, const py::kwargs& kwargs) {
    if (loop.is_none()) loop = attr(self, N::_loop);
    // payload is send_payload's own parameter, so it cannot come as a keyword too.
    if (given(kwargs, N::payload)) raise_twice("_send", "payload");
    py::object payload;
    PyObject* d = data.ptr();
    if (PyDict_Check(d)) {
        // The builder's result is a pair whose second element is the payload.
        payload = unpack2(build_body(self, nKIVO, data)).second;
    } else if (PyBytes_Check(d)) {
        payload = data;
    } else if (data.is_none()) {
        // None sends an empty body.
        payload = empty_bytes();
    } else if (PyObject_CheckBuffer(d)) {
        // Other buffers are copied into bytes, the type send_payload sends without copying.
        PyObject* copy = pyglue::require(PyBytes_FromObject(d));
        payload = py::reinterpret_steal<py::object>(copy);
    } else {
        pyglue::raise(PyExc_TypeError, "request body must be a dict, a bytes-like object or None, not %.200s",
                      Py_TYPE(d)->tp_name);
    }
    return send_payload(self, nKIVO, person_id, payload, compress, cb, loop, kwargs);
}

}  // namespace dorvane_connect
