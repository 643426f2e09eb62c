// dorvane.backend.socket.connect: Connection, one TCP session with the trading server on an
// asyncio loop (framing, compression, request handles, reply matching, keep-alive, events), and
// Socket, the stream protocol of its TCP connection.
#include "connect.hpp"

namespace dorvane_connect {

py::object make_error(PyObject* type, const std::string& text) {
    return py::reinterpret_borrow<py::object>(type)(py::str(text));
}

void log_error(py::handle value) { call_method(global(N::log), N::error, value); }

void log_debug(py::handle text) { call_method(global(N::log), N::debug, text); }

}  // namespace dorvane_connect

namespace py = pybind11;

PYBIND11_MODULE(connect, m) {
    pyglue::set_module(m);
    namespace N = dorvane_names;
    using pyglue::set_attr;

    set_attr(m, N::zlib, pyglue::import_module("zlib"));
    set_attr(m, N::asyncio, pyglue::import_module("asyncio"));
    set_attr(m, N::deque, pyglue::import_from("collections", "deque"));
    set_attr(m, N::partial, pyglue::import_from("functools", "partial"));
    set_attr(m, N::EventEmitter, pyglue::import_from("pyee", "EventEmitter"));
    set_attr(m, N::protocol, pyglue::import_from("dorvane.backend.socket", "protocol"));
    set_attr(m, N::ServerError, pyglue::import_from("dorvane.backend.error", "ServerError"));
    set_attr(m, N::log, pyglue::import_from("dorvane.backend.utils", "log"));

    dorvane_connect::Emitter::bind(m);
    dorvane_connect::HeaderCodec::bind(m);
    dorvane_connect::bind_connection(m);
    dorvane_connect::bind_socket(m);
}
