// LibreOffice's library, file URLs, private fonts and start for the worker.
//
// The library is loaded by its full path from the configured program directory, so no
// search path decides which LibreOffice runs; the platform's loader resolves every
// symbol at once (wsys_library_open), so a missing one fails here, with the loader's
// words, instead of later in the middle of a conversion. Debian's LibreOffice has only
// libmergedlo.so; libsofficeapp.so is the name of builds without the merged library.
//
// Fonts: the job's fonts folder is handed to the platform's font machinery before
// LibreOffice starts (wsys_fonts_add_private), so a font the administrator provided is
// seen by this worker only; what that machinery keeps goes into the worker's temp
// directory.
#include "worker/lo.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/wjob.h"
#include "worker/loop_call.h"
#include "worker/report.h"
#include "worker/wsys.h"

namespace {

// How every document is loaded: in batch mode, where LibreOffice asks nothing.
constexpr const char *LOAD_OPTIONS = "Batch=true";

constexpr size_t LOADER_TEXT_MAX = 600;
constexpr const char *MERGED_LIB = "libmergedlo.so";
constexpr const char *APP_LIB = "libsofficeapp.so";

char g_merged_error[LOADER_TEXT_MAX];
char g_app_error[LOADER_TEXT_MAX];

void keep_loader_text(char *dst, const char *e) {
    size_t n = report_utf8_cut(e, std::strlen(e), LOADER_TEXT_MAX - 1);
    std::memcpy(dst, e, n);
    dst[n] = 0;
}

void *load_one(const char *lodir, const char *name, char *error) {
    size_t a = std::strlen(lodir), b = std::strlen(name);
    char *path = static_cast<char *>(std::malloc(a + b + 2));
    if (path == nullptr) {
        std::strcpy(error, "out of memory");
        return nullptr;
    }
    std::memcpy(path, lodir, a);
    path[a] = '/';
    std::memcpy(path + a + 1, name, b + 1);
    const char *why = nullptr;
    void *lib = wsys_library_open(path, &why);
    if (lib == nullptr)
        keep_loader_text(error, why);
    std::free(path);
    return lib;
}

bool put_raw(char *out, size_t cap, size_t &len, const char *s) {
    size_t n = std::strlen(s);
    if (len + n >= cap)
        return false;
    std::memcpy(out + len, s, n);
    len += n;
    return true;
}

// The worker's temp directory: TMPDIR, which the service sets to the job's tmp folder;
// without it the folder "tmp" beside the profile.
bool temp_dir(char *out, size_t cap, const char *profile) {
    const char *t = std::getenv("TMPDIR");
    if (t != nullptr && t[0] != 0) {
        if (std::strlen(t) + 1 > cap)
            return false;
        std::strcpy(out, t);
        return true;
    }
    const char *slash = std::strrchr(profile, '/');
    if (slash == nullptr)
        return false;
    size_t n = size_t(slash - profile);
    if (n + 5 > cap)
        return false;
    std::memcpy(out, profile, n);
    std::memcpy(out + n, "/tmp", 5);
    return true;
}

} // namespace

void *lo_load(const char *lodir) {
    g_merged_error[0] = g_app_error[0] = 0;
    void *lib = load_one(lodir, MERGED_LIB, g_merged_error);
    if (lib == nullptr)
        lib = load_one(lodir, APP_LIB, g_app_error);
    return lib;
}

void lo_explain() {
    char detail[2 * LOADER_TEXT_MAX + 64];
    size_t len = 0;
    put_raw(detail, sizeof detail, len, MERGED_LIB);
    put_raw(detail, sizeof detail, len, " (");
    put_raw(detail, sizeof detail, len, g_merged_error);
    put_raw(detail, sizeof detail, len, ")");
    if (g_app_error[0] != 0) {
        put_raw(detail, sizeof detail, len, ", ");
        put_raw(detail, sizeof detail, len, APP_LIB);
        put_raw(detail, sizeof detail, len, " (");
        put_raw(detail, sizeof detail, len, g_app_error);
        put_raw(detail, sizeof detail, len, ")");
    }
    report_add("LibreOffice library not loaded", detail, len);
}

