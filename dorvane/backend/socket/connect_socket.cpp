#include "connect.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace dorvane_connect {

namespace {

const char* const kCapsule = "dorvane.backend.socket.connect.SocketState";

py::object new_state() {
    auto* state = new SocketState();
    PyObject* cap = PyCapsule_New(state, kCapsule, [](PyObject* c) {
        delete static_cast<SocketState*>(PyCapsule_GetPointer(c, kCapsule));
    });
    if (!cap) {
        delete state;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(cap);
}

void socket_init(py::object self, py::object connection) {
    set_attr(self, N::transport, py::none());
    set_attr(self, N::connection, connection);
    py::object proto = attr(connection, N::proto);
    set_attr(self, N::header, attr(proto, N::HEADER));
    set_attr(self, N::header_size, attr(proto, N::HEADER_SIZE));
    set_attr(self, N::_state, new_state());  // holds the receive buffer `_data`
    set_attr(self, N::event, global(N::EventEmitter)());
}

void connection_made(py::object self, py::object transport) { set_attr(self, N::transport, transport); }

void connection_lost(py::object self, py::object exc) { socket_lost(self, exc); }

// The stream is given up: fail every pending request with a ConnectionError of `text`, close the
// transport and run the lost-connection path with that error.
void end_stream(py::handle self, SocketState& state, const std::string& text) {
    state.broken = true;
    state.frames.clear();
    py::object exc = make_error(PyExc_ConnectionError, text);
    py::object conn = attr(self, N::connection);
    if (attr(conn, N::_socket).is(self)) fail_pending(attr(conn, N::req_map), exc);
    py::object transport = attr(self, N::transport);
    if (!transport.is_none()) call_method(transport, N::abort);
    socket_lost(self, exc);
}

}  // namespace

void stream_broken(py::handle self, SocketState& state, const std::string& reason) {
    end_stream(self, state,
               "Invalid message from the trading server: " + reason + "; the connection is closed.");
}

namespace {

// The stall watch. A reply that has begun to arrive (part of its header, or a header and part of
// its body) and then gets no further byte for the bound ends the connection, so that a server
// that went silent in the middle of a reply cannot hold the connection, and every request behind
// that reply, for good; the next connect opens a new connection. The bound counts silence, not
// the reply's whole time, so a slow server that keeps sending is never cut off, whatever the
// reply's size. It is the connection's keep-alive period, read at each use: a server that
// answers sends each reply whole, and answers a keep-alive within a period, which here waits
// behind the stalled reply. A period below kMinStall counts as kMinStall (a pause that short is
// no sign of a dead server: one lost segment costs TCP at least 200 ms and often a second or
// more to resend), and one that is no positive finite number as the default period.
constexpr double kDefaultStall = 10.0;
constexpr double kMinStall = 1.0;

double stall_bound(py::handle self) {
    double period = kDefaultStall;
    try {
        py::object conn = attr(self, N::connection);
        py::object value = pyglue::attr_or(conn, N::_ping_duration, py::none());
        if (!value.is_none()) period = pyglue::checked(PyFloat_AsDouble(value.ptr()));
    } catch (py::error_already_set& e) {
        pyglue::keep_exception(e);  // a period that is no number: the default
    }
    if (!(period > 0) || !std::isfinite(period)) period = kDefaultStall;
    return std::max(period, kMinStall);
}

// Sets the watch's timer `delay` seconds ahead on the running loop; without one (bytes handed in
// outside a loop) nothing can time them, and nothing is watched.
void start_watch(py::handle self, SocketState& state, double delay) {
    py::object loop = call_method(global(N::asyncio), N::_get_running_loop);
    if (loop.is_none()) return;
    py::object timer = call_method(loop, N::call_later, py::float_(delay), global(N::_check_stall), self);
    set_attr(self, N::_stall_timer, timer);
    state.watching = true;
}

void stop_watch(py::handle self, SocketState& state) {
    state.watching = false;
    py::object timer = pyglue::attr_or(self, N::_stall_timer, py::none());
    set_attr(self, N::_stall_timer, py::none());
    if (!timer.is_none()) call_method(timer, N::cancel);
}

}  // namespace

// Bytes left over are a reply in progress, whose silence counts from now. The timer is set once
// per watch and moved on by its own callback, not by every arrival; an empty buffer ends the watch.
void watch_stall(py::handle self, SocketState& state) {
    if (state.frames.size() == 0) {
        if (state.watching) stop_watch(self, state);
        return;
    }
    state.progress = std::chrono::steady_clock::now();
    if (!state.watching) start_watch(self, state, stall_bound(self));
}

namespace {

// The timer's callback, kept in the module's namespace as `_check_stall` (bind_socket): the reply
// either moved on meanwhile (the watch is set for the rest of the bound since its last bytes) or
// has stalled.
void check_stall(py::object self) {
    py::object keep;
    SocketState& state = socket_state(self, keep);
    if (!state.watching) return;
    state.watching = false;
    set_attr(self, N::_stall_timer, py::none());
    if (state.lost || state.broken || state.frames.size() == 0) return;
    const double bound = stall_bound(self);
    const double quiet =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - state.progress).count();
    if (quiet < bound) {
        start_watch(self, state, bound - quiet);
        return;
    }
    const std::string arrived =
        state.expected > 0
            ? std::to_string(state.frames.size()) + " of its " + std::to_string(state.expected) + " bytes"
            : std::to_string(state.frames.size()) + " bytes of its header";
    const std::string seconds = py::str(py::float_(bound)).cast<std::string>();
    end_stream(self, state,
               "The trading server stalled in the middle of a reply (" + arrived +
                   " arrived, then nothing for " + seconds + " s); the connection is closed.");
}

py::bytes data_get(py::object self) {
    py::object keep;
    SocketState& state = socket_state(self, keep);
    return py::bytes(state.frames.data(), static_cast<Py_ssize_t>(state.frames.size()));
}

void data_set(py::object self, py::object value) {
    py::object keep;
    SocketState& state = socket_state(self, keep);
    BufferView view(value);
    state.frames.assign(view.data(), static_cast<std::size_t>(view.size()));
}

}  // namespace

