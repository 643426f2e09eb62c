// The connection module's internal declarations, file by file: Connection, one TCP session with
// the trading server on an asyncio loop, and Socket, the stream protocol of its TCP connection.
#pragma once

#include "dorvane_names.hpp"
#include "pyglue.hpp"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dorvane_connect {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// connect.cpp: the module, its limits, and logging.

// Largest message body the client accepts on the wire: a hostile length must not make it
// allocate without limit.
inline constexpr Py_ssize_t kMaxBody = 64 * 1024 * 1024;

// Largest reply body after decompression. The replies this protocol has are small: a login or
// logout reply is one JSON object of about a dozen short texts (well under 4 KiB), a stock order
// reply one fixed record of a few hundred bytes, a keep-alive reply empty. 4 MiB leaves a
// thousandfold room above them, while a body that inflates further (a zlib bomb) is refused
// before it is parsed, and its decompression never allocates past this bound.
inline constexpr Py_ssize_t kMaxInflated = 4 * 1024 * 1024;

// Bounds of `unsolicited`, the replies that match no request: the most recent kMaxUnsolicited
// replies are kept, and fewer when their bodies pass kMaxUnsolicitedBytes, so a server that keeps
// sending them cannot grow the client without limit.
inline constexpr Py_ssize_t kMaxUnsolicited = 1000;
inline constexpr Py_ssize_t kMaxUnsolicitedBytes = 4 * 1024 * 1024;

namespace N = dorvane_names;

using pyglue::attr;
using pyglue::call_method;
using pyglue::global;
using pyglue::set_attr;
using pyglue::truthy;
using pyglue::unpack2;

// A contiguous read-only view of a bytes-like object, released on scope exit.
class BufferView {
public:
    explicit BufferView(py::handle obj) {
        pyglue::require(PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE));
    }
    // The view holds a reference to its object: released only where the glue's release may (a
    // frame unwound by a thread that the exiting interpreter ends leaves it to the interpreter).
    ~BufferView() {
        if (pyglue::may_release()) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const char* data() const { return static_cast<const char*>(view_.buf); }
    Py_ssize_t size() const { return view_.len; }

private:
    Py_buffer view_;
};

// builtins.<type>(text)
py::object make_error(PyObject* type, const std::string& text);

// log.error(value) / log.debug(text) of the module's logger, looked up at each call.
void log_error(py::handle value);
void log_debug(py::handle text);

// ---------------------------------------------------------------------------------------------
// connect_emit.cpp: Emitter, the emission on the connection's and the sockets' event emitters.
//
// pyee's emit runs four Python methods per event (emit, _call_handlers, _emit_run and, with no
// listener, _emit_handle_potential_error), which cost more than the listener they call. When the
// emitter is one this module knows, Emitter does the same steps itself: a copy of the event's
// listeners in subscription order, each called with the arguments in turn (an exception of one
// leaves the emission, as in pyee), and for "error" with nobody listening the emitted exception
// raised (PyeeException for a value that is no Exception). It knows an emitter when
//   - its class is pyee's EventEmitter itself, and the class's emission methods are still the
//     ones pyee defined when this module was loaded (looked up on the class at each emission);
//   - nothing set on the instance stands in for them;
//   - its `_events` is a dict, the event's table an OrderedDict, and its `_lock` pyee's lock,
//     not held (an emission on another thread's lock waits in pyee);
// and hands anything else to the emitter's own emit.
// Kept for bench/frames.py: a request costs 0.44 of the struct peer's CPU with it, 0.84 without.
class Emitter {
public:
    // Called once at module load, with pyee's EventEmitter set in the module.
    static void bind(py::module_& m);

    // emitter.emit(event) or emitter.emit(event, arg) (an empty `arg` for none): whether any
    // listener was called.
    static bool emit(py::handle emitter, PyObject* event, py::handle arg = py::handle());

    // The listeners of `event` as the emission would call them, when the emitter is one Emitter
    // knows (true): None for none, the listener itself for one, else a list. False otherwise.
    static bool snapshot(py::handle emitter, PyObject* event, py::object& listeners);

private:
    static bool class_intact();

    static inline bool known_ = false;
    static inline PyTypeObject* type_ = nullptr;
    static inline PyObject* functions_[4] = {};
    static inline PyObject* lock_type_ = nullptr;
    static inline PyObject* unhandled_type_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// connect_header.cpp: HeaderCodec builds and parses message headers for the connection, natively
// while the protocol package's header structure is the one it exported when this module was
// loaded.
//
// The structure facility interprets its structure in Python on every call, which costs most of a
// request's time. The codec writes and reads the 48 bytes itself when all of these hold:
//   - the structure is the object the protocol package exported at load (an identity check),
//     and its build/parse are still the facility's own methods (not replaced);
//   - at load, the native bytes and records equalled the structure's own over samples that reach
//     every field's edges (so the layout is the known one);
//   - the value at hand is one the native path accepts (an exact dict holding every field, integers
//     in range, a person id that encodes to at most 12 bytes; 48 bytes whose text decodes).
// Anything else is handed to the structure itself, so results and errors stay the facility's.
// A parsed header is the facility's record type, with the thirteen fields in wire order.
// Kept for bench/frames.py: a request costs 0.44 of the struct peer's CPU with it, 8.4 times it without.

class HeaderCodec {
public:
    static constexpr Py_ssize_t kSize = 48;
    // The header's fields (wire order: the layout in connect_header.cpp).
    static constexpr int kFieldCount = 13;