bool lo_file_url(char *out, size_t cap, const char *path) {
    static const char hex[] = "0123456789ABCDEF";
    size_t len = 0;
    auto put = [&](char c) {
        if (len + 1 >= cap)
            return false;
        out[len++] = c;
        return true;
    };
    for (const char *s = "file://"; *s != 0; s++)
        if (!put(*s))
            return false;
    if (path[0] != '/' && path[0] != '\\' && !put('/'))
        return false;
    for (const char *s = path; *s != 0; s++) {
        u8 c = u8(*s);
        if (c == '\\')
            c = '/';
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
        if (plain) {
            if (!put(char(c)))
                return false;
        } else if (!put('%') || !put(hex[c >> 4]) || !put(hex[c & 15])) {
            return false;
        }
    }
    out[len] = 0;
    return true;
}

void lo_add_fonts(const char *profile) {
    static char fonts[REPORT_PATH_MAX];
    if (std::strlen(profile) + 16 > sizeof fonts)
        return;
    std::strcpy(fonts, profile);
    std::strcat(fonts, WJOB_PROFILE_USER);
    std::strcat(fonts, WJOB_USER_FONTS);
    if (!wsys_dir_has_files(fonts))
        return;

    static char tmp[REPORT_PATH_MAX];
    if (!temp_dir(tmp, sizeof tmp - 32, profile))
        return;
    wsys_fonts_add_private(fonts, tmp);
}

lo_hook_fn *lo_hook(void *library) {
    return reinterpret_cast<lo_hook_fn *>(wsys_library_symbol(library, "libreofficekit_hook_2"));
}

void lo_add_error(LibreOfficeKit *office, const char *text) {
    loop_record r = {};
    r.op = LOOP_ERROR;
    r.office = office;
    loop_call(r);
    report_add(text, r.result1, r.result1 ? std::strlen(r.result1) : 0);
    if (r.result2 != nullptr && r.result2[0] != 0)
        report_add("LibreOffice", r.result2, std::strlen(r.result2));
    for (char *t : {r.result1, r.result2}) {
        if (t == nullptr)
            continue;
        loop_record f = {};
        f.op = LOOP_FREE;
        f.office = office;
        f.text1 = t;
        loop_call(f);
    }
}

int lo_open(const char *lodir, const char *profile, const char *profile_url, const char *in_url,
            LibreOfficeKit **office_out, LibreOfficeKitDocument **doc_out) {
    report_step("loading LibreOffice's library", "library loaded", true);
    void *lib = lo_load(lodir);
    if (lib == nullptr) {
        lo_explain();
        return WORKER_EXIT_LOAD;
    }
    lo_hook_fn *hook = lo_hook(lib);
    if (hook == nullptr) {
        report_add("no libreofficekit_hook_2 in the library", nullptr, 0);
        return WORKER_EXIT_HOOK;
    }
    lo_add_fonts(profile);

    report_step("starting LibreOffice", "LibreOffice started", true);
    LibreOfficeKit *office = hook(lodir, profile_url);
    if (office == nullptr) {
        report_add("libreofficekit_hook_2 returned no office", nullptr, 0);
        return WORKER_EXIT_START;
    }
    loop_setup();
    if (!LO_OFFERS(office->pClass, LibreOfficeKitClass, documentLoadWithOptions)) {
        lo_add_error(office, "LibreOfficeKit is older than the worker needs");
        return WORKER_EXIT_OLD;
    }

    report_step("loading the document", "document loaded", true);
    loop_record load = {};
    load.op = LOOP_LOAD;
    load.office = office;
    load.text1 = in_url;
    load.text2 = LOAD_OPTIONS;
    if (!loop_call(load)) {
        lo_add_error(office, "document not loaded");
        return WORKER_EXIT_DOCUMENT;
    }
    *office_out = office;
    *doc_out = load.document;
    return 0;
}
