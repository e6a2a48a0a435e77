// Conversion jobs (see job.h).
//
// Every job is a directory of its own with a random name, so jobs that run at once on
// different request threads share nothing but DataDir/jobs. The service writes the input,
// the profile and the fonts; the worker writes out.pdf and its reports; the service reads
// what it needs, deletes the input and the profile right after the worker ends, and the
// directory goes with whoever the result handed it to (the view's session), or with the
// next start.
//
// job_prepare fills a result and touches nothing else: the caller (the view flow) copies
// what it needs into its session and picks the page. A worker turned away for memory
// (worker_run's busy result) is not a failure of the document: its job directory is
// removed at once and the result says busy, so the caller can answer the busy page and
// let the user's next try download and convert the document afresh.
#include "common/job.h"

#include <cstring>
#include <initializer_list>

#include "common/cond.h"
#include "common/fonts.h"
#include "common/lo_profile.h"
#include "common/str.h"
#include "common/text.h"
#include "common/sys.h"
#include "common/sys_files.h"
#include "common/sys_proc.h"
#include "common/uitext.h"
#include "common/wjob.h"

namespace {

// Takes one document through a directory of its own: it is put there, converted by a separate
// worker, and the outcome is told in a job_result or a reason text. job_prepare serves a request
// and leaves the directory to its caller; job_convert_test goes the same way with bytes from
// memory and removes the directory itself. For a conversion both call job_create,
// lo_profile_write, fonts_give and worker_run in that order. The worker's reports are files named
// after the profile's path, so they must be read before job_forget_reports or the removal of the
// job directory.
constexpr u32 PDF_MAGIC_LEN = 5;
// A UTF-8 character has at most four bytes, so a cut leaves at most three of them at the end.
constexpr u32 UTF8_DROP_MAX = 3;

// What the worker left is read only when it is a regular file: it handles hostile
// documents, and a FIFO in its place would block the reading thread for good (a link is
// refused by jobfs_read itself).
i64 read_worker_file(const dsc *path, void *out, u64 max) {
    // The size itself is not used: jobfs_size serves as the test for a regular file, and -1 tells
    // the callers that nothing was read.
    u64 size = 0;
    return jobfs_size(path, &size) ? jobfs_read(path, out, max) : -1;
}

bool begins_with_pdf(const dsc *path) {
    char head[PDF_MAGIC_LEN];
    return read_worker_file(path, head, sizeof head) == PDF_MAGIC_LEN && head[0] == '%' &&
           head[1] == 'P' && head[2] == 'D' && head[3] == 'F' && head[4] == '-';
}

bool equal_blind(const dsc *a, const char *b) {
    dsc t;
    dsc_cstr(&t, b);
    return a->length == t.length && str_compare_blind(a, &t) == 0;
}

void remove_tree(const dsc *path) {
    dsc why;
    dsc_init(&why);
    sys_remove_tree(path, &why);
    str_free(&why);
}

u64 since(u64 start) {
    return sys_monotonic_ms() - start;
}

} // namespace

void job_worker_settings(const config *cfg, worker_settings *out) {
    dsc_sub(&out->worker_path, &cfg->worker_path, 0, cfg->worker_path.length);
    dsc_sub(&out->lo_dir, &cfg->libreoffice_program_dir, 0, cfg->libreoffice_program_dir.length);
    out->timeout_sec = cfg->conversion_timeout_sec;
    out->memory_mb = cfg->worker_memory_mb;
    out->sandbox = job_sandbox_mask(cfg);
}

// The settings are independent, and each turns on one mechanism of another name. With only
// sandbox_restricted_sids and sandbox_low_integrity set, the mask is Landlock and namespaces
// without seccomp.
u32 job_sandbox_mask(const config *cfg) {
    return (cfg->sandbox_restricted_sids ? WORKER_SANDBOX_LANDLOCK : 0u) |
           (cfg->sandbox_mitigations ? WORKER_SANDBOX_SECCOMP : 0u) |
           (cfg->sandbox_low_integrity ? WORKER_SANDBOX_NAMESPACES : 0u);
}