SocketState& socket_state(py::handle sock, py::object& keep) {
    keep = attr(sock, N::_state);
    return *static_cast<SocketState*>(pyglue::require(PyCapsule_GetPointer(keep.ptr(), kCapsule)));
}

void socket_lost(py::handle sock, py::handle exc) {
    py::object keep;
    SocketState& state = socket_state(sock, keep);
    if (state.lost) return;
    state.lost = true;
    state.frames.clear();  // an incomplete message goes with its connection
    if (state.watching) stop_watch(sock, state);

    // A Socket that its connection no longer holds (a later connection replaced it) must not
    // reset the live connection.
    py::object current = attr(attr(sock, N::connection), N::_socket);
    bool superseded = !current.is_none() && !current.is(sock);
    py::object emitter = attr(sock, N::event);
    if (!exc.is_none() && truthy(exc)) {
        if (!superseded) {
            // The reset below must happen even when nobody listens to "error" any more.
            emit_quietly(emitter, N::error, exc);
        }
        log_debug(py::str(exc));
    }
    if (!superseded) Emitter::emit(emitter, N::disconnected);
    log_debug(py::str("disconnected"));
}

void bind_socket(py::module_& m) {
    set_attr(
        m, N::_check_stall,
        pyglue::make_function(m, "Socket.data_received.<locals>.check_stall", &check_stall, py::arg("sock")));
    py::object base = pyglue::import_from("asyncio", "Protocol");
    pyglue::PlainClass cls(m, "Socket", py::make_tuple(base));
    cls.def("__init__", &socket_init, py::arg("connection"));
    cls.def("connection_made", &connection_made, py::arg("transport"));
    cls.def("connection_lost", &connection_lost, py::arg("exc"));
    cls.def("data_received", &socket_data_received, py::arg("data"));
    py::object getter = cls.method("_data", &data_get);
    py::object setter = cls.method("_data", &data_set, py::arg("value"));
    py::object prop = pyglue::import_from("builtins", "property")(
        getter, setter, py::none(), "receive buffer: bytes not yet cut into messages");
    cls.set("_data", prop);
}

}  // namespace dorvane_connect
