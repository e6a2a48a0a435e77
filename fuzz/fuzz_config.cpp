// Fuzz target of the configuration file: the bytes of a dovrel.conf go through the line
// parser (syscfg_parse), which must agree with a reference parser written here from the
// file's rules (accept or refuse, the refused line's number, every name and value); an
// accepted file written back through the writer (syscfg_set_text / syscfg_set_number
// rewrite every value line) must parse again to the same values. Then the same bytes as
// a file go through the service's own reading and checks (config_read_file,
// config_validate), which must refuse what the parser refused, with its line, and give a
// record within its ranges when they accept.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/config.h"
#include "common/str.h"
#include "linux/syscfg.h"
#include "utf8_reference.h"

namespace {

struct ref_line {
    std::string name; // empty for a comment or a blank line
    bool is_text = false;
    std::string text;
    unsigned long long number = 0;
};

bool blank(char c) {
    return c == ' ' || c == '\t';
}

bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string lower(const std::string &s) {
    std::string o = s;
    for (char &c : o)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return o;
}

// One line without its end; false when it is refused.
bool ref_parse_line(const std::string &l, ref_line *out) {
    for (char ch : l) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    if (!utf8_reference_valid(l.data(), l.size()))
        return false;
    size_t i = l.find_first_not_of(" \t");
    if (i == std::string::npos || l[i] == '#')
        return true;
    if (!letter(l[i]))
        return false;
    size_t start = i;
    while (i < l.size() && (letter(l[i]) || (l[i] >= '0' && l[i] <= '9')))
        i++;
    out->name = l.substr(start, i - start);
    while (i < l.size() && blank(l[i]))
        i++;
    if (i == l.size() || l[i] != '=')
        return false;
    i++;
    while (i < l.size() && blank(l[i]))
        i++;
    if (i < l.size() && l[i] == '"') {
        out->is_text = true;
        bool closed = false;
        for (i++; i < l.size(); i++) {
            if (l[i] == '"') {
                closed = true;
                i++;
                break;
            }
            if (l[i] == '\\') {
                if (i + 1 == l.size() || (l[i + 1] != '"' && l[i + 1] != '\\'))
                    return false;
                i++;
            }
            out->text += l[i];
        }
        if (!closed)
            return false;
    } else if (l.compare(i, 2, "0x") == 0 || l.compare(i, 2, "0X") == 0) {
        size_t d = i + 2;
        while (d < l.size() && hex(l[d]) >= 0)
            out->number = out->number * 16 + static_cast<unsigned>(hex(l[d++]));
        if (d == i + 2 || d - (i + 2) > 8)
            return false;
        i = d;
    } else if (i < l.size() && l[i] >= '0' && l[i] <= '9') {
        std::string digits;
        while (i < l.size() && l[i] >= '0' && l[i] <= '9')
            digits += l[i++];
        size_t nz = digits.find_first_not_of('0');
        std::string sig = nz == std::string::npos ? "0" : digits.substr(nz);
        if (sig.size() > 10 || (sig.size() == 10 && sig > "4294967295"))
            return false;
        out->number = std::stoull(sig);
    } else {
        return false;
    }
    while (i < l.size() && blank(l[i]))
        i++;
    return i == l.size();
}

// The whole file: the lines, or the number of the refused one in *bad.
bool ref_parse(const std::string &in, std::vector<ref_line> *lines, unsigned *bad) {
    size_t at = 0;
    unsigned no = 0;
    while (at < in.size()) {
        no++;
        size_t end = in.find('\n', at);
        if (end == std::string::npos)
            end = in.size();
        std::string l = in.substr(at, end - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        ref_line r;
        if (l.size() > 65535 || !ref_parse_line(l, &r)) {
            *bad = no;
            return false;
        }
        if (!r.name.empty())
            for (const ref_line &o : *lines)
                if (lower(o.name) == lower(r.name)) {
                    *bad = no;
                    return false;
                }
        lines->push_back(r);
        at = end + 1;
    }
    return true;
}

std::string text_of(const dsc &d) {
    return std::string(d.pointer ? d.pointer : "", d.length);
}

void same_as_reference(const syscfg_doc &d, const std::vector<ref_line> &want) {
    if (d.count != want.size())
        abort();
    for (u32 i = 0; i < d.count; i++) {
        const syscfg_line &l = d.line[i];
        const ref_line &r = want[i];
        if (l.lineno != i + 1 || text_of(l.name) != r.name)
            abort();
        if (r.name.empty())
            continue;
        if (l.is_text != r.is_text ||
            (r.is_text ? text_of(l.text) != r.text : l.number != r.number))
            abort();
    }
}

std::string expected_prefix(unsigned line) {
    return "line " + std::to_string(line) + ": ";
}

// A file of the process's own for config_read_file, rewritten for every input; in memory
// where there is /dev/shm.
const char *conf_path() {
    static char path[64];
    if (!path[0]) {
        const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        snprintf(path, sizeof path, "%s/dovrel-fuzz-conf-%d", dir, static_cast<int>(getpid()));
        atexit([] { unlink(path); });
    }
    return path;
}

bool write_file(const char *path, const uint8_t *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

void read_and_validate(const uint8_t *data, size_t size, bool parsed, unsigned bad) {
    const char *path = conf_path();
    if (!write_file(path, data, size))
        abort();
    dsc p, err;
    dsc_cstr(&p, path);
    dsc_init(&err);
    config c;
    config_defaults(&c);
    bool read = config_read_file(&c, &p, &err);
    std::string e = text_of(err);
    if (!parsed) {
        std::string want = "configuration file " + std::string(path) + ", " + expected_prefix(bad);
        if (read || e.compare(0, want.size(), want) != 0)
            abort();
    } else if (!read) {
        // Only a number written as text (or the reverse) is refused after the parser.
        if (e.find(" must be a") == std::string::npos)
            abort();
    } else {
        str_free(&err);
        if (config_validate(&c, &err)) {
            if (c.port < 1 || c.port > 65535 || c.threads < 1 || c.threads > 256 ||
                c.max_file_size_mb < 1 || c.max_file_size_mb > 1024 || c.allowed.count == 0 ||
                c.allowed.count > CONFIG_HOSTS_MAX || c.viewer.count > CONFIG_HOSTS_MAX ||
                c.logging_level < 1 || c.logging_level > 5 || c.edit_timeout_sec < 1 ||
                c.edit_timeout_sec > 3600)
                abort();
            for (u32 i = 0; i < c.allowed.count; i++)
                if (c.allowed.host[i].length == 0 ||
                    !config_hosts_match(&c.allowed, &c.allowed.host[i], c.allowed.kind[i]))
                    abort();
            const dsc *ancestors[] = {&c.wopi_frame_ancestors, &c.viewer_frame_ancestors};
            for (const dsc *a : ancestors)
                if (!utf8_reference_valid(a->pointer, a->length) ||
                    memchr(a->pointer, '"', a->length))
                    abort();
        } else if (err.length == 0) {
            abort();
        }
    }
    str_free(&err);
    config_free(&c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > SYSCFG_FILE_MAX)
        return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<ref_line> want;
    unsigned bad = 0;
    bool ref_ok = ref_parse(in, &want, &bad);

    syscfg_doc d;
    syscfg_init(&d);
    dsc64 bytes;
    dsc64_make(&bytes, size ? data : nullptr, size);
    dsc err;
    dsc_init(&err);
    bool ok = syscfg_parse(&d, &bytes, &err);
    if (ok != ref_ok)
        abort();
    if (!ok) {
        std::string e = text_of(err);
        if (e.compare(0, expected_prefix(bad).size(), expected_prefix(bad)) != 0)
            abort();
    } else {
        same_as_reference(d, want);
        for (u32 i = 0; i < d.count; i++)
            if (!utf8_reference_valid(d.line[i].raw.pointer, d.line[i].raw.length))
                abort();
        // Every value rewritten by the writer, the lines joined again: the same values.
        std::string again;
        for (u32 i = 0; i < d.count; i++) {
            syscfg_line *l = &d.line[i];
            if (l->name.length > 0) {
                dsc name, value;
                dsc_init(&name);
                dsc_init(&value);
                str_copy(&name, &l->name);
                str_copy(&value, &l->text);
                bool set = l->is_text ? syscfg_set_text(&d, &name, &value)
                                      : syscfg_set_number(&d, &name, l->number);
                str_free(&name);
                str_free(&value);
                if (!set)
                    abort();
            }
            again += text_of(l->raw);
            again += '\n';
        }
        syscfg_doc d2;
        syscfg_init(&d2);
        dsc64 b2;
        dsc64_make(&b2, again.data(), again.size());
        str_free(&err);
        if (!syscfg_parse(&d2, &b2, &err))
            abort();
        same_as_reference(d2, want);
        syscfg_free(&d2);
    }
    str_free(&err);
    syscfg_free(&d);
    read_and_validate(data, size, ok, bad);
    return 0;
}
