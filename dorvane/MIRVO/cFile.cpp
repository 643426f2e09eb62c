// Whole-file reads into a byte buffer.
#include "cFile.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "cLog.hpp"

FILE* cFile::openRegular(const char* path, cSafeFile::Links links) {
    return cSafeFile::openRead(path, links).intoStream("rb");
}

// Releases the old content first, so a null or empty path, an open failure or a read failure all
// leave the buffer empty; a null or empty path returns false without an error line, only the
// closing debug line.
bool cFile::loadFromFile(const char* path, cSafeFile::Links links) {
    cLog& log = mirvoLog();
    release();
    bool ok = false;
    if (path != nullptr && *path != '\0') {
        const cSafeFile file = cSafeFile::openRead(path, links);
        if (!file) {
            log.error().writeValue("Open file", path);
        } else {
            ok = readAll(file.fd(), path);
        }
    }
    log.debug().writeBool("end cFile::loadFromFile() return", ok ? 1 : 0);
    return ok;
}

// A null name becomes "" for the log lines; the descriptor is neither closed nor moved, since
// readAll reads with pread at explicit offsets.
bool cFile::loadFromDescriptor(int fd, const char* name) {
    release();
    const bool ok = readAll(fd, name ? name : "");
    mirvoLog().debug().writeBool("end cFile::loadFromFile() return", ok ? 1 : 0);
    return ok;
}

bool cFile::readAll(int fd, const char* name) {
    cLog& log = mirvoLog();
    // The size must be known and fit a signed 32-bit count with the two zero bytes behind it.
    struct stat st;
    // A non-regular descriptor is refused because its size says nothing about its content; the
    // upper limit keeps the allocated count plus two trailing zero bytes within a signed 32-bit
    // count.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        st.st_size > static_cast<off_t>(std::numeric_limits<int32_t>::max() - 2)) {
        log.error().writeValue("File size refused", name);
        return false;
    }
    const off_t size = st.st_size;
    // An empty file succeeds without allocating, so data() may then be null; callers such as
    // cProperty::readTrusted must allow for that.
    if (size == 0) return true;
    unsigned char* room = allocate(static_cast<int32_t>(size));
    if (room == nullptr) {
        log.error().writeInt("Read file size", 0);
        return false;
    }
    // Read from the start whatever the descriptor's offset (a file just written through it).
    off_t got = 0;
    // Partial reads continue at the next offset: for a 10-byte file, if the first pread returns 6,
    // the second asks for 4 bytes at offset 6; EINTR retries, while 0 (the file shrank) or an
    // error stops the loop.
    while (got < size) {
        const ssize_t n = pread(fd, room + got, static_cast<size_t>(size - got), got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    // A short read releases the buffer so the caller never sees partial content.
    if (got < size) {
        log.error().writeInt("Read file size", static_cast<int32_t>(got));
        release();
        return false;
    }
    return true;
}

bool cFile::createFolder(const char* path, const char* fileName) {
    return mirvoLog().createFolder(path, fileName);
}

bool cFile::createFolder(cLog& log, const char* path, const char* fileName) {
    return log.createFolder(path, fileName);
}