// The chain stops at the first failure and its order matters: DataDir/jobs has to be there before
// a directory is made in it, and name has to be filled before it is appended as hexadecimal. bytes
// only points at name, so it can be set up earlier.
bool job_create(const config *cfg, dsc *out) {
    dsc jobs;
    dsc_init(&jobs);
    u8 name[JOB_NAME_BYTES];
    dsc bytes;
    dsc_make(&bytes, name, sizeof name);
    bool ok = cond_ok(str_concat(&jobs, &cfg->data_dir, DSC(WJOB_JOBS), nullptr)) &&
              sys_make_dir(&jobs, 0700, nullptr) && sys_random(name, sizeof name) &&
              cond_ok(str_concat(out, &jobs, DSC("/"), nullptr)) &&
              cond_ok(dsc_append_hex(out, &bytes)) && jobfs_make_new_dir(out, nullptr);
    str_free(&jobs);
    return ok;
}

// Appends lead and the text to detail, or nothing when n is 0. Ten bytes of which the last is a
// lone 0xC3 are shortened to nine. If dropping the end does not help, the full length is taken
// again and every byte from 0x80 up becomes "?" in the caller's buffer, so text must be writable.
void job_report_text(char *text, u64 n, const dsc *lead, dsc *detail) {
    if (n == 0)
        return;
    dsc t;
    dsc_make(&t, text, n);
    // A cut inside a character: drop up to three bytes to reach a valid end.
    for (u32 drop = 1; !text_utf8_valid(&t) && drop <= UTF8_DROP_MAX && drop < n; drop++)
        dsc_make(&t, text, n - drop);
    if (!text_utf8_valid(&t)) {
        dsc_make(&t, text, n);
        for (u64 i = 0; i < n; i++)
            if (u8(text[i]) >= 0x80)
                text[i] = '?';
    }
    str_concat(detail, detail, lead, &t, nullptr);
}

// A missing or empty file adds nothing, not even lead. The read may stop at max inside a
// character, which job_report_text mends.
void job_worker_report(const dsc *prof, const dsc *suffix, const dsc *lead, u32 max, dsc *detail) {
    static constexpr u32 READ_MAX = 65535;
    if (max > READ_MAX)
        max = READ_MAX;
    dsc path;
    dsc_init(&path);
    char *text = new char[max];
    i64 n =
        cond_ok(str_concat(&path, prof, suffix, nullptr)) ? read_worker_file(&path, text, max) : -1;
    if (n > 0)
        job_report_text(text, u64(n), lead, detail);
    delete[] text;
    str_free(&path);
}

// Turns a list into CRLF lines in out and returns their number; empty lines are skipped and not
// counted. A text of "A", an empty line and "BC" gives two lines, 7 bytes in all.
u32 job_list_text(const char *text, u64 n, dsc *out) {
    // The lines are gathered in one block and copied into out once: appending each line
    // to out would copy all the lines before it again, and a list of short lines holds
    // thousands.
    char *all = new char[JOB_LIST_OUT_MAX];
    u32 used = 0;
    dsc line;
    dsc_init(&line);
    u32 count = 0;
    // job_read_list reads one byte more than JOB_LIST_READ_MAX, so a larger n shows that the file
    // goes on.
    bool cut = n > JOB_LIST_READ_MAX;
    u64 len = cut ? JOB_LIST_READ_MAX : n;
    u64 i = 0;
    while (i < len) {
        u64 end = i;
        while (end < len && text[end] != '\n')
            end++;
        // In a cut text, the line that reaches the end may be incomplete, so it is dropped rather
        // than listed as a wrong name.
        bool last_cut = cut && end == len;
        if (end > i && !last_cut) {
            dsc raw;
            dsc_make(&raw, text + i, end - i);
            if (!cond_ok(text_clip(&line, &raw, JOB_LIST_LINE_MAX)))
                break;
            // The 2 is for CR and LF. The list ends at the first line without room, even if a
            // later, shorter one would fit.
            if (u64(used) + line.length + 2 > JOB_LIST_OUT_MAX)
                break;
            std::memcpy(all + used, line.pointer, line.length);
            used += line.length;
            all[used++] = '\r';
            all[used++] = '\n';
            count++;
        }
        i = end + 1;
    }
    // The length goes through u16, so JOB_LIST_OUT_MAX has to stay within 65535. When the copy
    // fails, out and count are reset together so that they agree.
    if (!cond_ok(str_copy_bytes(out, u16(used), all))) {
        str_copy(out, DSC(""));
        count = 0;
    }
    delete[] all;
    str_free(&line);
    return count;
}

