// The configuration file's reader and writer (see syscfg.h). The parser is strict on
// purpose: a line it does not understand stops the start with that line's number, since
// a setting silently lost (a typo, a stray quote) is worse than a service that says why
// it will not start. The writer keeps every line it does not change, byte for byte.
#include "linux/syscfg.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/buf.h"
#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"
#include "common/vm.h"
#include "linux/sysplat.h"

namespace {

// Turns the bytes of a configuration file into an array of lines, and that array back into a file.
// Each line keeps its raw text beside its parsed name and value; saving writes only the raw text,
// so a setter has to rebuild it after changing a value. A caller initialises the document, loads
// or parses into it, finds, sets or removes values, saves if needed, and frees it at the end. The
// array may move when a line is added, so a line pointer lasts only until the next change to the
// document. Two further functions locate the file and the office libraries.
constexpr u32 k_first_capacity = 32;
constexpr u32 k_max_hex_digits = 8;
constexpr u64 k_dword_max = 4294967295ull;
constexpr u32 k_read_chunk = 65536;
constexpr u32 k_path_max = 4096;

bool blank(char c) {
    return c == ' ' || c == '\t';
}
bool name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}

void line_init(syscfg_line *l) {
    l->lineno = 0;
    dsc_init(&l->raw);
    dsc_init(&l->name);
    l->is_text = false;
    dsc_init(&l->text);
    l->number = 0;
}

// Ends with line_init, so a freed line is a valid empty one and holds no pointer to released text.
void line_free(syscfg_line *l) {
    str_free(&l->raw);
    str_free(&l->name);
    str_free(&l->text);
    line_init(l);
}

// A new empty line at the end of d, or null when there is no memory.
syscfg_line *line_add(syscfg_doc *d) {
    if (d->count == d->capacity) {
        u32 cap = d->capacity ? d->capacity * 2 : k_first_capacity;
        auto *grown = static_cast<syscfg_line *>(vm_get_z(0, sizeof(syscfg_line) * cap));
        if (!grown)
            return nullptr;
        // Plain struct copies hand each line's strings to the new array. The old block is
        // therefore released without line_free, which would free text the new array now points to.
        for (u32 i = 0; i < d->count; i++)
            grown[i] = d->line[i];
        vm_free_z(0, d->line, sizeof(syscfg_line) * d->capacity);
        d->line = grown;
        d->capacity = cap;
    }
    syscfg_line *l = &d->line[d->count++];
    // The slot may still hold the bits syscfg_remove left when it shifted lines down. Those
    // strings belong to the neighbouring line, so the slot is initialised and must not be freed.
    line_init(l);
    return l;
}

bool set_err(dsc *err, u32 lineno, const dsc *why) {
    if (err) {
        str_copy(err, DSC("line "));
        dsc_append_number(err, lineno);
        str_concat(err, err, DSC(": "), why, nullptr);
    }
    return false;
}

// Parses the value part of a line (at p, n bytes after the "=" and its blanks).
// Null on success, else the reason.
const dsc *parse_value(const char *p, u32 n, syscfg_line *l) {
    u32 i = 0;
    if (n > 0 && p[0] == '"') {
        // The text is never longer than the line, so a line-sized block takes it.
        char tmp[DSC_MAX_LENGTH];
        u32 out = 0;
        i = 1;
        bool closed = false;
        while (i < n) {
            char c = p[i];
            if (c == '"') {
                closed = true;
                i++;
                break;
            }
            if (c == '\\') {
                // Checked before the copy, so a backslash as the last byte is refused without
                // reading past n.
                if (i + 1 >= n || (p[i + 1] != '"' && p[i + 1] != '\\'))
                    return DSC("a backslash inside quotes must be followed by \" or \\");
                // Taking both bytes at once keeps an escaped quote from closing the text: "a\"b"
                // yields the three bytes a"b.
                tmp[out++] = p[i + 1];
                i += 2;
                continue;
            }
            tmp[out++] = c;
            i++;
        }
        if (!closed)
            return DSC("the text has no closing double quote");
        l->is_text = true;
        if (!cond_ok(str_copy_bytes(&l->text, static_cast<u16>(out), tmp)))
            return DSC("out of memory");
    } else if (n >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        u64 v = 0;
        i = 2;
        while (i < n && text_hex_value(static_cast<u8>(p[i])) >= 0) {
            // Stops before a ninth digit, so v stays within 32 bits. Leading zeros count as
            // digits: 0x000000001 is refused. For 0x1bb, v goes 1, 27, 443.
            if (i - 2 >= k_max_hex_digits)
                return DSC("number out of range (0..4294967295)");
            v = v * 16 + static_cast<u64>(text_hex_value(static_cast<u8>(p[i])));
            i++;
        }
        if (i == 2)
            return DSC("expected hexadecimal digits after 0x");
        l->number = static_cast<u32>(v);
    } else if (n > 0 && p[0] >= '0' && p[0] <= '9') {
        u64 v = 0;
        while (i < n && p[i] >= '0' && p[i] <= '9') {
            v = v * 10 + static_cast<u64>(p[i] - '0');
            // Tested after each digit: v is at most 4294967295 before the multiplication, so the
            // u64 cannot overflow however many digits follow. Leading zeros are harmless here, and
            // 010 reads as ten, not as octal.
            if (v > k_dword_max)
                return DSC("number out of range (0..4294967295)");
            i++;
        }
        l->number = static_cast<u32>(v);
    } else {
        return DSC("expected Name = \"text\" or Name = number");
    }
    // Only blanks may follow a value. A "#" after it is refused like other text, so a comment
    // needs a line of its own.
    while (i < n && blank(p[i]))
        i++;
    if (i < n)
        return DSC("unexpected text after the value");
    return nullptr;
}

