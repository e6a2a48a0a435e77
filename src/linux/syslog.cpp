// The log and the system log (see syslog.h).
//
// A line is cleaned and formatted into a stack block, never into the string zone: the
// fatal path runs when a zone may be the thing that broke, and an ordinary line then
// cannot fail for want of memory either. One write() per line on a file opened for
// appending keeps lines whole when other threads (or a second process) write too.
#include "linux/syslog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/cond.h"
#include "common/str.h"
#include "common/sys_files.h"
#include "linux/sysplat.h"

namespace {

constexpr u32 k_path_max = SYS_PATH_MAX;
constexpr u32 k_stamp_len = 20; // "2026-01-31T23:59:59Z"
constexpr u32 k_tag_len = 7;    // " INFO  "
constexpr u32 k_cut_mark = 3;   // "..."
constexpr u32 k_clean_max = LOG_TEXT_MAX + k_cut_mark;
constexpr u32 k_line_max = k_stamp_len + k_tag_len + k_clean_max + 2;
constexpr u32 k_max_level = LOG_LEVEL_TRACE;
constexpr u32 k_retention_cap = 3650;
constexpr const char *k_file_name = "dovrel.log";
constexpr const char *k_rotated_suffix = "-dovrel.log";
constexpr u32 k_date_digits = 8;

struct level_info {
    const char *tag;
    u32 lowest; // the lowest LoggingLevel that writes the level
};
constexpr level_info k_levels[] = {
    {" INFO  ", 3}, {" WARN  ", 2}, {" ERROR ", 1}, {" DEBUG ", 4}, {" TRACE ", 5},
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; // rotation and writing
int g_fd = -1;
u32 g_file_date = 0;
char g_dir[k_path_max] = ""; // the log directory once log_open ran
std::atomic<u32> g_level{LOG_DEFAULT_LOGGING_LEVEL};
std::atomic<u32> g_retention{LOG_DEFAULT_RETENTION_DAYS};
std::atomic<bool> g_fatal_reported{false};
std::atomic<bool> g_console{false}; // lines are copied to standard error (console run)
std::atomic<void (*)(int, const dsc *)> g_event_hook{nullptr};
pthread_once_t g_syslog_once = PTHREAD_ONCE_INIT;

void syslog_open() {
    openlog("Dovrel", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

// Length of the UTF-8 sequence a lead byte starts (0 for a byte that starts none).
u32 utf8_lead_len(u8 c) {
    if (c >= 0xC2 && c <= 0xDF)
        return 2;
    if (c >= 0xE0 && c <= 0xEF)
        return 3;
    if (c >= 0xF0 && c <= 0xF4)
        return 4;
    return 0;
}

// Cleans a message into out (at least k_clean_max bytes): cut to LOG_TEXT_MAX at a
// character boundary with "..." appended, then every byte that is not valid UTF-8, every
// control character (C0, DEL, C1) and the line and paragraph separators become "?", so
// the result is always one line of valid UTF-8. Returns the length.
u32 clean(const char *p, u32 n, char *out) {
    u32 keep = n;
    bool cut = false;
    if (n > LOG_TEXT_MAX) {
        cut = true;
        keep = LOG_TEXT_MAX;
        // When the cut falls inside a sequence, cut before its lead byte instead.
        for (u32 back = 1; back <= 3 && back <= keep; back++) {
            u8 c = static_cast<u8>(p[keep - back]);
            if ((c & 0xC0) == 0x80)
                continue;
            u32 len = utf8_lead_len(c);
            if (len > back)
                keep -= back;
            break;
        }
    }
    u32 o = 0;
    u32 i = 0;
    while (i < keep) {
        u8 c = static_cast<u8>(p[i]);
        if (c < 0x20 || c == 0x7F) {
            out[o++] = '?';
            i++;
            continue;
        }
        if (c < 0x80) {
            out[o++] = static_cast<char>(c);
            i++;
            continue;
        }
        u32 len = utf8_lead_len(c);
        bool ok = len > 0 && i + len <= keep;
        u32 value = 0;
        if (ok) {
            value = c & (0xFF >> (len + 1));
            for (u32 k = 1; k < len && ok; k++) {
                u8 d = static_cast<u8>(p[i + k]);
                ok = (d & 0xC0) == 0x80;
                value = (value << 6) | (d & 0x3F);
            }
        }
        if (ok) {
            static constexpr u32 k_min[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = value >= k_min[len] && !(value >= 0xD800 && value <= 0xDFFF) && value <= 0x10FFFF;
        }
        if (!ok) {
            out[o++] = '?'; // only the lead byte; the walk goes on with the next
            i++;
            continue;
        }
        bool c1 = value >= 0x80 && value <= 0x9F;
        bool separator = value == 0x2028 || value == 0x2029;
        for (u32 k = 0; k < len; k++)
            out[o++] = (c1 || separator) ? '?' : p[i + k];
        i += len;
    }
    if (cut) {
        memcpy(out + o, "...", k_cut_mark);
        o += k_cut_mark;
    }
    return o;
}

bool level_passes(int level) {
    if (level < 0 || static_cast<u32>(level) > k_max_level)
        return false;
    return g_level.load(std::memory_order_relaxed) >= k_levels[level].lowest;
}

// "YYYY-MM-DDThh:mm:ssZ" + tag + text + CR LF into line; returns the length.
u32 format_line(int level, const char *text, u32 n, char *line) {
    i64 now = sys_time_now();
    time_t t = static_cast<time_t>(now);
    struct tm tm;
    gmtime_r(&t, &tm);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    u32 o = 0;
    memcpy(line, stamp, k_stamp_len);
    o += k_stamp_len;
    memcpy(line + o, k_levels[level].tag, k_tag_len);
    o += k_tag_len;
    memcpy(line + o, text, n);
    o += n;
    line[o++] = '\r';
    line[o++] = '\n';
    return o;
}

// out has k_path_max bytes; a path that does not fit is cut (and then names nothing).
void path_in_dir(char *out, const char *name) {
    if (snprintf(out, k_path_max, "%s/%s", g_dir, name) >= static_cast<int>(k_path_max))
        out[k_path_max - 1] = 0;
}

int open_file() {
    char path[k_path_max];
    path_in_dir(path, k_file_name);
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// Under the lock: the file moves to its date's name and a new one starts. Returns 0, or
// the error of opening the new file (the log is closed from then on).
int rotate_locked(u32 today) {
    char from[k_path_max], to[k_path_max], name[32];
    close(g_fd);
    g_fd = -1;
    snprintf(name, sizeof name, "%08u%s", g_file_date, k_rotated_suffix);
    path_in_dir(from, k_file_name);
    path_in_dir(to, name);
    rename(from, to); // replaces a file of that name
    g_fd = open_file();
    int e = g_fd < 0 ? errno : 0;
    g_file_date = today;
    log_prune();
    return e;
}

// The console's copy of a line: one write, so lines of different threads stay whole.
void to_console(const char *line, u32 len) {
    if (g_console.load(std::memory_order_relaxed))
        sys_write_all(STDERR_FILENO, line, len);
}

void hand_to_system_log(int level, const char *text, u32 n) {
    auto hook = g_event_hook.load();
    if (hook) {
        dsc d;
        dsc_make(&d, text, n);
        hook(level, &d);
        return;
    }
    static constexpr int k_priority[] = {LOG_INFO, LOG_WARNING, LOG_ERR};
    pthread_once(&g_syslog_once, syslog_open);
    syslog(k_priority[level], "%.*s", static_cast<int>(n), text);
}

} // namespace

// --- the log --------------------------------------------------------------------------------

bool log_open(const dsc *data_dir, const dsc *log_dir, dsc *err) {
    DSC_CHECK(data_dir);
    DSC_CHECK(log_dir);
    log_close();
    constexpr dsc k_logs = dsc_lit("/logs");
    char dir[k_path_max];
    bool fits;
    if (log_dir->length > 0) {
        fits = sys_path_z(dir, log_dir);
    } else {
        fits = data_dir->length + k_logs.length < k_path_max && sys_path_z(dir, data_dir);
        if (fits)
            memcpy(dir + data_dir->length, "/logs", k_logs.length + 1);
    }
    // The longest name made in the directory is a rotated file's.
    constexpr u32 k_longest_name = k_date_digits + 16;
    if (!fits || strlen(dir) + 1 + k_longest_name >= k_path_max)
        return sys_file_fail(err, "cannot create the log directory ", "(path too long)",
                             ENAMETOOLONG);
    dsc d;
    dsc_cstr(&d, dir);
    if (!sys_dir_ready(&d, "the log directory", err))
        return false;
    pthread_mutex_lock(&g_lock);
    snprintf(g_dir, sizeof g_dir, "%s", dir);
    g_fd = open_file();
    int e = errno;
    bool opened = g_fd >= 0;
    g_file_date = sys_local_date(sys_time_now());
    pthread_mutex_unlock(&g_lock);
    if (!opened) {
        char path[k_path_max];
        path_in_dir(path, k_file_name);
        return sys_file_fail(err, "cannot open the log file ", path, e);
    }
    return true;
}

void log_set_console(bool on) {
    g_console.store(on);
}

bool log_enabled(int level) {
    return level_passes(level);
}

void log_write(int level, const dsc *text) {
    DSC_CHECK(text);
    if (!level_passes(level))
        return;
    char cleaned[k_clean_max];
    u32 n = clean(text->pointer, text->length, cleaned);
    char line[k_line_max];
    u32 len = format_line(level, cleaned, n, line);
    u32 today = sys_local_date(sys_time_now());
    int lost = 0;
    char lost_path[k_path_max] = "";
    pthread_mutex_lock(&g_lock);
    if (g_fd >= 0 && today != g_file_date) {
        lost = rotate_locked(today);
        if (lost)
            path_in_dir(lost_path, k_file_name);
    }
    if (g_fd >= 0)
        sys_write_all(g_fd, line, len); // a full disk loses lines; the start checked the rest
    pthread_mutex_unlock(&g_lock);
    to_console(line, len);
    if (level == LOG_LEVEL_WARN || level == LOG_LEVEL_ERROR)
        hand_to_system_log(level, cleaned, n);
    if (lost) {
        // Said once: the log stays closed, so no later line rotates again.
        char why[k_path_max + 256];
        char msg[256];
        snprintf(why, sizeof why,
                 "the log file %s cannot be opened after its daily rotation (system error %d: "
                 "%s); only warnings and errors are kept from now on, in the system log",
                 lost_path, lost, strerror_r(lost, msg, sizeof msg));
        u32 wn = clean(why, static_cast<u32>(strlen(why)), cleaned);
        len = format_line(LOG_LEVEL_ERROR, cleaned, wn, line);
        to_console(line, len);
        hand_to_system_log(LOG_LEVEL_ERROR, cleaned, wn);
    }
}

void log_write_z(int level, const char *text) {
    dsc d;
    dsc_cstr(&d, text ? text : "");
    log_write(level, &d);
}

void log_concat(int level, const dsc *first, ...) {
    if (!level_passes(level))
        return;
    dsc all;
    dsc_init(&all);
    u32 st = first ? str_copy(&all, first) : SS_NORMAL;
    va_list ap;
    va_start(ap, first);
    while (cond_ok(st) && first) {
        const dsc *next = va_arg(ap, const dsc *);
        if (!next)
            break;
        st = str_append(&all, next);
    }
    va_end(ap);
    if (cond_ok(st))
        log_write(level, &all);
    else
        log_write(level, DSC("(a log message was lost: out of memory)"));
    str_free(&all);
}

void log_close() {
    pthread_mutex_lock(&g_lock);
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
    pthread_mutex_unlock(&g_lock);
}

void log_prune() {
    u32 days = g_retention.load();
    if (days == 0 || !g_dir[0])
        return;
    // The cut-off: today's local date minus the retention, through the calendar.
    time_t now = static_cast<time_t>(sys_time_now());
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_mday -= static_cast<int>(days);
    tm.tm_hour = 12; // away from any daylight-saving edge
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    time_t back = mktime(&tm);
    u32 cutoff = sys_local_date(static_cast<i64>(back));

    DIR *d = opendir(g_dir);
    if (!d)
        return;
    const size_t suffix_len = strlen(k_rotated_suffix);
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        size_t len = strlen(name);
        if (len < k_date_digits + suffix_len || name[k_date_digits] != '-' ||
            strcmp(name + len - suffix_len, k_rotated_suffix) != 0)
            continue;
        u32 date = 0;
        bool digits = true;
        for (u32 i = 0; i < k_date_digits && digits; i++) {
            digits = name[i] >= '0' && name[i] <= '9';
            date = date * 10 + static_cast<u32>(name[i] - '0');
        }
        if (!digits || date >= cutoff)
            continue;
        char path[k_path_max];
        path_in_dir(path, name);
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
            unlink(path);
    }
    closedir(d);
}

void log_configure(u32 logging_level, u32 retention_days) {
    if (logging_level < 1 || logging_level > k_max_level + 1)
        logging_level = LOG_DEFAULT_LOGGING_LEVEL;
    g_level.store(logging_level);
    g_retention.store(retention_days > k_retention_cap ? k_retention_cap : retention_days);
}

void log_fatal(const dsc *line) {
    // No descriptor check here: the report may be about a broken descriptor already.
    if (!line || !line->pointer)
        return;
    char cleaned[k_clean_max];
    u32 n = clean(line->pointer, line->length, cleaned);
    char out[k_line_max];
    u32 len = format_line(LOG_LEVEL_ERROR, cleaned, n, out);
    if (pthread_mutex_trylock(&g_lock) == 0) {
        if (g_fd >= 0)
            sys_write_all(g_fd, out, len);
        pthread_mutex_unlock(&g_lock);
    }
    to_console(out, len);
    if (!g_fatal_reported.exchange(true))
        hand_to_system_log(LOG_LEVEL_ERROR, cleaned, n);
}

void log_current_path(dsc *out) {
    DSC_CHECK(out);
    pthread_mutex_lock(&g_lock);
    char path[k_path_max] = "";
    if (g_fd >= 0)
        path_in_dir(path, k_file_name);
    pthread_mutex_unlock(&g_lock);
    dsc p;
    dsc_cstr(&p, path);
    str_copy(out, &p);
}

// --- the system log -------------------------------------------------------------------------

void event_report(int level, const dsc *text) {
    DSC_CHECK(text);
    if (level < 0 || level > LOG_LEVEL_ERROR)
        return;
    char cleaned[k_clean_max];
    u32 n = clean(text->pointer, text->length, cleaned);
    hand_to_system_log(level, cleaned, n);
}

void event_set_hook(void (*fn)(int level, const dsc *text)) {
    g_event_hook.store(fn);
}
