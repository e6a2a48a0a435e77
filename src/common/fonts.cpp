// The fonts of a worker (see fonts.h).
//
// A file is taken for its first bytes, not its name: an administrator's "x.ttf" that
// holds text, a link to a font elsewhere, or a file the service may not read are left
// out and counted as "named like a font and not taken", so the self-test can say why.
// Files are copied, never linked, into the job's profile, which the job owns and removes.
#include "common/fonts.h"

#include "common/cond.h"
#include "common/font.h"
#include "common/str.h"
#include "common/sys_files.h"
#include "common/wjob.h"

namespace {

// Decides by content which files of a directory are fonts, copies them into a worker's profile and
// words the self-test's lines about fonts. fonts_scan passes the entries to scan_entry through a
// scan_state; the same walk counts or copies, depending on whether there is a destination.
// fonts_give walks twice, first to count and then to copy, so that no folder is made for nothing.
// fonts_dir_line counts with the same limits as fonts_give, so its report follows the rules a
// worker's fonts follow.
struct scan_state {
    const dsc *from;
    const dsc *to;
    u32 max_files;
    u64 max_bytes;
    fonts_scan_result *r;
};

// Called back by jobfs_list, with ctx the scan_state of fonts_scan. Only regular files can be
// taken; another kind can at most be counted as refused, by its name.
void scan_entry(const dsc *name, int kind, void *ctx) {
    scan_state *s = static_cast<scan_state *>(ctx);
    // Folders go before the name check, so one called x.ttf does not count as refused.
    if (kind == JOBFS_DIR)
        return;
    dsc path;
    dsc_init(&path);
    bool taken = false;
    u64 size = 0;
    if (kind == JOBFS_FILE && cond_ok(str_concat(&path, s->from, DSC("/"), name, nullptr))) {
        u8 head[FONTS_HEAD_BYTES];
        i64 n = jobfs_read(&path, head, sizeof head);
        // All 16 bytes must arrive, though the magic needs only 4: a file of 10 bytes is not
        // taken, whatever it begins with. The size has to be known too, because the limits below
        // use it.
        taken = n == i64(sizeof head) && font_file_magic(head, u32(n)) && jobfs_size(&path, &size);
    }
    if (taken) {
        // The size is compared with what is left, not added to the sum, so a huge size cannot
        // overflow; bytes never passes max_bytes, so the subtraction cannot wrap. With 100 allowed
        // and 70 used, a file of 31 is left out, while a later one of 30 still fits.
        if (s->r->files >= s->max_files || size > s->max_bytes - s->r->bytes) {
            s->r->left_out = true;
        } else if (s->to == nullptr) {
            s->r->files++;
            s->r->bytes += size;
        } else {
            dsc target;
            dsc_init(&target);
            if (cond_ok(str_concat(&target, s->to, DSC("/"), name, nullptr)) &&
                jobfs_copy_new(&path, &target)) {
                s->r->files++;
                s->r->bytes += size;
            }
            str_free(&target);
        }
    } else if (font_named_like(name)) {
        s->r->refused++;
    }
    str_free(&path);
}

} // namespace

// The result is cleared first, so one struct can serve several scans in a row, as in fonts_give.
void fonts_scan(const dsc *from, const dsc *to, u32 max_files, u64 max_bytes,
                fonts_scan_result *result) {
    *result = fonts_scan_result{};
    scan_state s = {from, to, max_files, max_bytes, result};
    jobfs_list(from, scan_entry, &s);
}

u32 fonts_dir(const config *cfg, dsc *out) {
    if (cfg->fonts_dir.length != 0)
        return str_copy(out, &cfg->fonts_dir);
    return str_concat(out, &cfg->data_dir, DSC("/fonts"), nullptr);
}

void fonts_give(const config *cfg, const dsc *prof) {
    dsc path, dir;
    dsc_init(&path);
    dsc_init(&dir);
    if (cfg->font_aliases.length != 0 && cond_ok(str_concat(&path, prof, DSC(WJOB_ALIAS), nullptr)))
        jobfs_write(&path, cfg->font_aliases.pointer, cfg->font_aliases.length, nullptr);
    fonts_scan_result r;
    if (cond_ok(fonts_dir(cfg, &dir))) {
        fonts_scan(&dir, nullptr, FONTS_FILES_MAX, FONTS_BYTES_MAX, &r);
        if (r.files > 0 && cond_ok(str_concat(&path, prof, DSC(WJOB_PROFILE_USER), nullptr))) {
            // The folders are made from the outside in, since each needs its parent. Only the last
            // result is checked: without that folder there is nowhere to copy to.
            sys_make_dir(prof, 0700, nullptr);
            sys_make_dir(&path, 0700, nullptr);
            if (cond_ok(str_append(&path, DSC(WJOB_USER_FONTS))) &&
                sys_make_dir(&path, 0700, nullptr))
                fonts_scan(&dir, &path, FONTS_FILES_MAX, FONTS_BYTES_MAX, &r);
        }
    }
    str_free(&path);
    str_free(&dir);
}