// Parses one line (without its line end) into l. Null on success, else the reason.
const dsc *parse_line(const char *p, u32 n, syscfg_line *l) {
    for (u32 k = 0; k < n; k++) {
        u8 c = static_cast<u8>(p[k]);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return DSC("control character in the line");
    }
    dsc whole;
    dsc_make(&whole, p, n);
    if (!text_utf8_valid(&whole))
        return DSC("the line is not valid UTF-8");
    // Stored before the blank and comment test below, because those lines also have to be written
    // back by syscfg_save.
    if (!cond_ok(str_copy(&l->raw, &whole)))
        return DSC("out of memory");
    u32 i = 0;
    while (i < n && blank(p[i]))
        i++;
    if (i == n || p[i] == '#')
        return nullptr; // blank or comment
    if (!name_start(p[i]))
        return DSC("expected Name = \"text\" or Name = number");
    u32 name_at = i;
    while (i < n && name_char(p[i]))
        i++;
    u32 name_n = i - name_at;
    while (i < n && blank(p[i]))
        i++;
    if (i == n || p[i] != '=')
        return DSC("expected Name = \"text\" or Name = number");
    i++;
    while (i < n && blank(p[i]))
        i++;
    // The cast loses nothing: syscfg_parse refuses lines above DSC_MAX_LENGTH, and a name is part
    // of its line.
    if (!cond_ok(str_copy_bytes(&l->name, static_cast<u16>(name_n), p + name_at)))
        return DSC("out of memory");
    return parse_value(p + i, n - i, l);
}

// The line written for a value: Name = "text" with its escapes, or Name = number.
u32 format_line(syscfg_line *l) {
    // Uses the name as stored in the line, so setting "port" on an existing "Port" keeps the
    // file's spelling. Numbers come out in decimal, even where the file had hexadecimal.
    u32 st = str_concat(&l->raw, &l->name, DSC(" = "), nullptr);
    if (!cond_ok(st))
        return st;
    if (!l->is_text)
        return dsc_append_number(&l->raw, l->number);
    st = str_append(&l->raw, DSC("\""));
    u32 from = 0;
    // Runs one step past the last byte so that the final piece is flushed too. For a"b, i = 1
    // appends a and then \", from becomes 2, and i = 3 is the end and appends b.
    for (u32 i = 0; cond_ok(st) && i <= l->text.length; i++) {
        bool end = i == l->text.length;
        char c = end ? 0 : l->text.pointer[i];
        if (end || c == '"' || c == '\\') {
            dsc piece;
            dsc_make(&piece, l->text.pointer + from, i - from);
            st = str_append(&l->raw, &piece);
            if (cond_ok(st) && !end)
                st = str_append(&l->raw, c == '"' ? DSC("\\\"") : DSC("\\\\"));
            from = i + 1;
        }
    }
    if (cond_ok(st))
        st = str_append(&l->raw, DSC("\""));
    return st;
}

// Blank and comment lines have an empty name and are passed over, so an empty name finds nothing.
syscfg_line *find_mut(syscfg_doc *d, const dsc *name) {
    for (u32 i = 0; i < d->count; i++) {
        syscfg_line *l = &d->line[i];
        if (l->name.length == name->length && l->name.length > 0 &&
            str_compare_blind(&l->name, name) == 0)
            return l;
    }
    return nullptr;
}

