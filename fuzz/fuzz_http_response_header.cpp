// Fuzz target of the outbound client's head-line reader: http_header_line reads the lines
// a WOPI host (or any address the client is sent to) puts in an answer's head, one line
// at a time as libcurl hands them over. It must never read outside the line and must
// agree with a reference that takes the line apart with std::string. Input: one line.
#include "common/dsc.h"
#include "linux/httpclient.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const k_blanks = " \t\r\n";

struct expected {
    HttpLineKind kind = HTTP_LINE_OTHER;
    unsigned status = 0;
    std::string name, value;
};

expected reference(const std::string &line) {
    expected e;
    if (line.compare(0, 5, "HTTP/") == 0 && line.size() >= 5) {
        e.kind = HTTP_LINE_STATUS;
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            return e;
        std::string rest = line.substr(sp + 1);
        bool three = rest.size() >= 3 && rest.find_first_not_of("0123456789") >= 3;
        bool ends =
            rest.size() == 3 || (rest.size() > 3 && strchr(k_blanks, rest[3]) && rest[3] != '\0');
        if (three && ends)
            e.status = static_cast<unsigned>(std::stoi(rest.substr(0, 3)));
        return e;
    }
    if (line.empty() || (line.size() <= 2 && (line[0] == '\r' || line[0] == '\n'))) {
        e.kind = HTTP_LINE_END;
        return e;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon > DSC_MAX_LENGTH)
        return e;
    e.kind = HTTP_LINE_FIELD;
    e.name = line.substr(0, colon);
    std::string v = line.substr(colon + 1);
    size_t first = v.find_first_not_of(k_blanks);
    if (first == std::string::npos) {
        v.clear();
    } else {
        size_t last = v.find_last_not_of(k_blanks);
        v = v.substr(first, last - first + 1);
    }
    if (v.size() > HTTP_HEADER_VALUE_MAX)
        v.resize(HTTP_HEADER_VALUE_MAX);
    e.value = v;
    return e;
}

// A view the reader returns lies inside the line (or is empty).
bool inside(const dsc *d, const char *p, size_t n) {
    if (d->length == 0)
        return true;
    return d->pointer >= p && d->pointer + d->length <= p + n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    if (size > 200000)
        return 0;
    // The line alone in a block of its own size: a read past it is AddressSanitizer's.
    char *line = static_cast<char *>(malloc(size ? size : 1));
    if (size)
        memcpy(line, data, size);
    HttpHeaderLine got;
    http_header_line(line, size, &got);
    const expected want = reference(std::string(line, size));
    if (got.kind != want.kind || got.status != want.status)
        abort();
    if (!inside(&got.name, line, size) || !inside(&got.value, line, size))
        abort();
    const std::string name(got.name.pointer ? got.name.pointer : "", got.name.length);
    const std::string value(got.value.pointer ? got.value.pointer : "", got.value.length);
    if (name != want.name || value != want.value)
        abort();
    if (got.status > 999 || (got.status && got.kind != HTTP_LINE_STATUS))
        abort();
    free(line);
    return 0;
}
