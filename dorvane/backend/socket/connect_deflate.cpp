// The compression of request bodies: zlib.compress(payload) of the module's `zlib`.
//
// The interpreter's zlib.compress makes a deflate stream for every call and frees it again: some
// 256 KiB of state allocated and cleared each time, about 4 us for a login's hundred bytes, and up
// to 30 us when the heap gave the freed state back to the system and the next call faults its
// pages in again. While the module's `zlib` and its `compress` are still
// the interpreter's own, Deflater keeps one stream, made with the same settings (default level,
// 15-bit window, memory level 8, default strategy) and reset before each use (zlib's deflateReset
// is deflateEnd followed by deflateInit without the allocation), so the bytes are the ones
// zlib.compress gives. A payload above kLargestKept goes to zlib.compress, which gives up the
// interpreter lock while it works; so does everything when `zlib` or its `compress` was replaced.
#include "connect.hpp"

#include <zlib.h>

#include <vector>

namespace dorvane_connect {

namespace {

// Payloads up to this size are compressed with the kept stream, holding the interpreter lock.
constexpr Py_ssize_t kLargestKept = 64 * 1024;

// The interpreter's zlib module and its compress, read once while the module initialises
// (init_deflate) and kept for the life of the process.
PyObject* g_zlib = nullptr;
PyObject* g_compress = nullptr;

// The process's kept deflate stream, made while the module initialises (init_deflate) and kept
// for the life of the process. Every use holds the interpreter lock, so one stream serves every
// thread; a child made by fork has its own copy.
class Deflater {
public:
    Deflater() {
        ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, 8,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The zlib stream of `size` bytes at `data`; null when the kept stream could not be made or
    // fails (the caller then asks zlib.compress).
    py::object compress(const char* data, Py_ssize_t size) {
        if (!ready_ || deflateReset(&stream_) != Z_OK) return py::object();
        buffer_.resize(deflateBound(&stream_, static_cast<uLong>(size)));
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(size);
        stream_.next_out = buffer_.data();
        stream_.avail_out = static_cast<uInt>(buffer_.size());
        int done = deflate(&stream_, Z_FINISH);
        stream_.next_in = nullptr;
        stream_.next_out = nullptr;
        if (done != Z_STREAM_END) return py::object();
        PyObject* body = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer_.data()),
                                                   static_cast<Py_ssize_t>(stream_.total_out));
        if (!body) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(body);
    }

private:
    z_stream stream_{};
    std::vector<Bytef> buffer_;  // the output, sized for the largest stream of each payload
    bool ready_ = false;
};

Deflater* g_deflater = nullptr;

}  // namespace

void init_deflate() {
    if (!g_deflater) g_deflater = new Deflater();
    if (!g_zlib) g_zlib = pyglue::import_module("zlib").release().ptr();
    if (!g_compress) g_compress = attr(py::handle(g_zlib), N::compress).release().ptr();
}

py::object compress_body(py::handle payload, const BufferView& plain) {
    py::object zlib = global(N::zlib);
    py::object compress = attr(zlib, N::compress);
    if (zlib.ptr() == g_zlib && compress.ptr() == g_compress && plain.size() <= kLargestKept) {
        py::object body = g_deflater->compress(plain.data(), plain.size());
        if (body) return body;
    }
    return compress(payload);
}

}  // namespace dorvane_connect
