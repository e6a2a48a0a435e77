// The worker's platform layer on Linux (see wsys.h): the monotonic clock, _exit, plain
// POSIX files, dlopen and fontconfig.
//
// Libraries are opened with RTLD_NOW | RTLD_LOCAL: a missing symbol fails at the load,
// with the loader's words, and the library's symbols stay out of the worker's namespace.
//
// Private fonts: fontconfig reads FONTCONFIG_FILE once, when LibreOffice initialises it.
// The worker writes its own configuration into its temp directory that includes the
// system's and adds the fonts folder, so a font given to one job is seen by this worker
// only. Its cache directory comes first, so the cache of those fonts is written into the
// temp directory and never into the machine's cache.
#include "worker/wsys.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *SYSTEM_FONTS_CONF = "/etc/fonts/fonts.conf";
constexpr const char *FONTS_CONF_NAME = "/fonts.conf";

// A growing text of a known capacity; put_* return false when it would not fit.
struct conf_text {
    char *p;
    size_t cap;
    size_t len;
};

const char *xml_escape(char c) {
    if (c == '&')
        return "&amp;";
    if (c == '<')
        return "&lt;";
    if (c == '>')
        return "&gt;";
    return nullptr;
}

size_t xml_length(const char *s) {
    size_t n = 0;
    for (; *s != 0; s++) {
        const char *rep = xml_escape(*s);
        n += rep ? std::strlen(rep) : 1;
    }
    return n;
}

bool put_raw(conf_text &t, const char *s) {
    size_t n = std::strlen(s);
    if (t.len + n >= t.cap)
        return false;
    std::memcpy(t.p + t.len, s, n);
    t.len += n;
    return true;
}

// Escapes the text for XML (a folder may hold &, < or >).
bool put_xml(conf_text &t, const char *s) {
    for (; *s != 0; s++) {
        const char *rep = xml_escape(*s);
        size_t n = rep ? std::strlen(rep) : 1;
        if (t.len + n >= t.cap)
            return false;
        if (rep)
            std::memcpy(t.p + t.len, rep, n);
        else
            t.p[t.len] = *s;
        t.len += n;
    }
    return true;
}

} // namespace

u64 wsys_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
}

void wsys_sleep_ns(u64 ns) {
    // A relative sleep on the monotonic clock, resumed after a signal for the time left.
    timespec ts;
    ts.tv_sec = time_t(ns / 1000000000u);
    ts.tv_nsec = long(ns % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
    }
}

void wsys_exit(int code) {
    _exit(code);
}

bool wsys_exists(const char *path) {
    return access(path, F_OK) == 0;
}

bool wsys_dir_has_files(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

bool wsys_write_file(const char *path, const char *bytes, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes += n;
        len -= size_t(n);
    }
    if (close(fd) != 0)
        ok = false;
    return ok;
}

void *wsys_library_open(const char *path, const char **error) {
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *e = dlerror();
        *error = e != nullptr ? e : "unknown reason";
    }
    return lib;
}

void *wsys_library_symbol(void *library, const char *name) {
    return dlsym(library, name);
}

bool wsys_fonts_add_private(const char *fonts_dir, const char *temp_dir) {
    size_t t = std::strlen(temp_dir);
    char *conf_path = static_cast<char *>(std::malloc(t + std::strlen(FONTS_CONF_NAME) + 1));
    if (conf_path == nullptr)
        return false;
    std::memcpy(conf_path, temp_dir, t);
    std::strcpy(conf_path + t, FONTS_CONF_NAME);

    static const char head[] =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        "<fontconfig>\n<cachedir>";
    static const char cache_tail[] = "/fontconfig</cachedir>\n<include ignore_missing=\"yes\">";
    static const char include_tail[] = "</include>\n<dir>";
    static const char tail[] = "</dir>\n</fontconfig>\n";
    conf_text c = {nullptr, 0, 0};
    c.cap = sizeof head + xml_length(temp_dir) + sizeof cache_tail +
            std::strlen(SYSTEM_FONTS_CONF) + sizeof include_tail + xml_length(fonts_dir) +
            sizeof tail;
    c.p = static_cast<char *>(std::malloc(c.cap));
    bool ok = c.p != nullptr && put_raw(c, head) && put_xml(c, temp_dir) &&
              put_raw(c, cache_tail) && put_raw(c, SYSTEM_FONTS_CONF) && put_raw(c, include_tail) &&
              put_xml(c, fonts_dir) && put_raw(c, tail) && wsys_write_file(conf_path, c.p, c.len) &&
              setenv("FONTCONFIG_FILE", conf_path, 1) == 0;
    std::free(c.p);
    std::free(conf_path);
    return ok;
}

bool wsys_font_families(wsys_families *out) {
    *out = {nullptr, 0, nullptr};
    FcPattern *pattern = FcPatternCreate();
    FcObjectSet *objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet *set = (pattern && objects) ? FcFontList(nullptr, pattern, objects) : nullptr;
    if (objects)
        FcObjectSetDestroy(objects);
    if (pattern)
        FcPatternDestroy(pattern);
    if (set == nullptr)
        return false;
    char **names = static_cast<char **>(std::calloc(size_t(set->nfont) + 1, sizeof(char *)));
    if (names == nullptr) {
        FcFontSetDestroy(set);
        return false;
    }
    int count = 0;
    for (int i = 0; i < set->nfont; i++) {
        FcChar8 *family = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
            names[count++] = reinterpret_cast<char *>(family);
    }
    *out = {names, count, set};
    return true;
}

void wsys_font_families_free(wsys_families *list) {
    std::free(list->names);
    if (list->owner != nullptr)
        FcFontSetDestroy(static_cast<FcFontSet *>(list->owner));
    *list = {nullptr, 0, nullptr};
}
