// The worker's report (profile.err) and the narration of its steps.
//
// While the worker runs, profile.err holds the narration: the running step, when it
// began, and the steps done before with their durations. A worker that the service ends
// from outside thereby leaves behind where it was. When the worker ends on its own, the
// file is replaced by the failure entries it collected, if any. One lock guards the step
// state, the entries and every write of the file, so a fatal report from another thread
// and a step change never interleave.
//
// The hang watchdog (hang.cpp) reads the step state through report_look and adds its
// findings to the running step with report_hang_stacks and report_hang_part; the
// narration line then ends with them. Each addition names the step it belongs to by its
// number, so a finding that arrives after the step changed is dropped instead of landing
// on the next step; one that arrives after the failure entries or a fatal report replaced
// the narration is dropped as well, since those are the file's last word.
#include "worker/report.h"

#include <cstring>
#include <mutex>

#include "common/wjob.h"
#include "worker/wsys.h"

namespace {

constexpr size_t ENTRIES_MAX = 16384;
constexpr size_t HISTORY_MAX = 4096;
constexpr size_t STEP_TEXT_MAX = 128;
constexpr size_t HANGS_MAX = 16384;
constexpr size_t NARRATION_MAX = STEP_TEXT_MAX + 64 + HISTORY_MAX + HANGS_MAX;

std::mutex g_lock;
char g_err_path[REPORT_PATH_MAX];
const char *g_profile = "";
u64 g_start_ns;

char g_entries_bytes[ENTRIES_MAX];
report_text g_entries = {g_entries_bytes, ENTRIES_MAX, 0};
bool g_fatal_started;
// profile.err holds the final entries: a hang report that comes late must not replace them.
bool g_finished;

char g_running[STEP_TEXT_MAX];
char g_done[STEP_TEXT_MAX];
u64 g_begun;
bool g_watched;
unsigned g_step_no;
char g_history_bytes[HISTORY_MAX];
report_text g_history = {g_history_bytes, HISTORY_MAX, 0};
// The hang reports of the running step, and the stacks text of its first report.
char g_hangs_bytes[HANGS_MAX];
report_text g_hangs = {g_hangs_bytes, HANGS_MAX, 0};
char g_last_stacks_bytes[REPORT_STACKS_MAX];
report_text g_last_stacks = {g_last_stacks_bytes, REPORT_STACKS_MAX, 0};
char g_narration[NARRATION_MAX];

void copy_step_text(char *dst, const char *src) {
    size_t n = report_utf8_cut(src, std::strlen(src), STEP_TEXT_MAX - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Under g_lock.
void write_narration() {
    report_text t = {g_narration, sizeof g_narration, 0};
    report_puts(t, g_running);
    report_puts(t, ", begun ");
    report_number(t, g_begun, 10);
    report_puts(t, " ms after its start");
    if (g_history.len != 0) {
        report_puts(t, "; before that: ");
        report_put(t, g_history.p, g_history.len);
    }
    if (g_hangs.len != 0) {
        report_puts(t, "; ");
        report_put(t, g_hangs.p, g_hangs.len);
    }
    report_write_file(g_err_path, t.p, t.len);
}

} // namespace

void report_put(report_text &t, const char *s, size_t n) {
    if (n > t.cap - t.len)
        n = report_utf8_cut(s, n, t.cap - t.len);
    std::memcpy(t.p + t.len, s, n);
    t.len += n;
}

void report_puts(report_text &t, const char *s) {
    report_put(t, s, std::strlen(s));
}

void report_number(report_text &t, u64 v, unsigned base) {
    static const char digits[] = "0123456789abcdef";
    char b[24];
    size_t n = sizeof b;
    do {
        b[--n] = digits[v % base];
        v /= base;
    } while (v != 0);
    report_put(t, b + n, sizeof b - n);
}

size_t report_utf8_cut(const char *p, size_t len, size_t max) {
    if (len <= max)
        return len;
    size_t n = max;
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (u8(p[n]) & 0xC0) == 0x80)
        n--;
    return n;
}

bool report_write_file(const char *path, const char *bytes, size_t len) {
    return wsys_write_file(path, bytes, len);
}

void report_init(const char *profile) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_profile = profile;
    g_start_ns = wsys_now_ns();
    report_file(g_err_path, sizeof g_err_path, WJOB_ERR);
}

