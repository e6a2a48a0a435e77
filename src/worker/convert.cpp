// The conversion: load LibreOffice, load the document, note the fonts it lacks, save it
// as PDF. Each step is narrated into profile.err before it starts, so a worker that the
// service ends from outside leaves the step it hung in; each failure adds its entry and
// ends the conversion with its exit code.
//
// The missing-fonts notice (callback type 57) arrives on LibreOffice's thread while the
// document's callback is being registered. Only the first notice counts; an atomic state
// (0 none, 1 being stored, 2 stored) hands its payload to the worker's thread, which
// reads it once the registration has returned. The PDF is written by the document's
// saveAs with the format "pdf" alone, whatever the kind of document: LibreOffice picks
// the export filter itself.
#include "worker/convert.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/wjob.h"
#include "worker/fontlist.h"
#include "worker/lo.h"
#include "worker/loop_call.h"
#include "worker/report.h"
#include "worker/wsys.h"

namespace {

constexpr int LOK_CALLBACK_MISSING_FONTS = 57;
constexpr const char *FONT_COMMAND = ".uno:CharFontName";
constexpr size_t ALIAS_READ_MAX = 8192;
constexpr size_t FAMILY_NAME_MAX = 256;

std::atomic<int> g_notice_state{0};
char g_notice[FONTLIST_PAYLOAD_MAX + 8];
size_t g_notice_len;

void conversion_callback(int type, const char *payload, void *) {
    if (type != LOK_CALLBACK_MISSING_FONTS || payload == nullptr)
        return;
    int expected = 0;
    if (!g_notice_state.compare_exchange_strong(expected, 1))
        return;
    g_notice_len = fontlist_payload(payload, std::strlen(payload), g_notice, sizeof g_notice);
    g_notice_state.store(2, std::memory_order_release);
}

// Reads up to cap bytes of a file; the count, 0 when it is missing.
size_t read_small(const char *path, char *out, size_t cap) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return 0;
    size_t n = std::fread(out, 1, cap, f);
    std::fclose(f);
    return n;
}

// LibreOffice's font names, one per line; null when the document does not offer them.
char *lo_font_names(LibreOfficeKit *office, LibreOfficeKitDocument *doc, size_t *len) {
    *len = 0;
    if (!LO_OFFERS(doc->pClass, LibreOfficeKitDocumentClass, getCommandValues))
        return nullptr;
    loop_record r = {};
    r.op = LOOP_COMMAND_VALUES;
    r.office = office;
    r.document = doc;
    r.text1 = FONT_COMMAND;
    if (!loop_call(r))
        return nullptr;
    char *names = static_cast<char *>(std::malloc(FONTLIST_TEXT_MAX));
    if (names != nullptr)
        *len = fontlist_names(r.result1, names, FONTLIST_TEXT_MAX);
    loop_record f = {};
    f.op = LOOP_FREE;
    f.office = office;
    f.text1 = r.result1;
    loop_call(f);
    return names;
}

int compare_names(const void *a, const void *b) {
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// The font families the platform offers this worker (the job's own fonts included), one per
// line, sorted, without names that begin with "@" and without repeats.
void write_family_list(const char *path) {
    static char text[FONTLIST_TEXT_MAX];
    size_t len = 0;
    wsys_families list;
    if (wsys_font_families(&list)) {
        char **names = list.names;
        int count = list.count;
        std::qsort(names, size_t(count), sizeof(char *), compare_names);
        const char *before = "";
        for (int i = 0; i < count; i++) {
            const char *name = names[i];
            if (name[0] == '@' || name[0] == 0 || std::strcmp(name, before) == 0)
                continue;
            before = name;
            size_t n = report_utf8_cut(name, std::strlen(name), FAMILY_NAME_MAX);
            if (len + n + 1 > sizeof text)
                break;
            std::memcpy(text + len, name, n);
            text[len + n] = '\n';
            len += n + 1;
        }
        wsys_font_families_free(&list);
    }
    report_write_file(path, text, len);
}

void write_missing_fonts(const char *lo_names, size_t lo_len) {
    static char path[REPORT_PATH_MAX];
    static char aliases[ALIAS_READ_MAX];
    static char text[FONTLIST_PAYLOAD_MAX * 2];
    size_t alias_len =
        read_small(report_file(path, sizeof path, WJOB_ALIAS), aliases, sizeof aliases);
    size_t n = fontlist_missing(g_notice, g_notice_len, lo_names, lo_len, aliases, alias_len, text,
                                sizeof text);
    report_write_file(report_file(path, sizeof path, WJOB_FONTS), text, n);
}

struct urls {
    char profile[3 * REPORT_PATH_MAX + 16];
    char in[3 * REPORT_PATH_MAX + 16];
    char out[3 * REPORT_PATH_MAX + 16];
};

} // namespace

int convert_run(const char *lodir, const char *profile, const char *in, const char *out) {
    static urls u;
    if (!lo_file_url(u.profile, sizeof u.profile, profile) || !lo_file_url(u.in, sizeof u.in, in) ||
        !lo_file_url(u.out, sizeof u.out, out))
        return WORKER_EXIT_ARGS;

    LibreOfficeKit *office = nullptr;
    LibreOfficeKitDocument *doc = nullptr;
    if (int code = lo_open(lodir, profile, u.profile, u.in, &office, &doc))
        return code;
    if (!LO_OFFERS(doc->pClass, LibreOfficeKitDocumentClass, saveAs)) {
        lo_add_error(office, "LibreOfficeKit is older than the worker needs");
        return WORKER_EXIT_OLD;
    }

    size_t lo_len = 0;
    char *lo_names = nullptr;
    bool names_asked = false;
    if (LO_OFFERS(doc->pClass, LibreOfficeKitDocumentClass, registerCallback)) {
        loop_record cb = {};
        cb.op = LOOP_CALLBACK;
        cb.office = office;
        cb.document = doc;
        cb.callback = conversion_callback;
        loop_call(cb);
        if (g_notice_state.load(std::memory_order_acquire) == 2 && g_notice_len > 0) {
            lo_names = lo_font_names(office, doc, &lo_len);
            names_asked = true;
            write_missing_fonts(lo_names, lo_len);
        }
    }

    static char path[REPORT_PATH_MAX];
    if (wsys_exists(report_file(path, sizeof path, WJOB_WANT))) {
        if (!names_asked)
            lo_names = lo_font_names(office, doc, &lo_len);
        report_write_file(report_file(path, sizeof path, WJOB_FONTLIST), lo_names ? lo_names : "",
                          lo_len);
        write_family_list(report_file(path, sizeof path, WJOB_FAMILYLIST));
    }
    std::free(lo_names);

    report_step("writing the PDF", "PDF written", true);
    loop_record save = {};
    save.op = LOOP_SAVE_AS;
    save.office = office;
    save.document = doc;
    save.text1 = u.out;
    save.text2 = "pdf";
    if (!loop_call(save)) {
        lo_add_error(office, "export failed");
        return WORKER_EXIT_EXPORT;
    }
    return WORKER_EXIT_OK;
}
