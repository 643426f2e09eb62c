// The signing library's properties file.
#include "cProperty.hpp"

#include <climits>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "cChars.hpp"
#include "cFile.hpp"
#include "cLog.hpp"

namespace {

// Blanks and ASCII control characters; bytes of 0x80 and above are content.
bool isTrim(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Strips bytes up to 0x20 and 0x7F from both ends, so the CR of a CRLF line goes: " a\r" gives
// "a"; bytes of 0x80 and above stay, so Big5 values keep their bytes.
std::string trim(const char* begin, const char* end) {
    while (begin < end && isTrim(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && isTrim(static_cast<unsigned char>(end[-1]))) --end;
    return std::string(begin, end);
}

}  // namespace

cProperty::~cProperty() = default;

// Once a load has succeeded, later calls return true without reading again, whatever file is
// named; an open failure still goes through readTrusted with -1 so that loaded is reset and the
// closing line written.
bool cProperty::loadFromFile(const char* fileName) {
    if (loaded == 1) return finishLoad();
    if (!startLoad(fileName)) return finishLoad();
    // The library's own file in the working folder: never read through a symbolic link.
    const cSafeFile file = cSafeFile::openRead(fileName, cSafeFile::Links::refuse);
    if (!file) mirvoLog().error().writeValue("Open file", fileName);
    return readTrusted(file ? file.fd() : -1, fileName);
}

bool cProperty::loadFromDescriptor(int fd, const char* fileName) {
    if (loaded == 1) return finishLoad();
    if (!startLoad(fileName)) return finishLoad();
    return readTrusted(fd, fileName);
}

// Rejects a null or empty name before any file access; the working directory is logged only when
// getcwd fails or gives a path not starting with '/', in which case it is logged as empty text.
bool cProperty::startLoad(const char* fileName) {
    cLog& log = mirvoLog();
    log.param().writeValue("propertyFile", fileName ? fileName : "");
    if (fileName == nullptr || *fileName == '\0') {
        log.error().writeValue("propertyFile ERROR!", fileName ? fileName : "");
        return false;
    }
    char cwd[1024] = {0};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    if (cwd[0] != '/') log.debug().writeValue("Current working path", cwd);
    return true;
}

bool cProperty::readTrusted(int fd, const char* fileName) {
    cLog& log = mirvoLog();
    // Reset first, so any refusal or failure below leaves the object not loaded even after an
    // earlier successful load.
    loaded = 0;
    // The file sets where the log goes and how the signatures are made: only a regular file of
    // the process's user, that no one else may write and that has no other name, is read.
    struct stat st;
    // Starts as failed so that a negative descriptor or a failing fstat is refused too; those
    // cases get only the generic loadFromFile() line, without a reason.
    cSafeFile::Refusal distrust = cSafeFile::Refusal::failed;
    if (fd >= 0 && fstat(fd, &st) == 0)
        distrust = S_ISREG(st.st_mode) ? cSafeFile::trusted(st, cSafeFile::Use::file)
                                       : cSafeFile::Refusal::notRegular;
    if (distrust != cSafeFile::Refusal::none) {
        if (fd >= 0 && distrust != cSafeFile::Refusal::failed)
            log.error().writeValue(std::string("Property file not used: ") + cSafeFile::why(distrust, 0),
                                   fileName);
        log.error().writeValue("loadFromFile()", fileName);
        return finishLoad();
    }
    cFile file;
    if (!file.loadFromDescriptor(fd, fileName)) {
        log.error().writeValue("loadFromFile()", fileName);
    } else {
        // An empty file gives null data, which is parsed as "" and so counts as a failed load.
        loaded = parse(file.data() ? reinterpret_cast<const char*>(file.data()) : "") ? 1 : 0;
    }
    return finishLoad();
}

bool cProperty::finishLoad() {
    mirvoLog().debug().writeBool("end cProperty::loadFromFile() return", loaded == 1 ? 1 : 0);
    return loaded == 1;
}

// Replaces all entries. Lines split on '\n' only, and '#' or ';' marks a comment only as the
// line's first byte. Key and value split at the first '=', so "a = b=c\r" gives key "a" and value
// "b=c". Lines without '=' are skipped, an empty key is stored, and a repeated key keeps its last
// value. The result is false when no pair was stored.
bool cProperty::parse(const char* text) {
    cLog& log = mirvoLog();
    properties.clear();
    bool result = false;
    if (text != nullptr && *text != '\0') {
        // Lines of any length are taken whole: a long value (a deep folder path) is never cut or split.
        const char* p = text;
        while (*p != '\0') {
            const char* end = strchr(p, '\n');
            if (end == nullptr) end = p + strlen(p);
            // On a last line without a newline, next points at the terminating zero, which ends
            // the loop.
            const char* next = *end == '\n' ? end + 1 : end;
            if (end > p && *p != '#' && *p != ';') {
                const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
                if (eq != nullptr) {
                    std::string key = trim(p, eq);
                    std::string value = trim(eq + 1, end);
                    auto found = properties.find(key);
                    if (found != properties.end()) {
                        properties.erase(found);
                        log.warn().writeValue("Erase duplicate MAP Name", key);
                    }
                    log.debug().writeValue("Insert MAP Name", key);
                    log.debug().writeValue("Insert MAP Value", value);
                    properties.emplace(std::move(key), std::move(value));
                }
            }
            p = next;
        }
        log.debug().writeInt("properties.size()", static_cast<int32_t>(properties.size()));
        result = !properties.empty();
    }
    log.debug().writeBool("end cProperty::parse() return", result ? 1 : 0);
    return result;
}

// A missing key, a null or empty key and an empty value all give "", so callers cannot tell them
// apart.
std::string cProperty::getProperty(const char* key) const {
    if (key == nullptr || *key == '\0') return std::string();
    auto found = properties.find(key);
    if (found == properties.end()) return std::string();
    cLog& log = mirvoLog();
    if (const cLog::Writer debug = log.debug())
        debug.writeValue(std::string("cProperty::getProperty() : ") + key, found->second);
    return found->second;
}

// Returns -1 for a missing key, a non-number or an out-of-range value, which a literal "-1" also
// gives; characters after the digits are ignored, so "12abc" gives 12.
int32_t cProperty::getPropertyInt(const char* key) const {
    if (key == nullptr) return -1;
    auto found = properties.find(key);
    if (found == properties.end()) return -1;
    cLog& log = mirvoLog();
    const std::string name = std::string("cProperty::getPropertyInt() : ") + key;
    // Leading white space, an optional sign, then decimal digits up to the first other character.
    const char* p = found->second.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') {
        if (const cLog::Writer error = log.error()) error.writeValue(name + " not a number", found->second);
        return -1;
    }
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Stops accumulating once past INT_MAX + 1, so a long digit run cannot overflow the long
        // long.
        if (v > static_cast<long long>(INT_MAX) + 1) break;
    }
    // Only a negative value may reach INT_MAX + 1: "-2147483648" is accepted, "2147483648" is
    // refused.
    if ((!negative && v > INT_MAX) || (negative && v > static_cast<long long>(INT_MAX) + 1)) {
        if (const cLog::Writer error = log.error()) error.writeValue(name + " out of range", found->second);
        return -1;
    }
    int32_t number = static_cast<int32_t>(negative ? -v : v);
    log.debug().writeInt(name, number);
    return number;
}

bool cProperty::getPropertyBool(const char* key) const {
    if (key == nullptr || *key == '\0') return false;
    auto found = properties.find(key);
    if (found == properties.end()) return false;
    // True only for "TRUE" as compared by equalsIgnoreCase; any other value, such as "1" or "yes",
    // or a missing key gives false. The value was trimmed in parse, so surrounding blanks do not
    // matter.
    const bool result = equalsIgnoreCase(found->second.c_str(), "TRUE");
    cLog& log = mirvoLog();
    if (const cLog::Writer debug = log.debug())
        debug.writeBool(std::string("cProperty::getProperty() : ") + key, result ? 1 : 0);
    return result;
}