// The line to change for name: its own, or a new one at the end.
syscfg_line *line_for(syscfg_doc *d, const dsc *name) {
    syscfg_line *l = find_mut(d, name);
    if (l)
        return l;
    l = line_add(d);
    if (!l)
        return nullptr;
    // line_add has already counted the new line, so this is its 1-based position.
    l->lineno = d->count;
    if (!cond_ok(str_copy(&l->name, name))) {
        // Gives the slot back, so a line without a name or raw text is not left to be saved as a
        // blank one.
        d->count--;
        return nullptr;
    }
    return l;
}

// The error number comes in as an argument because building the message could overwrite errno.
bool sys_fail(dsc *err, const char *what, const dsc *path, int e) {
    if (err) {
        dsc w;
        dsc_cstr(&w, what);
        str_concat(err, &w, path, nullptr);
        sys_error_text(err, err, e);
    }
    return false;
}

// Orders "/opt/libreofficeX.Y.Z" names by their version numbers, newest first.
int version_compare(const char *a, const char *b) {
    while (*a || *b) {
        // Digit runs compare as whole numbers, and strtoull moves both pointers past them: 7.10
        // ranks above 7.9, though "1" sorts before "9" as a byte. A positive result means a is the
        // newer.
        if ((*a >= '0' && *a <= '9') && (*b >= '0' && *b <= '9')) {
            u64 va = strtoull(a, const_cast<char **>(&a), 10);
            u64 vb = strtoull(b, const_cast<char **>(&b), 10);
            if (va != vb)
                return va < vb ? -1 : 1;
            continue;
        }
        // At the end of the shorter string its zero byte differs from the other's character, so
        // the function returns here before either pointer can step past its end.
        if (*a != *b)
            return static_cast<u8>(*a) < static_cast<u8>(*b) ? -1 : 1;
        a++;
        b++;
    }
    return 0;
}

bool holds_libreoffice(const char *dir) {
    static const char *const k_libraries[] = {"libmergedlo.so", "libsofficeapp.so"};
    for (const char *lib : k_libraries) {
        char path[k_path_max];
        int n = snprintf(path, sizeof path, "%s/%s", dir, lib);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path)
            continue; // a directory name this long holds no library we could open
        struct stat st;
        // stat follows symbolic links, so a link to a regular library file counts as well.
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
            return true;
    }
    return false;
}

} // namespace

void syscfg_init(syscfg_doc *d) {
    d->line = nullptr;
    d->count = 0;
    d->capacity = 0;
}

void syscfg_free(syscfg_doc *d) {
    for (u32 i = 0; i < d->count; i++)
        line_free(&d->line[i]);
    vm_free_z(0, d->line, sizeof(syscfg_line) * d->capacity);
    syscfg_init(d);
}

// Replaces whatever d held, so d must have been initialised. When a line is refused, d keeps the
// lines up to and including that one and still has to be freed. Empty input is accepted and gives
// no lines.
bool syscfg_parse(syscfg_doc *d, const dsc64 *bytes, dsc *err) {
    DSC64_CHECK(bytes);
    syscfg_free(d);
    const char *p = bytes->pointer;
    const u64 n = bytes->length;
    u64 at = 0;
    u32 lineno = 0;
    while (at < n) {
        lineno++;
        u64 end = at;
        while (end < n && p[end] != '\n')
            end++;
        u64 len = end - at;
        // A carriage return before the newline belongs to the line end. Left in, it would be
        // refused by parse_line as a control character.
        if (len > 0 && p[at + len - 1] == '\r')
            len--;
        if (len > DSC_MAX_LENGTH)
            return set_err(err, lineno, DSC("the line is longer than 65535 bytes"));
        syscfg_line *l = line_add(d);
        if (!l)
            return set_err(err, lineno, DSC("out of memory"));
        l->lineno = lineno;
        const dsc *why = parse_line(p + at, static_cast<u32>(len), l);
        if (why)
            return set_err(err, lineno, why);
        if (l->name.length > 0) {
            // Compares with the earlier lines only; the new line is already the last in the array
            // and would match itself.
            for (u32 i = 0; i + 1 < d->count; i++) {
                const syscfg_line *o = &d->line[i];
                if (o->name.length == l->name.length &&
                    str_compare_blind(&o->name, &l->name) == 0) {
                    dsc why_twice;
                    dsc_init(&why_twice);
                    str_concat(&why_twice, &l->name, DSC(" is given twice (first on line "),
                               nullptr);
                    dsc_append_number(&why_twice, o->lineno);
                    str_append(&why_twice, DSC(")"));
                    // Must come before the str_free below, since it copies the text of why_twice
                    // into err.
                    set_err(err, lineno, &why_twice);
                    str_free(&why_twice);
                    return false;
                }
            }
        }
        // Steps over the newline. A file that ends with one gets no extra empty line, and a last
        // line without one is still parsed.
        at = end + 1;
    }
    return true;
}