    // Called once at module load, with the protocol package set in the module.
    static void bind(py::module_& m);

    // structure.build(fields)
    static py::object build(py::handle structure, py::handle fields);

    // `parse` is the structure's bound parse method as read by the caller; `data` holds `size`
    // bytes, all of which are given to parse.
    static py::object parse(py::handle parse, const char* data, Py_ssize_t size);

    // header.<name> of a parsed header: an item read for the known record type, else getattr.
    static py::object field(py::handle header, PyObject* name);

    // Whether parse(data[:size]) is a record the native codec makes itself (the known structure's
    // own parse, 48 bytes, a text that decodes): the fields can then be read from the bytes.
    static bool readable(py::handle parse, const char* data, Py_ssize_t size);
    // Of 48 readable bytes: the record parse makes of them, one field's value, the body length.
    static py::object record(const unsigned char* data);
    static py::object raw_field(const unsigned char* data, PyObject* name);
    static long long raw_net_length(const unsigned char* data);

    // Whether the native codec proved itself at module load (the fuzz target requires it).
    static bool enabled() { return enabled_; }

private:
    static bool is_own_method(py::handle method, PyObject* function);
    static bool self_check();
    // Native forms: null (no error set) where the value is not one the native path takes.
    static PyObject* build_native(PyObject* fields);
    static PyObject* build_values(PyObject* const* values);
    static PyObject* parse_native(const unsigned char* data);

    static inline bool enabled_ = false;
    static inline PyObject* structure_ = nullptr;    // the known structure
    static inline PyObject* build_fn_ = nullptr;     // the facility's build function
    static inline PyObject* parse_fn_ = nullptr;     // the facility's parse function
    static inline PyObject* record_type_ = nullptr;  // the type of the facility's parsed records
};

// A reply's parsed header as the reply path reads it: either a record of the header structure,
// or the 48 bytes that the native codec reads, whose record is made only when something keeps it
// (a reply that matches no request). Either gives the same field values.
class ReplyHeader {
public:
    explicit ReplyHeader(py::object record) : record_(std::move(record)) {}
    explicit ReplyHeader(const char* raw) : native_(true) { std::memcpy(raw_, raw, sizeof raw_); }

    py::object field(PyObject* name) const {
        return native_ ? HeaderCodec::raw_field(raw_, name) : HeaderCodec::field(record_, name);
    }
    py::object record() {
        if (!record_) record_ = HeaderCodec::record(raw_);
        return record_;
    }

private:
    py::object record_;
    bool native_ = false;
    unsigned char raw_[HeaderCodec::kSize] = {};
};

// ---------------------------------------------------------------------------------------------
// connect_socket.cpp: Socket, the asyncio stream protocol of one TCP connection. It cuts the
// received stream into messages (48-byte header, then net_length body bytes) and publishes them,
// with the loss of its transport, on an emitter of its own.

// The receive buffer of one TCP connection. Bytes are appended as they arrive and whole messages
// are consumed from the front; the front is reclaimed lazily, so a message that arrives in many
// pieces costs amortised linear time instead of one copy of the buffer per piece.
class FrameBuffer {
public:
    void append(const char* data, std::size_t n) {
        if (start_ > 0 && start_ * 2 >= bytes_.size()) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        bytes_.insert(bytes_.end(), data, data + n);
    }

    // Unread bytes.
    std::size_t size() const { return bytes_.size() - start_; }
    const char* data() const { return bytes_.data() + start_; }

    // Drops the first n unread bytes (n <= size()).
    void consume(std::size_t n) {
        start_ += n;
        if (start_ >= bytes_.size()) {
            // Empty again: keep a small allocation for the next arrival, give a large one back.
            if (bytes_.capacity() > kKeep)
                std::vector<char>().swap(bytes_);
            else
                bytes_.clear();
            start_ = 0;
        }
    }

    void assign(const char* data, std::size_t n) {
        clear();
        bytes_.assign(data, data + n);
    }

