// Conversion jobs: the service's side of the worker's contract (wjob.h names the files
// and the exit codes). A job directory below DataDir/jobs receives the document, the
// LibreOffice profile and the fonts; dovrelworker turns it into out.pdf and leaves its
// reports beside the profile. This file makes the directories, reads the reports, checks
// the downloaded bytes against their extension, prepares a document for viewing and
// converts the self-test's documents.
//
// job_prepare is a function of a request that gives back a result: it knows nothing of
// sessions or pages. The view flow (view.cpp) asks it under the session's preparation
// lock and decides what the result means for the session and the page; the self-test
// calls job_convert_test, the service's start and stop job_reset_all.
#pragma once

#include "common/config.h"
#include "common/dsc.h"
#include "common/sys_proc.h"
#include "common/types.h"

constexpr u32 JOB_NAME_BYTES = 12;         // random bytes of a job directory's name
constexpr u32 JOB_REPORT_ERR_MAX = 4500;   // bytes of profile.err taken into a reason
constexpr u32 JOB_REPORT_FONTS_MAX = 1200; // bytes of profile.fonts taken into a line
constexpr u32 JOB_LIST_READ_MAX = 32000;   // bytes of a line list read
constexpr u32 JOB_LIST_LINE_MAX = 200;     // bytes of one line kept
constexpr u32 JOB_LIST_OUT_MAX = 29998;    // bytes of the lines given back

// The settings of a worker run from the configuration: views of its strings, valid while
// cfg is.
void job_worker_settings(const config *cfg, worker_settings *out);
// The worker sandbox's restrictions the configuration switches on (WORKER_SANDBOX_...).
u32 job_sandbox_mask(const config *cfg);
// out (a dynamic string) becomes DataDir/jobs/<24 lower-case hex digits>, a directory
// made here that did not exist before ("jobs" is created when missing).
bool job_create(const config *cfg, dsc *out);
// Appends lead and the text of the report file prof + suffix (at most max bytes, cut to
// valid UTF-8) to the dynamic detail; nothing when the file is missing or empty.
void job_worker_report(const dsc *prof, const dsc *suffix, const dsc *lead, u32 max, dsc *detail);
// The lines of the list file prof + suffix into the dynamic out, each made safe and cut
// to 200 bytes and followed by CR LF; returns their number.
u32 job_read_list(const dsc *prof, const dsc *suffix, dsc *out);
// The two readers above on bytes already read. job_report_text appends lead and the n
// bytes of text to detail, cut to valid UTF-8 (or, when no cut of up to three bytes is
// valid, with every byte from 0x80 up made "?" in text itself); nothing when n is 0.
// job_list_text makes the lines of n bytes of a list file into out as job_read_list does;
// n is at most JOB_LIST_READ_MAX + 1, the extra byte saying the file went on, so its last
// line was cut and is left out.
void job_report_text(char *text, u64 n, const dsc *lead, dsc *detail);
u32 job_list_text(const char *text, u64 n, dsc *out);
// Deletes profile.err, profile.fonts and profile.alias of the profile prof.
void job_forget_reports(const dsc *prof);
// Deletes DataDir/jobs with everything in it (links are removed, not followed) and makes
// it again, empty. The service calls it at its start and after its stop.
bool job_reset_all(const config *cfg, dsc *err);

// True when the first bytes of the file at path carry the signature the extension
// (canonical, lower case) calls for: "{\rtf" for rtf, the compound-file signature for
// the binary formats, the zip signature for every other one. A shorter file does not.
bool job_content_matches(const dsc *extension, const dsc *path);

// Puts the document into the job's input file in_path: true when it is there; false with
// *text set to the catalog number of the failure text (the fetch logs its own details).
typedef bool (*job_fetch_fn)(const dsc *in_path, void *ctx, u32 *text);
// A fetch that copies a local file; ctx is the file's path (a const dsc *).
bool job_fetch_local(const dsc *in_path, void *ctx, u32 *text);

// What job_prepare is asked for. The configuration gives DataDir, the worker, its limits
// (ConversionTimeoutSec, WorkerMemoryMB) and the fonts.
struct job_request {
    const config *cfg;
    const dsc *extension; // canonical, lower case: the input file is "in." and it
    const dsc *file_name; // the document's name, for the log
    bool pdf;             // a PDF: checked and served as it is, with no worker
    job_fetch_fn fetch;
    void *fetch_ctx;
};

// What came of it. The strings are dynamic (job_result_init, job_result_free).
struct job_result {
    bool ok;    // dir + "/out.pdf" is the PDF
    bool busy;  // no memory for its worker came free in time: nothing of the try stays
                // (dir is empty), and a later try may succeed
    u32 text;   // the failure text (a ui_text_id); 0 when ok or busy
    dsc detail; // in English, why it failed, as logged (empty when ok)
    dsc dir;    // the job directory, owned by the caller from now on; empty when none
};
void job_result_init(job_result *r);
void job_result_free(job_result *r);

// Prepares one document: job directory, fetch, content check, profile, fonts, worker.
// Logs the document's line ("document ready: ...") or why it failed.
void job_prepare(const job_request *req, job_result *r);

// One conversion of the self-test: the bytes under the file name in a fresh job, with the
// font lists when want_lists (LibreOffice's names into fontlist, fontconfig's families
// into familylist, CR LF lines, counts in the two numbers). False with the reason.
bool job_convert_test(const config *cfg, const dsc *file_name, const dsc64 *bytes, bool want_lists,
                      dsc *reason, dsc *fontlist, u32 *fontlist_count, dsc *familylist,
                      u32 *familylist_count);