// missing, when given, is set to true only for ENOENT, so a caller can tell an absent file from
// one that is there but cannot be opened or read. d is not touched until the whole file has been
// read.
bool syscfg_load(syscfg_doc *d, const dsc *path, dsc *err, bool *missing) {
    DSC_CHECK(path);
    if (missing)
        *missing = false;
    char z[k_path_max];
    // A path that does not fit is refused: cut short it would name another file.
    bool fits = path->length < sizeof z;
    u64 zn = fits ? dsc_copy_out(z, sizeof z - 1, path) : 0;
    z[zn] = 0;
    int fd = fits ? open(z, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        int e = fits ? errno : ENAMETOOLONG;
        if (missing)
            *missing = e == ENOENT;
        if (err) {
            str_copy(err, e == ENOENT ? DSC("missing") : DSC("cannot be opened"));
            sys_error_text(err, err, e);
        }
        return false;
    }
    buf b;
    buf_init(&b, 0, SYSCFG_FILE_MAX);
    char chunk[k_read_chunk];
    bool ok = true;
    int read_errno = 0;
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            // Saved at once, as close() below may change errno. If it stays 0 after a failure, the
            // buffer refused the bytes.
            read_errno = errno;
            ok = false;
            break;
        }
        if (r == 0)
            break;
        if (!buf_add_bytes(&b, chunk, static_cast<u64>(r))) {
            ok = false;
            break;
        }
    }
    close(fd);
    if (!ok) {
        if (err) {
            if (read_errno) {
                str_copy(err, DSC("cannot be read"));
                sys_error_text(err, err, read_errno);
            } else {
                str_copy(err, DSC("is larger than 1 MiB"));
            }
        }
        buf_free(&b);
        return false;
    }
    ok = syscfg_parse(d, &b.content, err);
    buf_free(&b);
    return ok;
}

// The cast is only to share find_mut, which changes nothing. Returns null when the name is absent.
const syscfg_line *syscfg_find(const syscfg_doc *d, const dsc *name) {
    DSC_CHECK(name);
    return find_mut(const_cast<syscfg_doc *>(d), name);
}

// Changes the existing line in place or adds one at the end. The value is stored before
// format_line, which builds the raw text from it. After a false result the line may be changed in
// part, so the document should not be saved.
bool syscfg_set_text(syscfg_doc *d, const dsc *name, const dsc *value) {
    DSC_CHECK(name);
    DSC_CHECK(value);
    syscfg_line *l = line_for(d, name);
    if (!l)
        return false;
    l->is_text = true;
    l->number = 0;
    return cond_ok(str_copy(&l->text, value)) && cond_ok(format_line(l));
}

bool syscfg_set_number(syscfg_doc *d, const dsc *name, u32 value) {
    DSC_CHECK(name);
    syscfg_line *l = line_for(d, name);
    if (!l)
        return false;
    l->is_text = false;
    l->number = value;
    // Drops a text the line held before, so that no old value stays beside the number.
    str_free(&l->text);
    return cond_ok(format_line(l));
}

// A name that is not there counts as success. The remaining lines keep the line numbers they had.
bool syscfg_remove(syscfg_doc *d, const dsc *name) {
    DSC_CHECK(name);
    syscfg_line *l = find_mut(d, name);
    if (!l)
        return true;
    u32 at = static_cast<u32>(l - d->line);
    line_free(l);
    // Struct copies move the strings down by one, so only the removed line is freed. The slot past
    // the new end keeps a stale copy that must not be freed.
    for (u32 i = at; i + 1 < d->count; i++)
        d->line[i] = d->line[i + 1];
    d->count--;
    return true;
}

