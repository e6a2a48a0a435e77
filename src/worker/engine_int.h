// The edit engine's private state, shared by its three files: edit.cpp (the session's start
// and its frame loop), engine.cpp (views, tiles, input, commands, lists, saving) and
// events.cpp (LibreOffice's callbacks and the events answer built from what they said).
//
// One worker holds one document, so there is one engine per process (g_engine). Every
// field below the lock is guarded by it: the callback handler takes it on LibreOffice's
// thread, the session loop takes it around every read or write of slots, lists and flags.
// Only `callbacks` is also read without it, atomically, by the settle wait. The lock is
// never held across a call into LibreOffice, which may deliver callbacks on its own thread
// before it returns and would otherwise wait for us forever.
//
// Slots are fixed arrays (64 views, each with its selections, states and cell facts), so
// the callback handler never allocates; per-request memory comes from the "EDIT" zone and
// is given back before the next frame is read.
#pragma once

#include <atomic>
#include <mutex>

#include "common/buf.h"
#include "common/wframe.h"
#include "worker/loop_call.h"

constexpr int ENGINE_SLOTS = 64;
constexpr u32 ENGINE_AREAS_MAX = 256;
constexpr int ENGINE_NO_SLOT = -1; // the callbacks of the first view
constexpr u32 ENGINE_PART_NAME_MAX = 256;

struct engine_slot {
    int view_id; // -1 when free
    u32 state_number;
    bool cursor_known, cursor_hidden;
    wf_rect cursor;
    u32 sel_count;
    wf_rect sel[WF_SEL_MAX];
    bool state_present[WF_STATE_COUNT];
    u8 state_len[WF_STATE_COUNT];
    char state_value[WF_STATE_COUNT][WF_STATE_VALUE_MAX];
    bool cell_known, cell_empty;
    wf_rect cell;
    u32 addr_len;
    char addr[WF_ADDRESS_MAX];
    u32 fx_len;
    bool fx_cut;
    char fx[WF_CONTENT_MAX];
    i32 view_width, view_height;
    u32 client_tpx, client_ttw;
    u64 sheets_hash;
};

struct engine_area {
    wf_rect rect;
    int slot; // ENGINE_NO_SLOT for the first view
};

struct edit_engine {
    LibreOfficeKit *office;
    LibreOfficeKitDocument *doc;
    u32 zone; // "EDIT": per-request memory

    // Document facts, set at load.
    int kind;
    i64 parts;
    char part0_name[ENGINE_PART_NAME_MAX];
    u32 part0_len;
    u8 drawn;
    int first_view;

    std::mutex lock;
    std::atomic<u64> callbacks;
    // Guarded by the lock from here on.
    i32 doc_width, doc_height;
    engine_slot slots[ENGINE_SLOTS];
    int view_list[ENGINE_SLOTS]; // ids of the views in use, in creation order
    int view_count;
    engine_area areas[ENGINE_AREAS_MAX];
    u32 area_count;
    bool everything;
    loop_parts sheets; // the sheet list of a workbook, as last refreshed
    u64 input_mark;
    bool input_pending;
    bool modified;
    bool save_result, save_answered;
    bool no_ask;
};

extern edit_engine g_engine;

// --- events.cpp ---------------------------------------------------------------------------

// The callback LibreOffice calls for the first view and for every slot; data is the
// address of the slot number it was registered with.
void events_callback(int type, const char *payload, void *data);
// The registration data of a slot (or of ENGINE_NO_SLOT).
void *events_data(int slot);
// LOOP_VIEW_CREATE's reset of a slot, under the lock: state number 1, nothing known.
void events_reset_slot(void *data);
// The slot of a view in the list; -1 when the view is not in use. Caller holds the lock.
int events_find(int view);
// The 'y' answer for a view: settle, refresh, build (the frame loop writes it).
bool events_answer(const wf_events_req *req, buf *out, const dsc **refusal);
// Records that input is being handed to LibreOffice (input_mark, input_pending).
void events_mark_input();
// Refreshes the sheet list for a view (setView, getPart, getParts, names, hidden flags).
void events_refresh_sheets(int view);

// --- engine.cpp ---------------------------------------------------------------------------

// Carries out one request and writes its answer into `out` with its kind in *answer;
// false ends the loop (WF_QUIT). A tile's answer is a block of the zone instead (*direct,
// *direct_len: written as it stands, then freed by the caller).
bool engine_dispatch(u8 kind, const u8 *payload, u64 length, buf *out, u8 *answer, u8 **direct,
                     u64 *direct_len);
// Releases a text LibreOffice returned.
void engine_free_text(char *text);