u32 job_read_list(const dsc *prof, const dsc *suffix, dsc *out) {
    dsc path;
    dsc_init(&path);
    str_copy(out, DSC(""));
    char *text = new char[JOB_LIST_READ_MAX + 1];
    i64 n = cond_ok(str_concat(&path, prof, suffix, nullptr))
                ? read_worker_file(&path, text, JOB_LIST_READ_MAX + 1)
                : -1;
    u32 count = n > 0 ? job_list_text(text, u64(n), out) : 0;
    delete[] text;
    str_free(&path);
    return count;
}

// The reports lie beside the profile, not in it, so they outlive the removal of its tree and need
// deleting by name. Call this only after they have been read.
void job_forget_reports(const dsc *prof) {
    dsc path;
    dsc_init(&path);
    for (const dsc *suffix : {DSC(WJOB_ERR), DSC(WJOB_FONTS), DSC(WJOB_ALIAS)})
        if (cond_ok(str_concat(&path, prof, suffix, nullptr)))
            jobfs_delete(&path);
    str_free(&path);
}

// Removes the directories of all jobs at once, so no job may be running when it is called.
bool job_reset_all(const config *cfg, dsc *err) {
    dsc jobs;
    dsc_init(&jobs);
    bool ok = cond_ok(str_concat(&jobs, &cfg->data_dir, DSC(WJOB_JOBS), nullptr)) &&
              sys_remove_tree(&jobs, err) && sys_make_dir(&jobs, 0700, err);
    str_free(&jobs);
    return ok;
}