// The target name is switched only by the rename, so a reader opens either the old file or the
// complete new one, and a failure before it leaves the old file as it was.
bool syscfg_save(const syscfg_doc *d, const dsc *path, dsc *err) {
    DSC_CHECK(path);
    char z[k_path_max];
    // Room for the temporary name's suffix; a longer path is refused, never cut.
    if (path->length >= sizeof z - 32)
        return sys_fail(err, "cannot write ", path, ENAMETOOLONG);
    u64 zn = dsc_copy_out(z, sizeof z - 32, path);
    z[zn] = 0;
    char tmp[k_path_max + 16];
    snprintf(tmp, sizeof tmp, "%s.tmp-XXXXXX", z);
    int fd = mkstemp(tmp);
    if (fd < 0)
        return sys_fail(err, "cannot create a temporary file beside ", path, errno);
    bool ok = true;
    int e = 0;
    for (u32 i = 0; ok && i < d->count; i++) {
        ok = sys_write_all(fd, d->line[i].raw.pointer, d->line[i].raw.length) &&
             sys_write_all(fd, "\n", 1);
        if (!ok)
            e = errno;
    }
    // mkstemp creates the file readable by its owner alone. Mode and group are set before the
    // rename, so the file never appears under its real name with the wrong rights.
    if (ok && fchmod(fd, SYSCFG_FILE_MODE) != 0) {
        ok = false;
        e = errno;
    }
    if (ok && geteuid() == 0) {
        // Readable by the service's group, writable by root alone.
        struct group *g = getgrnam("dovrel");
        if (g && fchown(fd, 0, g->gr_gid) != 0) {
            ok = false;
            e = errno;
        }
    }
    // Has to precede the rename; otherwise a crash could leave the new name pointing at content
    // that never reached the disk.
    if (ok && fsync(fd) != 0) {
        ok = false;
        e = errno;
    }
    close(fd);
    if (ok && rename(tmp, z) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(tmp);
        return sys_fail(err, "cannot write ", path, e);
    }
    // Make the rename itself durable.
    char dir[k_path_max];
    snprintf(dir, sizeof dir, "%s", z);
    char *slash = strrchr(dir, '/');
    // A file directly under the root keeps the slash as its folder. Otherwise the path is cut at
    // the last slash, and a bare file name means the current folder.
    if (slash == dir)
        slash[1] = 0;
    else if (slash)
        *slash = 0;
    else
        snprintf(dir, sizeof dir, ".");
    // The new file is already in place here, so a folder that cannot be opened or synced does not
    // turn the save into a failure.
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool syscfg_path(dsc *file, dsc *dir) {
    DSC_CHECK(file);
    DSC_CHECK(dir);
    const char *env = getenv(SYSCFG_ENV);
    dsc f;
    // A variable that is set but empty counts as unset.
    dsc_cstr(&f, (env && *env) ? env : SYSCFG_DEFAULT_FILE);
    if (!cond_ok(str_copy(file, &f)))
        return false;
    // The index is 1-based, with 0 for no slash. In /etc/dovrel/dovrel.conf the last slash is at
    // 12, so the left 11 characters, /etc/dovrel, are the folder.
    u32 slash = dsc_last_index(file, '/');
    if (slash == 0)
        return cond_ok(str_copy(dir, DSC(".")));
    if (slash == 1)
        return cond_ok(str_copy(dir, DSC("/")));
    return cond_ok(str_left(dir, file, static_cast<i32>(slash - 1)));
}

bool syscfg_libreoffice_dir(dsc *out) {
    DSC_CHECK(out);
    // Cleared first, so out is empty when nothing is found.
    str_free(out);
    static const char k_system[] = "/usr/lib/libreoffice/program";
    // This place wins outright: if it holds a library, /opt is not searched, whatever versions are
    // there.
    if (holds_libreoffice(k_system)) {
        dsc s;
        dsc_cstr(&s, k_system);
        return cond_ok(str_copy(out, &s));
    }
    DIR *opt = opendir("/opt");
    if (!opt)
        return false;
    char best[k_path_max] = "";
    while (struct dirent *e = readdir(opt)) {
        if (strncmp(e->d_name, "libreoffice", 11) != 0)
            continue;
        char dir[k_path_max];
        snprintf(dir, sizeof dir, "/opt/%s/program", e->d_name);
        if (!holds_libreoffice(dir))
            continue;
        // Directory entries come in no fixed order, so the highest version so far is kept. Only
        // folders that hold a library get this far, so a newer but empty installation cannot hide
        // a working older one.
        if (!best[0] || version_compare(dir, best) > 0)
            snprintf(best, sizeof best, "%s", dir);
    }
    closedir(opt);
    if (!best[0])
        return false;
    dsc s;
    dsc_cstr(&s, best);
    return cond_ok(str_copy(out, &s));
}

const char *syscfg_default_data_dir() {
    return SYSCFG_DATA_DIR;
}
