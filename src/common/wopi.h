// The WOPI operations the service asks of a host: CheckFileInfo, CheckFolderInfo,
// GetFile, PutFile, Lock, RefreshLock, Unlock and EnumerateChildren.
//
// Each operation is one signed exchange (httpclient) against the address made of the
// host's WOPISrc, the operation's suffix and the access token. Every request carries the
// two proofs, the timestamp, the bearer token, the client version and the correlation id,
// in that order, then the operation's own headers. What the host says about a failure
// (its error text, machine name, lock failure reason, SharePoint request id) is collected
// in WopiDiagnostics for the caller's log line, written by wopi_log_failure; when the host
// complains about the signature, the diagnostics carry advice on the proof keys.
//
// The access token is a secret: it is never written to a log line (the advice names the
// signed address with the token's value left out, and the token's length), and every
// copy the operations make of it is wiped before it is released.
//
// Callers: the view flow, the conversion jobs, the notebook view, edit sessions, locks and
// saving. Operations run on the calling thread, each within a total time (WopiCall's
// deadline_ms): the caller's own budget, or the operation's standard one below. The
// metadata operations get a minute; the file transfers a minute and a second per MiB of
// the largest size they may move (a host that sends at 1 MiB/s meets it), ten minutes at
// the most, so a slow or stalling host holds a request thread for a bounded time.
#pragma once

#include "common/dsc.h"
#include "common/types.h"
#include "common/url.h"

constexpr u64 WOPI_INFO_LIMIT = 1ull << 20;     // CheckFileInfo, CheckFolderInfo bodies
constexpr u64 WOPI_CHILDREN_LIMIT = 4ull << 20; // EnumerateChildren body
constexpr u32 WOPI_DIAG_TEXT_MAX = 512;         // host texts kept in a log line
constexpr u32 WOPI_DIAG_GUID_MAX = 64;
constexpr u32 WOPI_UTF7_MAX = 65535;
constexpr const char *WOPI_CLIENT_VERSION = DOVREL_VERSION;

// The operations' standard time budgets.
constexpr u32 WOPI_METADATA_BUDGET_MS = 60000;    // CheckFileInfo, CheckFolderInfo, the locks
constexpr u32 WOPI_FILE_BUDGET_BASE_MS = 60000;   // GetFile, PutFile: this ...
constexpr u32 WOPI_FILE_BUDGET_MS_PER_MIB = 1000; // ... and this per MiB of the size ...
constexpr u32 WOPI_FILE_BUDGET_MAX_MS = 600000;   // ... at most this

// What an operation learned for the log line; all dynamic strings.
struct WopiDiagnostics {
    dsc correlation_id;      // made when empty
    dsc server_error;        // "X-WOPI-ServerError"
    dsc machine_name;        // "X-WOPI-MachineName"
    dsc lock_failure_reason; // "X-WOPI-LockFailureReason"
    dsc signature_advice;
    dsc sp_request_guid; // "SPRequestGuid"
};

// What CheckFileInfo yields.
struct FileInfo {
    dsc base_file_name;
    dsc version;
    dsc owner_id;
    dsc user_id;
    dsc user_friendly_name;
    dsc breadcrumb_brand_name;
    dsc close_url;
    dsc host_edit_url;
    u64 size;
    bool size_present;
    bool print_disabled;
    bool export_disabled;
    bool restricted;
    bool web_editing_disabled;
    bool user_can_write;
    bool read_only;
    bool supports_update;
    bool supports_locks;
    bool supports_get_lock;
    bool duplicate; // a string member or Size occurred twice
};

// One operation's common arguments and results.
struct WopiCall {
    const url *src;   // the parsed WOPISrc
    const dsc *token; // the access token
    u32 zone;         // the calling thread's zone (response bodies)
    WopiDiagnostics *diag;
    u32 deadline_ms; // the whole exchange; 0 (from wopi_call_init): the operation's budget
    u32 status;      // out: the HTTP status, 0 when no answer came
    dsc error;       // out: dynamic; the failure text
};

void wopi_diagnostics_init(WopiDiagnostics *d);
void wopi_diagnostics_free(WopiDiagnostics *d);
void wopi_file_info_init(FileInfo *f);
void wopi_file_info_free(FileInfo *f);
void wopi_call_init(WopiCall *c, const url *src, const dsc *token, u32 zone, WopiDiagnostics *diag);
void wopi_call_free(WopiCall *c);
// The file transfers' budget for a body of at most bytes.
u32 wopi_file_budget_ms(u64 bytes);

// Status 200 and valid members.
bool wopi_check_file_info(WopiCall *c, FileInfo *info);
// Status 200 and "FolderName" (into folder_name, dynamic).
bool wopi_check_folder_info(WopiCall *c, dsc *folder_name);
// The body into the new file job_file, at most max_bytes; status 200. length: the bytes.
bool wopi_get_file(WopiCall *c, const dsc *job_file, u64 max_bytes, u64 *length);
// The lock operations and PutFile: true when an answer came (any status, in c->status);
// current_lock (dynamic) is the answer's "X-WOPI-Lock".
bool wopi_put_file(WopiCall *c, const dsc *lock, const dsc *file, u64 length, dsc *current_lock);
bool wopi_lock(WopiCall *c, const dsc *lock, dsc *current_lock);
bool wopi_refresh_lock(WopiCall *c, const dsc *lock, dsc *current_lock);
bool wopi_unlock(WopiCall *c, const dsc *lock, dsc *current_lock);
// The children of a folder, or of the folder at relative (null: none) below it; fn gets
// each name and address pair in order and returns false to stop the listing.
typedef bool (*wopi_child_fn)(void *context, const dsc *name, const dsc *address);
bool wopi_enumerate_children(WopiCall *c, const dsc *relative, wopi_child_fn fn, void *context);

// The failure line at WARN: op_text (e.g. "CheckFileInfo failed"), the error, the status
// or "no answer", the host's origin, the diagnostics and the reference.
void wopi_log_failure(const dsc *op_text, const WopiCall *c);
// The same line into out (dynamic), for tests and callers that add to it.
u32 wopi_failure_text(dsc *out, const dsc *op_text, const WopiCall *c);

// The request address: origin, path, suffix, "?", the query and "&" when there is one,
// "access_token=" and the percent-encoded token. text (dynamic) gets the address as it
// is sent and signed; false when it does not parse again.
bool wopi_request_url(const url *src, const dsc *suffix, const dsc *token, url *out, dsc *text);
// A relative path in UTF-7 (direct characters: letters, digits, space and ' ( ) , - . /
// : ?). False when in is not valid UTF-8 or the result would exceed 65535 bytes.
bool wopi_utf7(dsc *out, const dsc *in);
// A new diagnostic reference: a random version 4 UUID in lower-case hex (dynamic out).
bool wopi_reference(dsc *out);
// Parses a CheckFileInfo body into info (used by wopi_check_file_info; the texts are
// those of the operation). False with why set.
bool wopi_parse_file_info(const dsc64 *body, FileInfo *info, dsc *why);
