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
#include "linux/jobfs.h"
#include "linux/sysplat.h"

namespace {

struct scan_state {
    const dsc *from;
    const dsc *to;
    u32 max_files;
    u64 max_bytes;
    fonts_scan_result *r;
};

void scan_entry(const dsc *name, int kind, void *ctx) {
    scan_state *s = static_cast<scan_state *>(ctx);
    if (kind == JOBFS_DIR)
        return;
    dsc path;
    dsc_init(&path);
    bool taken = false;
    u64 size = 0;
    if (kind == JOBFS_FILE && cond_ok(str_concat(&path, s->from, DSC("/"), name, nullptr))) {
        u8 head[FONTS_HEAD_BYTES];
        i64 n = jobfs_read(&path, head, sizeof head);
        taken = n == i64(sizeof head) && font_file_magic(head, u32(n)) && jobfs_size(&path, &size);
    }
    if (taken) {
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
    if (cfg->font_aliases.length != 0 && cond_ok(str_concat(&path, prof, DSC(".alias"), nullptr)))
        jobfs_write(&path, cfg->font_aliases.pointer, cfg->font_aliases.length, nullptr);
    fonts_scan_result r;
    if (cond_ok(fonts_dir(cfg, &dir))) {
        fonts_scan(&dir, nullptr, FONTS_FILES_MAX, FONTS_BYTES_MAX, &r);
        if (r.files > 0 && cond_ok(str_concat(&path, prof, DSC("/user"), nullptr))) {
            sys_make_dir(prof, 0700, nullptr);
            sys_make_dir(&path, 0700, nullptr);
            if (cond_ok(str_append(&path, DSC("/fonts"))) && sys_make_dir(&path, 0700, nullptr))
                fonts_scan(&dir, &path, FONTS_FILES_MAX, FONTS_BYTES_MAX, &r);
        }
    }
    str_free(&path);
    str_free(&dir);
}
