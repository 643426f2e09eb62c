// The reply path: from the bytes a Socket receives to the future of the request they answer, in
// the order a reply meets it.
//  1. socket_data_received (Socket.data_received) adds the bytes to the Socket's buffer and cuts
//     whole messages off its front: a 48-byte header, read by HeaderCodec (connect_header.cpp)
//     natively when it can, then net_length bytes of body. A header it cannot read, or a length
//     out of bounds, ends the stream; the bytes of a message still incomplete are left to the
//     stall watch (both in connect_socket.cpp).
//  2. publish hands each message to the Socket's "data" listeners: to answer_reply directly when
//     the one listener is its Connection's own data_received, else by emitting (header record,
//     body), which that data_received (handle_reply) unpacks for answer_reply.
//  3. answer_reply takes the request's future out of `req_map` by the reply's handle (a reply that
//     matches no request is kept in `unsolicited`). A reply under another request code than the
//     request's (ValueError), or with a return code other than success (ServerError), fails the
//     future and is emitted as "error". Otherwise the body is decompressed when flagged (inflate,
//     bounded), parsed by the request code's parser in proto.kivo_map (parse_reply), the future
//     gets the result, and "data" is emitted with the body.
// No failure of one reply leaves the path: a reply that cannot be read fails its own request, and
// a listener's failure is logged (emit_quietly). A future is settled never twice, never after its
// awaiter cancelled it, and one that cannot be settled (its loop is closed) is reported to its
// loop's exception handler while the path goes on.
//
// The pending requests that step 3 matches (the end of this file): `req_map` (handle -> future)
// and, beside it, `_req_kivo` (handle -> request code), filed when a request is written, withdrawn
// by a keep-alive that nobody waits for, and failed all at once when the connection ends.
#include "connect.hpp"

#include <algorithm>
#include <string>

