// The session table: every page a host or an Online Viewer opened has a session, named by a
// 43-character random id in its addresses "/dv/s/<id>/...".
//
// The table has MaxSessions slots under one leaf lock. A request finds a session
// (session_find), which takes a reference, and releases it when its answer is done
// (session_release). Removal (expiry, idleness, replacement, the stop) takes a session out
// of the table at once; its memory goes when the last reference goes, so a request that
// still holds a removed ("doomed") session keeps using it safely. Online Viewer sessions
// may fill at most a quarter of the table; when their share is full, a new one replaces the
// least useful unheld one. The view flow creates sessions (session_new) and fills the
// fields it owns; the minute's housekeeping sweeps (session_sweep).
#pragma once

#include <atomic>
#include <mutex>

#include "common/dsc.h"

constexpr u32 SESSION_ID_LENGTH = 43; // base64url of 32 random bytes, no "="
constexpr u32 SESSION_ID_BYTES = 32;
constexpr u64 SESSION_LIFETIME_MS = 12ull * 3600 * 1000; // expiry after creation
constexpr u64 SESSION_TOKEN_LIFETIME_MAX_MS = 24ull * 3600 * 1000;
constexpr u64 SESSION_UNUSED_VIEWER_MS = 119999; // an unused Online Viewer session lives this long
constexpr u32 SESSION_SWEEP_BATCH = 64;          // sessions collected per sweep

// Presentation roles.
constexpr u32 SESSION_ROLE_NONE = 0;
constexpr u32 SESSION_ROLE_PRESENTER = 1;
constexpr u32 SESSION_ROLE_ATTENDEE = 2;

// Counters of a session, written in the line at its end.
struct session_stats {
    std::atomic<u64> polls;
    std::atomic<u64> tiles;
    std::atomic<u64> tile_bytes;
    std::atomic<u64> inputs;
    std::atomic<u64> selections;
};

struct session {
    char id[SESSION_ID_LENGTH + 1];
    std::atomic<u32> refs;
    bool doomed; // removed from the table; destroyed by the last release
    bool online_viewer;
    bool used;    // a lookup has found it since its creation
    u64 created;  // monotonic milliseconds
    u64 last_use; // monotonic milliseconds, under the table lock
    // Wall-clock milliseconds since 1970 (UTC). The view flow sets it after the session is
    // in the table, while sweeps read it under the table lock: hence atomic.
    std::atomic<i64> expires;

    // What the host said and what the view flow decided (all dynamic strings, owned).
    dsc wopi_src;
    dsc access_token; // wiped before it is freed
    dsc file_name;
    dsc extension; // canonical, lower case
    dsc version;
    dsc brand;     // BreadcrumbBrandName
    dsc note;      // the "Read-only: ..." reason, in the user's language
    dsc close_url; // kept CloseUrl, or empty
    dsc edit_url;  // kept HostEditUrl, or empty
    dsc reference; // diagnostic reference of the request that made the session
    u64 size;
    u32 kind;     // document kind 1..5
    u32 notebook; // 0 none, 1 a section file, 2 a notebook folder
    u32 role;     // SESSION_ROLE_*
    u32 language; // the catalog slot of the request that made the session
    bool editor;
    bool reading;
    bool reading_slides;
    bool reading_sheet;
    bool embedded;

    // The prepared document (the view flow prepares it once, under prep_lock).
    std::mutex prep_lock;
    bool prepared; // preparation ran (success or failure)
    bool prep_ok;
    u32 prep_text; // catalog number of the failure text
    dsc job_dir;   // the job directory whose out.pdf is served
    dsc last_error;

    // The open document it uses (doc.cpp), under edit_lock: a load under way, or joined to
    // doc with its view there.
    std::mutex edit_lock;
    bool opening;
    bool joined;
    struct doc_entry *doc;
    u32 view;
    // The last mouse press the page sent (under the document's lock): a release somewhere
    // else is a drag, which may have moved something.
    bool mouse_down;
    u32 mouse_down_x, mouse_down_y;

    session_stats stats;
};

// Creates the table with max_sessions slots (1..100,000) and the idle limit in minutes.
// Returns false (with err filled) when the memory for it cannot be had.
bool session_table_start(u32 max_sessions, u32 idle_minutes, dsc *err);
// Removes and destroys every session (the service stops). Sessions still held are destroyed
// by their last release.
void session_table_stop();

// A new session holding one reference (the caller's); nullptr when the random generator
// fails or no slot can be had (the table is full of sessions that cannot be replaced).
session *session_new(bool online_viewer);
// The session with this id and a reference to it, or nullptr: a malformed id (not exactly
// 43 characters of A-Z a-z 0-9 - _) is refused before any lookup; ids are compared in
// constant time; expired sessions are not found.
session *session_find(const dsc *id);
// Drops the reference a session_new or session_find gave; destroys a doomed session on the
// last one.
void session_release(session *s);
// Removes a session from the table now (it is destroyed when no request holds it).
void session_remove(session *s);

// Removes expired, idle and unused Online Viewer sessions (at most 64 a sweep).
void session_sweep();
// Online Viewer sessions replaced since the last call (the count restarts at 0).
u32 session_replaced_take();
// Sessions in the table now.
u32 session_count();

// True when id has the form of a session id (length and alphabet).
bool session_id_well_formed(const dsc *id);