const char *report_file(char *out, size_t cap, const char *suffix) {
    size_t a = std::strlen(g_profile), b = std::strlen(suffix);
    if (a + b + 1 > cap) {
        out[0] = 0;
        return out;
    }
    std::memcpy(out, g_profile, a);
    std::memcpy(out + a, suffix, b + 1);
    return out;
}

u64 report_ms() {
    return (wsys_now_ns() - g_start_ns) / 1000000u;
}

void report_step(const char *running, const char *done, bool watched) {
    u64 at = report_ms();
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_running[0] != 0) {
        if (g_history.len != 0)
            report_puts(g_history, ", ");
        report_puts(g_history, g_done);
        report_puts(g_history, " in ");
        report_number(g_history, at - g_begun, 10);
        report_puts(g_history, " ms");
    }
    copy_step_text(g_running, running);
    copy_step_text(g_done, done);
    g_begun = at;
    g_watched = watched;
    g_step_no++;
    // The watchdog compares the stacks of a step's second report with its first; a new
    // step forgets them along with its reports.
    g_hangs.len = 0;
    g_last_stacks.len = 0;
    write_narration();
}

report_watch report_look() {
    std::lock_guard<std::mutex> guard(g_lock);
    return {g_step_no, g_begun, g_watched && g_running[0] != 0};
}

// Under g_lock: "; " between parts, then the narration is rewritten.
static void add_hang_text(const char *p, size_t len) {
    if (g_hangs.len != 0)
        report_puts(g_hangs, "; ");
    report_put(g_hangs, p, len);
    write_narration();
}

bool report_hang_stacks(unsigned step_no, unsigned seconds, const char *stacks, size_t stacks_len,
                        const char *others, size_t others_len) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (step_no != g_step_no || g_finished || g_fatal_started)
        return false;
    // A new step forgets the stacks, and a stacks text is never empty: none kept means
    // this is the step's first report.
    bool first = g_last_stacks.len == 0;
    static char part[REPORT_STACKS_MAX * 2 + 128];
    report_text t = {part, sizeof part, 0};
    report_puts(t, "after ");
    report_number(t, seconds, 10);
    report_puts(t, " s in this step: ");
    if (!first && stacks_len == g_last_stacks.len &&
        std::memcmp(stacks, g_last_stacks.p, stacks_len) == 0)
        report_puts(t, "both threads where they were");
    else
        report_put(t, stacks, stacks_len);
    if (others_len != 0) {
        report_puts(t, "; ");
        report_put(t, others, others_len);
    }
    if (first)
        report_put(g_last_stacks, stacks, stacks_len);
    add_hang_text(t.p, t.len);
    return true;
}

bool report_hang_part(unsigned step_no, const char *text) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (step_no != g_step_no || g_finished || g_fatal_started)
        return false;
    add_hang_text(text, std::strlen(text));
    return true;
}

void report_add(const char *text, const char *detail, size_t detail_len) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_entries.len != 0)
        report_puts(g_entries, "; ");
    report_puts(g_entries, text);
    if (detail != nullptr && detail_len > 0) {
        char clean[REPORT_DETAIL_MAX];
        size_t n = report_utf8_cut(detail, detail_len, REPORT_DETAIL_MAX);
        for (size_t i = 0; i < n; i++) {
            char c = detail[i];
            clean[i] = (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
        }
        report_puts(g_entries, ": ");
        report_put(g_entries, clean, n);
    }
}

bool report_has_entries() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_entries.len != 0;
}

void report_finish() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_entries.len != 0) {
        report_write_file(g_err_path, g_entries.p, g_entries.len);
        g_finished = true;
    }
}

void report_fatal_line(const char *line, size_t len) {
    // No lock_guard: a fatal report may come from a thread that holds the lock (a bad
    // descriptor met while building a report); try the lock and write regardless.
    bool locked = g_lock.try_lock();
    if (!g_fatal_started) {
        g_fatal_started = true;
        g_entries.len = 0;
    } else {
        report_puts(g_entries, "; ");
    }
    report_put(g_entries, line, len);
    report_write_file(g_err_path, g_entries.p, g_entries.len);
    if (locked)
        g_lock.unlock();
}