namespace dorvane_connect {

namespace {

// Deflate expands at most about 1032:1, so a body up to this size cannot inflate past
// kMaxInflated and is decompressed in one call.
constexpr Py_ssize_t kSafeCompressed = kMaxInflated / 1032;

// Runs `emission` (of `event` with `arg`) with emit_quietly's treatment of its failures.
template <class Emission>
void run_quietly(PyObject* event, py::handle arg, Emission&& emission) {
    try {
        emission();
    } catch (py::error_already_set& e) {
        py::object raised = pyglue::keep_exception(e);
        if (event == N::error && raised.is(arg)) return;
        log_error(raised);
    }
}

// Defined below, in the order of the path.
void publish(py::handle emitter, ReplyHeader& header, py::object body);
void answer_reply(py::handle self, ReplyHeader& header, py::object msg);
py::object inflate(py::handle body);
bool equals(py::handle a, py::handle b);
py::object taken_code(py::handle self, py::handle handle);
void keep_unsolicited(py::handle self, py::handle header, py::handle msg);

}  // namespace

// 1. The framing.
void socket_data_received(py::object self, py::object data) {
    py::object keep;
    SocketState& state = socket_state(self, keep);
    if (state.lost || state.broken) return;
    {
        BufferView view(data);
        state.frames.append(view.data(), static_cast<std::size_t>(view.size()));
    }
    py::object header_struct = attr(self, N::header);
    Py_ssize_t header_size = py::cast<Py_ssize_t>(attr(self, N::header_size));
    if (header_size <= 0) pyglue::raise(PyExc_ValueError, "header_size must be positive");
    py::object parse = attr(header_struct, N::parse);
    py::object emitter = attr(self, N::event);

    FrameBuffer& frames = state.frames;
    state.expected = 0;
    while (!state.lost && !state.broken && frames.size() >= static_cast<std::size_t>(header_size)) {
        // A header the native codec reads is parsed into a record only when one is handed on.
        const bool native = HeaderCodec::readable(parse, frames.data(), header_size);
        py::object header;
        long long length = 0;
        try {
            if (native) {
                length = HeaderCodec::raw_net_length(reinterpret_cast<const unsigned char*>(frames.data()));
            } else {
                header = HeaderCodec::parse(parse, frames.data(), header_size);
                py::object net_length = HeaderCodec::field(header, N::net_length);
                length = pyglue::checked(PyLong_AsLongLong(net_length.ptr()));
            }
        } catch (py::error_already_set& e) {
            py::object why = pyglue::keep_exception(e);
            stream_broken(self, state,
                          "unreadable message header (" + py::str(why).cast<std::string>() + ")");
            return;
        }
        if (length < 0) {
            stream_broken(self, state, "negative body length " + std::to_string(length));
            return;
        }
        if (length > kMaxBody) {
            stream_broken(self, state,
                          "body length " + std::to_string(length) + " exceeds the limit of " +
                              std::to_string(kMaxBody) + " bytes");
            return;
        }
        std::size_t end = static_cast<std::size_t>(header_size) + static_cast<std::size_t>(length);
        if (frames.size() < end) {  // incomplete: the header is parsed again next time
            state.expected = end;
            break;
        }
        py::bytes body(frames.data() + header_size, static_cast<Py_ssize_t>(length));
        ReplyHeader reply = native ? ReplyHeader(frames.data()) : ReplyHeader(header);
        frames.consume(end);
        publish(emitter, reply, body);
    }
    if (!state.lost && !state.broken) watch_stall(self, state);
}

namespace {

// 2. The hand-off.

// Whether `listener` is a Connection's own data_received bound to its instance (the method the
// connection wires to its Socket's "data"). The function it was made from is kept in the module's
// namespace as `_reply_handler`.
bool is_reply_handler(py::handle listener) {
    return PyMethod_Check(listener.ptr()) &&
           PyMethod_GET_FUNCTION(listener.ptr()) == global(N::_reply_handler).ptr();
}

// Emits "data" with (parsed header, body). When the one listener is a Connection's own
// data_received, the Socket hands it the reply directly, without the pair and, for a native
// header, without its record. A failing listener must not stop the framing of the messages
// behind this one.
// Kept for bench/frames.py: a request costs 0.44 of the struct peer's CPU with it, 0.62 without.
void publish(py::handle emitter, ReplyHeader& header, py::object body) {
    py::object listeners;
    if (Emitter::snapshot(emitter, N::data, listeners) && is_reply_handler(listeners)) {
        py::handle connection = PyMethod_GET_SELF(listeners.ptr());
        run_quietly(N::data, py::handle(), [&] { answer_reply(connection, header, body); });
        return;
    }
    py::tuple message = py::make_tuple(header.record(), body);
    emit_quietly(emitter, N::data, message);
}

}  // namespace

void handle_reply(py::object self, py::object data) {
    auto [record, msg] = unpack2(data);
    ReplyHeader header(record);
    answer_reply(self, header, msg);
}

namespace {

// 3. The answer.
// What Connection.data_received does after the unpacking, for a reply whose header is at hand.
void answer_reply(py::handle self, ReplyHeader& header, py::object msg) {
    py::object handle = header.field(N::nHandle);
    py::object req_map = attr(self, N::req_map);
    py::object fut = call_method(req_map, N::pop, handle, py::none());
    if (fut.is_none()) {
        keep_unsolicited(self, header.record(), msg);
        return;
    }
    py::object asked = taken_code(self, handle);

    py::object emitter = attr(self, N::event);
    bool skip = false;  // a future its awaiter has cancelled is not settled (nor its reply parsed)
    py::object result;
    try {
        // A reply answers the request filed under its handle only under that request's code:
        // anything else is not its answer, and is neither decompressed nor handed to a parser.
        py::object replied = header.field(N::nKIVO);
        if (!asked.is_none() && !equals(replied, asked)) {
            py::str text(
                "reply under request code {} does not answer request {} of code {}; its body is not read");
            py::object exc =
                make_error(PyExc_ValueError, text.format(replied, handle, asked).cast<std::string>());
            pyglue::settle_exception(fut, exc);
            emit_quietly(emitter, N::error, exc);
            return;
        }
        py::object status = attr(attr(self, N::proto), N::STATUS_CODE);
        py::object ret = header.field(N::ret);
        if (!equals(ret, attr(status, N::success))) {
            py::object message = call_method(attr(status, N::code), N::get, ret);
            py::object exc = global(N::ServerError)(ret, message);
            pyglue::settle_exception(fut, exc);
            emit_quietly(emitter, N::error, exc);
            return;
        }
        skip = truthy(call_method(fut, N::done));
        if (equals(header.field(N::bCompress), py::int_(1))) msg = inflate(msg);
        if (!skip) result = parse_reply(py::reinterpret_borrow<py::object>(self), replied, msg);
    } catch (py::error_already_set& e) {
        // A reply that cannot be read fails its own request, and only it.
        py::object why = pyglue::keep_exception(e);
        pyglue::settle_exception(fut, why);
        return;
    }
    if (!skip) pyglue::settle_result(fut, result);
    emit_quietly(emitter, N::data, msg);
}

// zlib.decompress(body), refusing output beyond kMaxInflated and truncated streams.
py::object inflate(py::handle body) {
    py::object zlib = global(N::zlib);
    Py_ssize_t size = pyglue::require(PyObject_Size(body.ptr()));
    if (size <= kSafeCompressed) return call_method(zlib, N::decompress, body);

    // The stream grows its output as it inflates and stops one byte past the bound, so a bomb
    // costs at most the bound.
    py::object stream = call_method(zlib, N::decompressobj);
    py::object out = call_method(stream, N::decompress, body, py::int_(kMaxInflated + 1));
    Py_ssize_t made = pyglue::require(PyObject_Size(out.ptr()));
    if (made > kMaxInflated || truthy(attr(stream, N::unconsumed_tail))) {
        pyglue::raise(PyExc_ValueError, "decompressed reply body exceeds the limit of %zd bytes",
                      kMaxInflated);
    }
    if (!truthy(attr(stream, N::eof))) {
        pyglue::raise(attr(zlib, N::error).ptr(),
                      "Error -5 while decompressing data: incomplete or truncated stream");
    }
    return out;
}

}  // namespace

std::pair<py::object, py::object> kivo_entry(py::handle self, py::handle nKIVO) {
    py::object table = attr(attr(self, N::proto), N::kivo_map);
    py::object pair = call_method(table, N::get, nKIVO, py::make_tuple(py::none(), py::none()));
    return unpack2(pair);
}

py::object parse_reply(py::object self, py::object nKIVO, py::object msg) {
    py::object parser = kivo_entry(self, nKIVO).second;
    if (truthy(parser)) return parser(msg);
    return msg;
}

void emit_quietly(py::handle emitter, PyObject* event, py::handle arg) {
    run_quietly(event, arg, [&] { Emitter::emit(emitter, event, arg); });
}

namespace {

// `a == b` (identity first, as the interpreter's containers compare).
bool equals(py::handle a, py::handle b) {
    int r = pyglue::require(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
    return r == 1;
}

Py_ssize_t size_of(py::handle obj) {
    Py_ssize_t n = pyglue::require(PyObject_Size(obj.ptr()));
    return n;
}

// A non-negative count kept in an attribute of the connection; 0 when it is absent or not one.
Py_ssize_t count_attr(py::handle self, PyObject* name) {
    py::object value = pyglue::attr_or(self, name, py::none());
    if (!PyLong_Check(value.ptr())) return 0;
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) pyglue::expect_error(PyExc_OverflowError);  // too large: not a count
    return n < 0 ? 0 : n;
}

// The body size of a kept reply as this module stored it; 0 for anything else.
Py_ssize_t kept_size(py::handle kept) {
    if (!PyDict_Check(kept.ptr())) return 0;
    // A program may put anything in the queue: what this module did not store counts nothing, and
    // a failure to read it does not stop the reply that is being kept.
    PyObject* msg = PyDict_GetItemWithError(kept.ptr(), N::msg);  // borrowed
    if (!msg) {
        PyErr_Clear();  // no body of this module's (see above)
        return 0;
    }
    Py_ssize_t n = PyObject_Size(msg);
    if (n < 0) {
        PyErr_Clear();  // no body of this module's (see above)
        return 0;
    }
    return n;
}

// The body bytes of every reply kept in `queue`.
Py_ssize_t kept_bytes(py::handle queue) {
    Py_ssize_t total = 0;
    for (py::handle kept : queue) total += kept_size(kept);
    return total;
}

// Appends {"header": header, "msg": msg} to `unsolicited`, first dropping the oldest kept replies
// while the queue holds kMaxUnsolicited replies, or while the kept bodies and this one would
// exceed kMaxUnsolicitedBytes (the newest reply is always kept). The first drop after a reset is
// logged at warning level, once; `_unsolicited_dropped` counts the drops since the reset and
// `_unsolicited_bytes` the body bytes held, for the `_unsolicited_count` replies this function
// left in the queue: a queue that others changed since (a program may take replies from it) has
// its bytes counted again, so the bound never drops replies for bytes no longer held.
void keep_unsolicited(py::handle self, py::handle header, py::handle msg) {
    py::object queue = attr(self, N::unsolicited);
    Py_ssize_t size = size_of(msg);
    Py_ssize_t held = count_attr(self, N::_unsolicited_bytes);
    Py_ssize_t dropped = count_attr(self, N::_unsolicited_dropped);
    const Py_ssize_t before = dropped;
    Py_ssize_t count = size_of(queue);
    if (count != count_attr(self, N::_unsolicited_count)) held = kept_bytes(queue);
    while (count > 0 && (count >= kMaxUnsolicited || held + size > kMaxUnsolicitedBytes)) {
        py::object old = call_method(queue, N::popleft);
        --count;
        ++dropped;
        held = count == 0 ? 0 : std::max<Py_ssize_t>(0, held - kept_size(old));
    }
    py::dict kept;
    kept[py::handle(N::header)] = header;
    kept[py::handle(N::msg)] = msg;
    call_method(queue, N::append, kept);
    set_attr(self, N::_unsolicited_bytes, py::int_(held + size));
    set_attr(self, N::_unsolicited_count, py::int_(count + 1));
    if (dropped == before) return;
    set_attr(self, N::_unsolicited_dropped, py::int_(dropped));
    if (before == 0) {
        py::str text("Unmatched replies exceed {} kept or {} bytes of bodies: dropping the oldest.");
        call_method(global(N::log), N::warning, text.format(kMaxUnsolicited, kMaxUnsolicitedBytes));
    }
}

// Takes the request code filed under `handle` out of `_req_kivo`; None when there is none (a
// future that something other than the request side filed).
py::object taken_code(py::handle self, py::handle handle) {
    py::object codes = pyglue::attr_or(self, N::_req_kivo, py::none());
    if (!PyDict_Check(codes.ptr())) return py::none();
    return call_method(codes, N::pop, handle, py::none());
}

}  // namespace

// The pending requests.
void file_request(py::handle self, py::handle handle, py::handle nKIVO, py::handle fut) {
    py::object req_map = attr(self, N::req_map);
    pyglue::require(PyObject_SetItem(req_map.ptr(), handle.ptr(), fut.ptr()));
    py::object codes = pyglue::attr_or(self, N::_req_kivo, py::none());
    if (PyDict_Check(codes.ptr())) pyglue::require(PyDict_SetItem(codes.ptr(), handle.ptr(), nKIVO.ptr()));
}

bool withdraw_request(py::handle self, py::handle handle, py::handle fut) {
    py::object req_map = attr(self, N::req_map);
    if (!call_method(req_map, N::get, handle).is(fut)) return false;
    call_method(req_map, N::pop, handle);
    taken_code(self, handle);
    return true;
}

void fail_pending(py::handle req_map, py::handle exc) {
    if (!PyDict_Check(req_map.ptr())) return;
    PyObject* values = pyglue::require(PyDict_Values(req_map.ptr()));
    py::list futures = py::reinterpret_steal<py::list>(values);
    PyDict_Clear(req_map.ptr());
    // Each future is failed on its own: one that cannot be (its loop is closed) is reported to
    // its loop and the others are still failed.
    for (py::handle fut : futures) pyglue::settle_exception(fut, exc);
}

}  // namespace dorvane_connect