// An extension without a case here has to begin like a zip, so a new format with another beginning
// needs its own or job_prepare turns it away. The bytes compared follow the signature: 5 for rtf,
// 8 for compound_extensions, 4 otherwise; a shorter file does not match.
bool job_content_matches(const dsc *extension, const dsc *path) {
    static const u8 rtf[] = {'{', '\\', 'r', 't', 'f'};
    static const u8 compound[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    static const u8 zip[] = {'P', 'K', 3, 4};
    static const char *const compound_extensions[] = {"doc", "dot", "xls", "ppt", "pot", "pps"};
    const u8 *want = zip;
    u32 n = sizeof zip;
    if (equal_blind(extension, "rtf")) {
        want = rtf;
        n = sizeof rtf;
    }
    for (const char *e : compound_extensions)
        if (equal_blind(extension, e)) {
            want = compound;
            n = sizeof compound;
        }
    u8 head[sizeof compound];
    return jobfs_read(path, head, n) == i64(n) && std::memcmp(head, want, n) == 0;
}

// A fetch function for job_prepare, with the path of a local file as ctx. The file is copied, so
// the job can delete its input without touching the source.
bool job_fetch_local(const dsc *in_path, void *ctx, u32 *text) {
    if (jobfs_copy_new(static_cast<const dsc *>(ctx), in_path))
        return true;
    *text = UI_DOC_PREPARE;
    return false;
}

// Needed once before job_prepare, which copies into detail and dir and so expects initialised
// descriptors.
void job_result_init(job_result *r) {
    r->ok = false;
    r->busy = false;
    r->text = 0;
    dsc_init(&r->detail);
    dsc_init(&r->dir);
}

void job_result_free(job_result *r) {
    str_free(&r->detail);
    str_free(&r->dir);
}

// One chain of steps, each reached only when the one before succeeded: directory, paths, fetch,
// check, profile, conversion. r starts as a failure with UI_DOC_PREPARE, and a step changes text
// only where another message applies, so an early way out is already a complete result.
void job_prepare(const job_request *req, job_result *r) {
    const config *cfg = req->cfg;
    u64 start = sys_monotonic_ms();
    r->ok = false;
    r->busy = false;
    r->text = UI_DOC_PREPARE;
    str_copy(&r->detail, DSC(""));
    str_copy(&r->dir, DSC(""));
    dsc job, in, profile, out, line, reason, tmp;
    for (dsc *d : {&job, &in, &profile, &out, &line, &reason, &tmp})
        dsc_init(d);

    if (!job_create(cfg, &job)) {
        str_concat(&r->detail, DSC("cannot create job directory: "), &cfg->data_dir, nullptr);
        log_write(LOG_LEVEL_ERROR, &r->detail);
    } else {
        // Handed over before later steps can fail, so the caller knows the directory after a
        // failure too.
        str_copy(&r->dir, &job);
        bool paths = cond_ok(str_concat(&in, &job, DSC(WJOB_INPUT), req->extension, nullptr)) &&
                     cond_ok(str_concat(&profile, &job, DSC(WJOB_PROFILE), nullptr)) &&
                     cond_ok(str_concat(&out, &job, DSC(WJOB_PDF), nullptr));
        if (!paths) {
            str_copy(&r->detail, DSC("out of memory for the job's paths"));
        } else if (!req->fetch(&in, req->fetch_ctx, &r->text)) {
            str_copy(&r->detail, DSC("the document was not fetched"));
        } else {
            u64 size = 0;
            jobfs_size(&in, &size);
            str_concat(&line, DSC("document ready: "), req->extension, DSC(", "), nullptr);
            dsc_append_number(&line, size);
            str_append(&line, DSC(" bytes, download "));
            dsc_append_number(&line, since(start));
            str_append(&line, DSC(" ms"));
            u64 convert_start = sys_monotonic_ms();

            if (req->pdf) {
                // A PDF needs no worker: it is moved to where a conversion puts its output, so the
                // caller finds either in one place.
                if (begins_with_pdf(&in) && jobfs_rename(&in, &out)) {
                    log_write(LOG_LEVEL_INFO, &line);
                    r->ok = true;
                } else {
                    r->text = UI_DOC_NOTPDF;
                    str_copy(&r->detail, DSC("the document is no PDF"));
                }
            } else if (!job_content_matches(req->extension, &in)) {
                str_concat(&r->detail, DSC("content does not match the file extension: "),
                           req->file_name, nullptr);
                log_write(LOG_LEVEL_WARN, &r->detail);
                r->text = UI_DOC_MAGIC;
                jobfs_delete(&in);
            } else if (!lo_profile_write(&profile, &cfg->font_aliases)) {
                str_concat(&r->detail, DSC("cannot write LibreOffice profile: "), &profile,
                           nullptr);
                log_write(LOG_LEVEL_ERROR, &r->detail);
                jobfs_delete(&in);
            } else {
                fonts_give(cfg, &profile);
                u64 waited = 0;
                worker_settings ws;
                job_worker_settings(cfg, &ws);
                int result = worker_run(&ws, &profile, &in, &out, &reason, &waited);
                // The conversion's time is the worker's, not its wait for memory.
                convert_start += waited;
                // Added to reason here, so the report stands before the time in the message. The
                // failure branch below leaves this result out, or the report would appear twice.
                if (result == WORKER_RUN_FAILED)
                    job_worker_report(&profile, DSC(WJOB_ERR), DSC("; the worker says: "),
                                      JOB_REPORT_ERR_MAX, &reason);
                jobfs_delete(&in);
                remove_tree(&profile);
                // LibreOffice's temporary files (left whole by a worker that was killed)
                // would otherwise stay as long as the job directory.
                if (cond_ok(str_concat(&tmp, &job, DSC(WJOB_TMP), nullptr)))
                    remove_tree(&tmp);
                // The worker's word is not enough: an OK without a file that begins with "%PDF-"
                // goes to the failure branch.
                if (result == WORKER_RUN_OK && begins_with_pdf(&out)) {
                    str_append(&line, DSC(", conversion "));
                    // The wait was added to the start: begun at 1000, waited 3000, finished at
                    // 9000 gives 5000 ms.
                    dsc_append_number(&line, since(convert_start));
                    str_append(&line, DSC(" ms"));
                    // The profile's tree is gone by now, but this report lies beside it and can
                    // still be read.
                    job_worker_report(&profile, DSC(WJOB_FONTS),
                                      DSC("; fonts LibreOffice did not find: "),
                                      JOB_REPORT_FONTS_MAX, &line);
                    job_forget_reports(&profile);
                    log_write(LOG_LEVEL_INFO, &line);
                    r->ok = true;
                } else if (result == WORKER_RUN_BUSY) {
                    // worker_run has logged it; nothing of this try stays.
                    r->busy = true;
                    // dir is emptied along with the removal, so the caller does not keep the path
                    // of a directory that is gone.
                    remove_tree(&job);
                    str_copy(&r->dir, DSC(""));
                    str_copy(&r->detail, &reason);
                } else {
                    dsc *detail = &r->detail;
                    str_copy(detail, result == WORKER_RUN_TIMEOUT ? req->file_name : &reason);
                    str_append(detail, DSC(" after "));
                    dsc_append_number(detail, since(convert_start));
                    str_append(detail, DSC(" ms"));
                    if (result != WORKER_RUN_FAILED)
                        job_worker_report(&profile, DSC(WJOB_ERR), DSC("; the worker says: "),
                                          JOB_REPORT_ERR_MAX, detail);
                    job_forget_reports(&profile);
                    log_concat(LOG_LEVEL_WARN,
                               result == WORKER_RUN_TIMEOUT ? DSC("conversion timed out: ")
                                                            : DSC("conversion failed: "),
                               detail, nullptr);
                    r->text = result == WORKER_RUN_TIMEOUT ? UI_DOC_TIMEOUT : UI_DOC_FAILED;
                }
            }
        }
    }
    // text was preset to a failure message, so both outcomes have to clear it. A busy result keeps
    // detail, which holds the reason from worker_run.
    if (r->ok || r->busy) {
        r->text = 0;
        if (r->ok)
            str_copy(&r->detail, DSC(""));
    }
    for (dsc *d : {&job, &in, &profile, &out, &line, &reason, &tmp})
        str_free(d);
}

// Does not compare the content with the extension, as job_prepare does. fontlist and familylist
// are touched only with want_lists; either count may be null. reason is meaningful only when the
// result is false.
bool job_convert_test(const config *cfg, const dsc *file_name, const dsc64 *bytes, bool want_lists,
                      dsc *reason, dsc *fontlist, u32 *fontlist_count, dsc *familylist,
                      u32 *familylist_count) {
    dsc job, in, profile, out, path;
    for (dsc *d : {&job, &in, &profile, &out, &path})
        dsc_init(d);
    bool ok = false;
    if (fontlist_count)
        *fontlist_count = 0;
    if (familylist_count)
        *familylist_count = 0;
    if (!job_create(cfg, &job)) {
        str_copy(reason, DSC("cannot create a job directory under DataDir"));
    } else if (!cond_ok(str_concat(&in, &job, DSC("/"), file_name, nullptr)) ||
               !cond_ok(str_concat(&profile, &job, DSC(WJOB_PROFILE), nullptr)) ||
               !cond_ok(str_concat(&out, &job, DSC(WJOB_PDF), nullptr)) ||
               !jobfs_write(&in, bytes->pointer, bytes->length, nullptr) ||
               !lo_profile_write(&profile, &cfg->font_aliases)) {
        str_copy(reason, DSC("cannot write into the job directory"));
    } else {
        fonts_give(cfg, &profile);
        // The request has to lie beside the profile before the worker starts. The - 1 leaves out
        // the closing zero byte.
        if (want_lists && cond_ok(str_concat(&path, &profile, DSC(WJOB_WANT), nullptr)))
            jobfs_write(&path, WJOB_WANT_FONTS, sizeof WJOB_WANT_FONTS - 1, nullptr);
        worker_settings ws;
        job_worker_settings(cfg, &ws);
        int result = worker_run(&ws, &profile, &in, &out, reason);
        ok = result == WORKER_RUN_OK && begins_with_pdf(&out);
        if (result == WORKER_RUN_TIMEOUT)
            str_copy(reason, DSC("LibreOffice did not finish in time"));
        else if (result == WORKER_RUN_OK && !ok)
            str_copy(reason, DSC("the worker reported success, but there is no PDF"));
        // Comes after reason has its final text, since the copies above would overwrite the
        // report.
        if (!ok)
            job_worker_report(&profile, DSC(WJOB_ERR), DSC("; the worker says: "),
                              JOB_REPORT_ERR_MAX, reason);
        // The lists are read even after a failed conversion, and before the directory that holds
        // them is removed below.
        if (want_lists) {
            u32 a = job_read_list(&profile, DSC(WJOB_FONTLIST), fontlist);
            u32 b = job_read_list(&profile, DSC(WJOB_FAMILYLIST), familylist);
            if (fontlist_count)
                *fontlist_count = a;
            if (familylist_count)
                *familylist_count = b;
        }
    }
    if (job.length != 0)
        remove_tree(&job);
    for (dsc *d : {&job, &in, &profile, &out, &path})
        str_free(d);
    return ok;
}