void fonts_dir_line(const config *cfg, dsc *out) {
    dsc dir;
    dsc_init(&dir);
    fonts_dir(cfg, &dir);
    // The default folder is made, so an administrator finds where fonts go; the
    // configuration's reading may have filled FontsDir with it already.
    dsc fallback;
    dsc_init(&fallback);
    // Only a directory equal to the default one is made; a FontsDir set elsewhere is not created
    // here.
    if (cond_ok(str_concat(&fallback, &cfg->data_dir, DSC("/fonts"), nullptr)) &&
        str_differs(&fallback, &dir) == 0)
        sys_make_dir(&dir, 0700, nullptr);
    str_free(&fallback);
    fonts_scan_result r;
    fonts_scan(&dir, nullptr, FONTS_FILES_MAX, FONTS_BYTES_MAX, &r);
    if (r.files > 0 || r.left_out) {
        str_copy(out, DSC("fonts: "));
        dsc_append_number(out, r.files);
        str_concat(
            out, out, r.files == 1 ? DSC(" font file from ") : DSC(" font files from "), &dir,
            r.files == 1 ? DSC(" goes to every worker (") : DSC(" go to every worker ("), nullptr);
        // Rounded up, so a small font does not show as 0 KB: 1 byte gives 1, 2049 bytes give 3.
        dsc_append_number(out, (r.bytes + 1023) / 1024);
        str_append(out, DSC(" KB)"));
        if (r.left_out) {
            str_append(out,
                       DSC("; there are more, and they are left out: a worker is given at most "));
            dsc_append_number(out, FONTS_FILES_MAX);
            str_append(out, DSC(" files and "));
            dsc_append_number(out, FONTS_BYTES_MAX / 1048576);
            str_append(out, DSC(" MB"));
        }
    } else {
        str_concat(out, DSC("fonts: no font files in "), &dir, nullptr);
        if (r.refused == 0)
            str_append(out, DSC("; a font file put there goes to every worker from the next "
                                "document on"));
    }
    if (r.refused > 0) {
        str_append(out, DSC("; "));
        dsc_append_number(out, r.refused);
        str_append(out, r.refused == 1 ? DSC(" file there is named like a font and not taken")
                                       : DSC(" files there are named like fonts and not taken"));
        str_append(out, DSC(": not to be read by the service, a link, or no font file. Copy font "
                            "files into the directory; do not move or link them"));
    }
    str_free(&dir);
}

namespace {

constexpr u32 SYSTEM_FAILED_NAMED = 5; // unreadable files the line names

struct system_count {
    u32 readable;
    u32 failed;
    dsc named; // the first SYSTEM_FAILED_NAMED failed ones, joined by ", "
};

void count_system_file(const dsc *path, bool readable, void *ctx) {
    system_count *s = static_cast<system_count *>(ctx);
    if (readable) {
        s->readable++;
        return;
    }
    // failed is still the number before this file, so the first path gets no comma, and from the
    // sixth on files are only counted.
    if (s->failed < SYSTEM_FAILED_NAMED)
        str_concat(&s->named, &s->named, s->failed > 0 ? DSC(", ") : DSC(""), path, nullptr);
    s->failed++;
}

} // namespace

void fonts_system_line(dsc *out) {
    system_count s = {0, 0, {}};
    dsc_init(&s.named);
    if (!sys_font_files(count_system_file, &s)) {
        str_copy(out, DSC("fonts: the list of the fonts installed on this server cannot be read "
                          "(fontconfig could not load its configuration); the workers have the "
                          "fonts fontconfig finds for them"));
    } else {
        str_copy(out, DSC("fonts: "));
        dsc_append_number(out, s.readable);
        str_append(out, DSC(" font files are installed for all users of this server; the workers "
                            "can use them"));
        if (s.failed > 0) {
            str_append(out, DSC("; "));
            dsc_append_number(out, s.failed);
            // With 7 failed files five paths are named and "and others" follows; with exactly 5
            // nothing follows.
            str_concat(out, out, DSC(" more are listed and could not be loaded: "), &s.named,
                       s.failed > SYSTEM_FAILED_NAMED ? DSC(" and others") : DSC(""), nullptr);
        }
    }
    str_free(&s.named);
}

bool fonts_alias_line(const config *cfg, dsc *out) {
    const dsc *list = &cfg->font_aliases;
    if (list->length == 0)
        return false;
    // Entries that are not blank, to tell how many were left out.
    u32 entries = 0;
    bool content = false;
    // Runs one step past the end with a made-up ";" so that the last entry is closed too. "A=B;
    // ;C" counts as 2 entries, since the blank one has no content.
    for (u32 i = 0; i <= list->length; i++) {
        char c = i < list->length ? list->pointer[i] : ';';
        if (c == ';') {
            entries += content ? 1 : 0;
            content = false;
        } else if (c != ' ' && c != '\t') {
            content = true;
        }
    }
    dsc line, from, to;
    dsc_init(&line);
    u32 position = 0, n = 0;
    while (font_alias_next(list, &position, &n, &from, &to)) {
        // n already includes the entry just returned, so the comma starts with the second.
        if (n > 1)
            str_append(&line, DSC(", "));
        str_concat(&line, &line, DSC("\""), &from, DSC("\" with \""), &to, DSC("\""), nullptr);
    }
    if (n == 0) {
        str_copy(out, DSC("fonts: FontAliases names no font to draw with another"));
    } else {
        str_copy(out, DSC("fonts: "));
        dsc_append_number(out, n);
        str_concat(out, out,
                   n == 1 ? DSC(" font name is drawn with another font (FontAliases): ")
                          : DSC(" font names are drawn with other fonts (FontAliases): "),
                   &line, nullptr);
    }
    // entries also holds malformed ones and those past the limit. For "A=B;C" it is 2 and n is 1,
    // so 1 is reported; 33 good entries give n = 32 and again 1.
    if (entries > n) {
        str_append(out, DSC("; "));
        dsc_append_number(out, entries - n);
        str_append(out, DSC(" of its entries left out: an entry is From=To, both names text of at "
                            "most "));
        dsc_append_number(out, FONT_ALIAS_NAME_MAX);
        str_append(out, DSC(" bytes, and the first "));
        dsc_append_number(out, FONT_ALIASES_MAX);
        str_append(out, DSC(" count"));
    }
    str_free(&line);
    return true;
}
