// The session table (see session.h for the model).
//
// Slots are an array of pointers under one mutex; the sessions themselves live in the
// global zone. A lookup walks every slot and compares ids with the constant-time compare,
// so neither the time of a lookup nor its result tells an attacker how much of an id was
// right. Destruction never runs under the table lock: removed sessions are collected first
// and destroyed after the lock is released, since destroying one removes its job directory.
#include "common/session.h"

#include <new>

#include "common/doc.h"
#include "common/str.h"
#include "common/text.h"
#include "common/vm.h"
#include "common/sys.h"
#include "common/sys_files.h"

namespace {

std::mutex table_lock;
session **slots = nullptr;
u32 slot_count = 0;
u32 viewer_share = 1;
u64 idle_limit_ms = 30ull * 60 * 1000;
u32 zone = 0;
u32 replaced = 0; // Online Viewer sessions replaced since the housekeeping last asked

u64 mono_now() {
    return sys_monotonic_ms();
}
i64 wall_now() {
    return sys_time_now_ms();
}

void strings_free(session *s) {
    dsc *owned[] = {&s->wopi_src,  &s->file_name, &s->extension, &s->version,
                    &s->brand,     &s->note,      &s->close_url, &s->edit_url,
                    &s->reference, &s->job_dir,   &s->last_error};
    dsc_wipe(&s->access_token);
    str_free(&s->access_token);
    for (dsc *d : owned)
        str_free(d);
}

void stats_line(session *s) {
    if (!s->editor && !s->reading)
        return;
    u64 polls = s->stats.polls.load(), tiles = s->stats.tiles.load();
    u64 bytes = s->stats.tile_bytes.load(), inputs = s->stats.inputs.load();
    u64 selections = s->stats.selections.load();
    if (!polls && !tiles && !bytes && !inputs && !selections)
        return;
    dsc line;
    dsc_init(&line);
    str_copy(&line, s->editor ? DSC("editing ended: ") : DSC("reading ended: "));
    str_append(&line, &s->file_name);
    str_append(&line, DSC(", "));
    dsc_append_number(&line, (mono_now() - s->created) / 60000);
    str_append(&line, DSC(" min: "));
    dsc_append_number(&line, polls);
    str_append(&line, DSC(" polls, "));
    dsc_append_number(&line, tiles);
    str_append(&line, DSC(" tiles ("));
    dsc_append_number(&line, (bytes + 1023) / 1024);
    str_append(&line, DSC(" KB), "));
    dsc_append_number(&line, inputs);
    str_append(&line, DSC(" input, "));
    dsc_append_number(&line, selections);
    str_append(&line, DSC(" selections"));
    log_write(LOG_LEVEL_INFO, &line);
    str_free(&line);
}

void destroy(session *s) {
    stats_line(s);
    doc_leave(s);
    if (s->job_dir.length)
        sys_remove_tree(&s->job_dir, nullptr);
    strings_free(s);
    s->~session();
    vm_free_z(zone, s, sizeof(session));
}

// Milliseconds from then to now; 0 when then is later. Callers read the clock before they
// wait for the table lock, so another thread may have stored a later last use meanwhile.
u64 elapsed(u64 now, u64 then) {
    return now > then ? now - then : 0;
}

// True when the session is past its expiry, idle limit or unused-viewer limit.
bool expired(const session *s, u64 mono, i64 wall) {
    if (wall >= s->expires)
        return true;
    if (elapsed(mono, s->last_use) >= idle_limit_ms)
        return true;
    return s->online_viewer && !s->used && elapsed(mono, s->created) > SESSION_UNUSED_VIEWER_MS;
}

// Takes slot i out of the table (lock held). Returns the session when it is to be
// destroyed now, nullptr when a request still holds it (it is doomed then).
session *take_out(u32 i) {
    session *s = slots[i];
    slots[i] = nullptr;
    s->doomed = true;
    if (s->refs.load() == 0)
        return s;
    return nullptr;
}

bool make_id(char *out) {
    u8 bytes[SESSION_ID_BYTES];
    if (!sys_random(bytes, sizeof bytes))
        return false;
    dsc raw = dsc_static(reinterpret_cast<char *>(bytes), sizeof bytes);
    dsc text;
    dsc_init(&text);
    u32 st = text_base64(&text, &raw, true);
    dsc_wipe(&raw);
    bool ok = (st & 1) && text.length == SESSION_ID_LENGTH;
    if (ok) {
        for (u32 i = 0; i < SESSION_ID_LENGTH; i++)
            out[i] = text.pointer[i];
        out[SESSION_ID_LENGTH] = 0;
    }
    str_free(&text);
    return ok;
}

} // namespace

