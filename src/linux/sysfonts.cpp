// The system's font files (sys_font_files in common/sys_files.h), for the self-test's
// line about the fonts every user of the server has.
//
// fontconfig is set up afresh at every call (FcInitLoadConfigAndFonts), not through its
// process-wide default: a font installed since the last self-test is then counted, as the
// workers, each with a fontconfig of its own, will see it. The list names a collection
// once per face, so the files are sorted and each is reported once. Readable means the
// service can open the file and read its first byte: a file fontconfig still lists from
// its cache after it went, or one whose rights keep the service out, is not.
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/sys_files.h"

namespace {

int compare_paths(const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

bool readable(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char c;
    bool ok = read(fd, &c, 1) == 1;
    close(fd);
    return ok;
}

} // namespace

bool sys_font_files(void (*fn)(const dsc *path, bool readable, void *ctx), void *ctx) {
    FcConfig *config = FcInitLoadConfigAndFonts();
    if (config == nullptr)
        return false;
    FcPattern *pattern = FcPatternCreate();
    FcObjectSet *objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet *set = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
    bool ok = set != nullptr;
    const char **paths =
        ok ? static_cast<const char **>(std::calloc(size_t(set->nfont) + 1, sizeof(const char *)))
           : nullptr;
    if (ok && paths == nullptr)
        ok = false;
    if (ok) {
        int n = 0;
        for (int i = 0; i < set->nfont; i++) {
            FcChar8 *file = nullptr;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file)
                paths[n++] = reinterpret_cast<const char *>(file);
        }
        std::qsort(paths, size_t(n), sizeof(const char *), compare_paths);
        for (int i = 0; i < n; i++) {
            if (i > 0 && std::strcmp(paths[i], paths[i - 1]) == 0)
                continue;
            dsc d;
            dsc_cstr(&d, paths[i]);
            fn(&d, readable(paths[i]), ctx);
        }
    }
    std::free(paths);
    if (set)
        FcFontSetDestroy(set);
    if (objects)
        FcObjectSetDestroy(objects);
    if (pattern)
        FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return ok;
}