    void clear() {
        std::vector<char>().swap(bytes_);
        start_ = 0;
    }

private:
    static constexpr std::size_t kKeep = 1 << 20;
    std::vector<char> bytes_;
    std::size_t start_ = 0;
};

// C++ state of one Socket, kept in its instance under `_state`.
struct SocketState {
    FrameBuffer frames;
    bool lost = false;    // the lost-connection path has run (it runs once)
    bool broken = false;  // the stream can no longer be trusted; further bytes are ignored
    // The stall watch of an incomplete reply (see connect_socket.cpp): whether its timer (the
    // Socket's `_stall_timer`) is set, when the reply's bytes last grew, and the reply's whole
    // size when its header is in (0 while it is not).
    bool watching = false;
    std::chrono::steady_clock::time_point progress;
    std::size_t expected = 0;
};

// The state of a Socket; its owner capsule is returned in `keep` so it outlives the caller's use.
SocketState& socket_state(py::handle sock, py::object& keep);

// The stream cannot be framed any further: every pending request fails with a ConnectionError that
// names `reason`, the transport is closed and the lost-connection path runs with that error.
void stream_broken(py::handle sock, SocketState& state, const std::string& reason);

// The stall watch, after the bytes of one arrival are framed (see connect_socket.cpp).
void watch_stall(py::handle sock, SocketState& state);

// The lost-connection path of a Socket, run once whoever comes first: the transport's
// connection_lost, Connection.disconnect, or a protocol error of the stream.
void socket_lost(py::handle sock, py::handle exc);

// Creates the class Socket(asyncio.Protocol) in the module.
void bind_socket(py::module_& m);

// ---------------------------------------------------------------------------------------------
// connect_connection.cpp: Connection, one TCP session with the trading server on an asyncio loop
// - its attributes, its life (connect, reset, disconnect), its four events and its keep-alive.

// Connection.is_alive(): None without a Socket, else whether its transport is still open.
py::object is_alive(py::handle self);

// Connection._get_handle(): the handle of the next request; advances the counter.
py::object get_handle(py::handle self);

// Creates the class Connection in the module.
void bind_connection(py::module_& m);

// ---------------------------------------------------------------------------------------------
// connect_request.cpp: the request side of a Connection - turning a request body into its
// payload, the payload into a (possibly compressed) body, completing and building the header,
// writing header and body in one piece and filing the request's future under its handle.

// Connection.send(nKIVO, person_id, data, compress=True, cb=None, loop=None, **kwargs)
py::object send_request(py::object self, py::object nKIVO, py::object person_id, py::object data,
                        py::object compress, py::object cb, py::object loop, const py::kwargs& kwargs);

// Connection._send(nKIVO, person_id, payload, compress=True, cb=None, loop=None, **kwargs)
py::object send_payload(py::object self, py::object nKIVO, py::object person_id, py::object payload,
                        py::object compress, py::object cb, py::object loop, const py::kwargs& kwargs);

// Connection._build(nKIVO, body): the builder's pair (header mapping, payload).
py::object build_body(py::object self, py::object nKIVO, py::object body);

// Connection._build_header(nKIVO, person_id, nHandle, payload, decompress_length=0, **kwargs)
py::object build_header(py::object self, py::object nKIVO, py::object person_id, py::object nHandle,
                        py::object payload, py::object decompress_length, const py::kwargs& kwargs);

// ---------------------------------------------------------------------------------------------
// connect_reply.cpp: the reply path, from the bytes a Socket receives to the future of the request
// they answer (its top comment walks it), and the pending requests that it matches.

// Socket.data_received(data)
void socket_data_received(py::object self, py::object data);

// Connection.data_received(data), data = (parsed header, body). No exception of the reply path
// leaves it: a reply that cannot be read fails its own request.
void handle_reply(py::object self, py::object data);

// Connection._parse(nKIVO, msg)
py::object parse_reply(py::object self, py::object nKIVO, py::object msg);

// The (builder, parser) pair that proto.kivo_map holds for a request code, (None, None) if none.
std::pair<py::object, py::object> kivo_entry(py::handle self, py::handle nKIVO);

// emitter.emit(name, *args) whose failures never leave the caller: a listener's exception is
// logged; "error" with nobody listening (the emitter raises the emitted exception itself) is
// dropped, because the failure has already reached its future. BaseExceptions that are not
// Exceptions (interrupts) still propagate.
void emit_quietly(py::handle emitter, PyObject* event, py::handle arg);

// Fails every future still pending in `req_map` with `exc` and empties the map.
void fail_pending(py::handle req_map, py::handle exc);

// Files a written request: its future under its handle in `req_map`, its request code under the
// same handle in `_req_kivo`, so that the reply can be checked to answer that request.
void file_request(py::handle self, py::handle handle, py::handle nKIVO, py::handle fut);

// Takes the request filed under `handle` out when its future is still `fut` (a request nobody
// waits for any more): its late reply then counts as unmatched. Returns whether it was there.
bool withdraw_request(py::handle self, py::handle handle, py::handle fut);

}  // namespace dorvane_connect