bool session_table_start(u32 max_sessions, u32 idle_minutes, dsc *err) {
    std::lock_guard<std::mutex> guard(table_lock);
    zone = vm_find_or_create_zone(DSC("WOPI$GLOBAL"), VM_FIRST_FIT, 0, VM_DEFAULT_EXTEND);
    if (!zone) {
        if (err)
            str_copy(err, DSC("cannot allocate the session table"));
        return false;
    }
    if (max_sessions < 1)
        max_sessions = 1;
    slots = static_cast<session **>(vm_get_z(zone, sizeof(session *) * max_sessions));
    if (!slots) {
        if (err)
            str_copy(err, DSC("cannot allocate the session table"));
        return false;
    }
    for (u32 i = 0; i < max_sessions; i++)
        slots[i] = nullptr;
    slot_count = max_sessions;
    viewer_share = max_sessions / 4 ? max_sessions / 4 : 1;
    idle_limit_ms = u64(idle_minutes ? idle_minutes : 30) * 60 * 1000;
    replaced = 0;
    return true;
}

void session_table_stop() {
    session *gone[SESSION_SWEEP_BATCH];
    for (;;) {
        u32 n = 0;
        bool more = false;
        {
            std::lock_guard<std::mutex> guard(table_lock);
            for (u32 i = 0; i < slot_count; i++) {
                if (!slots[i])
                    continue;
                if (n == SESSION_SWEEP_BATCH) {
                    more = true;
                    break;
                }
                session *s = take_out(i);
                if (s)
                    gone[n++] = s;
            }
        }
        for (u32 i = 0; i < n; i++)
            destroy(gone[i]);
        if (!more)
            break;
    }
    std::lock_guard<std::mutex> guard(table_lock);
    if (slots)
        vm_free_z(zone, slots, sizeof(session *) * slot_count);
    slots = nullptr;
    slot_count = 0;
}

session *session_new(bool online_viewer) {
    session_sweep();
    char id[SESSION_ID_LENGTH + 1];
    if (!make_id(id))
        return nullptr;
    void *mem = vm_get_z(zone, sizeof(session));
    if (!mem)
        return nullptr;
    session *s = new (mem) session();
    for (u32 i = 0; i <= SESSION_ID_LENGTH; i++)
        s->id[i] = id[i];
    s->refs.store(1);
    s->doomed = false;
    s->online_viewer = online_viewer;
    s->used = false;
    s->created = s->last_use = mono_now();
    s->expires = wall_now() + i64(SESSION_LIFETIME_MS);
    dsc *owned[] = {&s->wopi_src, &s->access_token, &s->file_name, &s->extension,
                    &s->version,  &s->brand,        &s->note,      &s->close_url,
                    &s->edit_url, &s->reference,    &s->job_dir,   &s->last_error};
    for (dsc *d : owned)
        dsc_init(d);
    s->size = 0;
    s->kind = s->notebook = s->role = s->language = 0;
    s->editor = s->reading = s->reading_slides = s->reading_sheet = s->embedded = false;
    s->prepared = s->prep_ok = false;
    s->prep_text = 0;

    session *victim = nullptr;
    bool placed = false;
    {
        std::lock_guard<std::mutex> guard(table_lock);
        u32 viewers = 0, free_slot = slot_count;
        for (u32 i = 0; i < slot_count; i++) {
            if (!slots[i]) {
                if (free_slot == slot_count)
                    free_slot = i;
            } else if (slots[i]->online_viewer) {
                viewers++;
            }
        }
        if (free_slot < slot_count && (!online_viewer || viewers < viewer_share)) {
            slots[free_slot] = s;
            placed = true;
        } else {
            // Replace the Online Viewer session that is worth least: never used and
            // oldest, else the one used longest ago; one a request holds is never taken.
            u32 best = slot_count;
            for (u32 i = 0; i < slot_count; i++) {
                session *o = slots[i];
                if (!o || !o->online_viewer || o->refs.load() != 0)
                    continue;
                if (best == slot_count) {
                    best = i;
                    continue;
                }
                session *b = slots[best];
                if (!o->used && (b->used || o->created < b->created))
                    best = i;
                else if (o->used && b->used && o->last_use < b->last_use)
                    best = i;
            }
            if (best < slot_count) {
                victim = take_out(best);
                slots[best] = s;
                placed = true;
                replaced++;
            }
        }
    }
    if (victim)
        destroy(victim);
    if (!placed) {
        destroy(s);
        return nullptr;
    }
    return s;
}

bool session_id_well_formed(const dsc *id) {
    DSC_CHECK(id);
    if (id->length != SESSION_ID_LENGTH)
        return false;
    for (u32 i = 0; i < SESSION_ID_LENGTH; i++) {
        u8 c = u8(id->pointer[i]);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

session *session_find(const dsc *id) {
    if (!session_id_well_formed(id))
        return nullptr;
    u64 mono = mono_now();
    i64 wall = wall_now();
    std::lock_guard<std::mutex> guard(table_lock);
    session *hit = nullptr;
    for (u32 i = 0; i < slot_count; i++) {
        session *s = slots[i];
        if (!s)
            continue;
        // Every slot is compared, whatever matched before, so the time is the same.
        if (dsc_mem_equal_ct(s->id, id->pointer, SESSION_ID_LENGTH))
            hit = s;
    }
    if (!hit || expired(hit, mono, wall))
        return nullptr;
    hit->refs.fetch_add(1);
    hit->last_use = mono;
    hit->used = true;
    return hit;
}

void session_release(session *s) {
    if (!s)
        return;
    bool last;
    {
        // Under the table lock so that a sweep cannot decide "unheld" between the drop and
        // the doomed test.
        std::lock_guard<std::mutex> guard(table_lock);
        last = s->refs.fetch_sub(1) == 1 && s->doomed;
    }
    if (last)
        destroy(s);
}

void session_remove(session *s) {
    session *gone = nullptr;
    {
        std::lock_guard<std::mutex> guard(table_lock);
        for (u32 i = 0; i < slot_count; i++) {
            if (slots[i] == s) {
                gone = take_out(i);
                break;
            }
        }
    }
    if (gone)
        destroy(gone);
}

void session_sweep() {
    session *gone[SESSION_SWEEP_BATCH];
    u32 n = 0;
    u64 mono = mono_now();
    i64 wall = wall_now();
    {
        std::lock_guard<std::mutex> guard(table_lock);
        for (u32 i = 0; i < slot_count && n < SESSION_SWEEP_BATCH; i++) {
            if (slots[i] && expired(slots[i], mono, wall)) {
                session *s = take_out(i);
                if (s)
                    gone[n++] = s;
            }
        }
    }
    for (u32 i = 0; i < n; i++)
        destroy(gone[i]);
}

u32 session_replaced_take() {
    std::lock_guard<std::mutex> guard(table_lock);
    u32 n = replaced;
    replaced = 0;
    return n;
}

u32 session_count() {
    std::lock_guard<std::mutex> guard(table_lock);
    u32 n = 0;
    for (u32 i = 0; i < slot_count; i++)
        n += slots[i] != nullptr;
    return n;
}
