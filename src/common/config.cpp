// The configuration record (see config.h): the settings table with names, types and
// defaults, the overlay of the configuration file, the derived paths, the validation in
// its fixed order, the host lists and frame-ancestor lists, and the checks that read the
// published record (config_host_allowed, config_viewer_host_allowed,
// config_address_allowed, config_document_kind).
//
// The order of the checks matters: the first failing one names itself, and the
// administrator fixes settings one message at a time, so the messages are exact and come
// in the order of the settings table.
#include "common/config.h"

#include <stddef.h>

#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"
#include "common/sys.h"
#include "common/sys_conf.h"
#include "common/sys_files.h"

namespace {

enum value_type : u8 { VALUE_TEXT, VALUE_NUMBER };

// One row drives the default, the lookup in the file and the release of a setting. The type
// decides which cast is applied at `offset`, so a VALUE_TEXT row must name a dsc field and a
// VALUE_NUMBER row a u32 field.
struct setting {
    const char *name;
    value_type type;
    size_t offset; // of the dsc or u32 in the record
    u32 number;    // default of a number
};

// Text settings have no default here: config_defaults leaves them as empty strings and
// derive_paths later fills some of the paths.
#define TEXT_SETTING(name, field)                                                                  \
    { name, VALUE_TEXT, offsetof(config, field), 0 }
#define NUMBER_SETTING(name, field, def)                                                           \
    { name, VALUE_NUMBER, offsetof(config, field), def }

// The settings table: name in the file, type, field, default.
const setting k_settings[] = {
    TEXT_SETTING("ExternalUrl", external_url),
    TEXT_SETTING("InternalUrl", internal_url),
    TEXT_SETTING("AllowedHosts", allowed_hosts),
    TEXT_SETTING("OnlineViewerHosts", online_viewer_hosts),
    TEXT_SETTING("ListenAddress", listen_address),
    NUMBER_SETTING("OnlineViewersAllowHttp", online_viewers_allow_http, 0),
    NUMBER_SETTING("Port", port, 443),
    NUMBER_SETTING("AllowHttp", allow_http, 0),
    NUMBER_SETTING("AllowLoopbackHosts", allow_loopback_hosts, 0),
    NUMBER_SETTING("MaxFileSizeMB", max_file_size_mb, 100),
    NUMBER_SETTING("ConversionTimeoutSec", conversion_timeout_sec, 120),
    NUMBER_SETTING("LoggingLevel", logging_level, 3),
    NUMBER_SETTING("LogRetentionDays", log_retention_days, 30),
    NUMBER_SETTING("Threads", threads, 16),
    NUMBER_SETTING("MaxSessions", max_sessions, 500),
    NUMBER_SETTING("SessionIdleMinutes", session_idle_minutes, 30),
    NUMBER_SETTING("WorkerMemoryMB", worker_memory_mb, 2048),
    NUMBER_SETTING("EditWorkerMemoryMB", edit_worker_memory_mb, 2048),
    NUMBER_SETTING("SandboxLowIntegrity", sandbox_low_integrity, 1),
    NUMBER_SETTING("SandboxMitigations", sandbox_mitigations, 1),
    NUMBER_SETTING("SandboxRestrictedSids", sandbox_restricted_sids, 1),
    NUMBER_SETTING("EnableEditing", enable_editing, 0),
    NUMBER_SETTING("EnableBroadcast", enable_broadcast, 0),
    NUMBER_SETTING("EnableOneNote", enable_onenote, 0),
    NUMBER_SETTING("ReadingViewDocuments", reading_view_documents, 16),
    NUMBER_SETTING("EditTimeoutSec", edit_timeout_sec, 60),
    TEXT_SETTING("LibreOfficeProgramDir", libreoffice_program_dir),
    TEXT_SETTING("WorkbookLibreOfficeProgramDir", workbook_libreoffice_program_dir),
    TEXT_SETTING("DataDir", data_dir),
    TEXT_SETTING("LogDirectory", log_directory),
    TEXT_SETTING("FontsDir", fonts_dir),
    TEXT_SETTING("FontAliases", font_aliases),
    TEXT_SETTING("ClusterLockDir", cluster_lock_dir),
};

#undef TEXT_SETTING
#undef NUMBER_SETTING

// Ranges of the checks 3..11, in their order.
struct range_check {
    // Both bounds are inclusive, and the field at `offset` must be a u32.
    size_t offset;
    u32 low, high;
    const char *message;
};
// An upper bound of 0xFFFFFFFF means no upper limit, since a u32 cannot exceed it. The bounds are
// repeated in the message texts, so change both together.
const range_check k_ranges[] = {
    {offsetof(config, port), 1, 65535, "Port is out of range"},
    {offsetof(config, max_file_size_mb), 1, 1024, "MaxFileSizeMB must be 1..1024"},
    {offsetof(config, conversion_timeout_sec), 5, 3600, "ConversionTimeoutSec must be 5..3600"},
    {offsetof(config, threads), 1, 256, "Threads must be 1..256"},
    {offsetof(config, max_sessions), 1, 100000, "MaxSessions must be 1..100000"},
    {offsetof(config, session_idle_minutes), 1, 1440, "SessionIdleMinutes must be 1..1440"},
    {offsetof(config, worker_memory_mb), 256, 0xFFFFFFFFu, "WorkerMemoryMB must be at least 256"},
    {offsetof(config, edit_worker_memory_mb), 256, 0xFFFFFFFFu,
     "EditWorkerMemoryMB must be at least 256"},
    {offsetof(config, reading_view_documents), 0, 256, "ReadingViewDocuments must be 0..256"},
};

// A level outside 1..5 falls back to this value rather than to the nearest bound.
constexpr u32 k_logging_level_fallback = 3;
constexpr u32 k_retention_cap = 3650;
constexpr u32 k_edit_timeout_zero = 60;
constexpr u32 k_edit_timeout_cap = 3600;
// Longer extensions are turned away before the table is searched. It must not drop below the
// longest entry of document_extensions, which now has four letters.
constexpr u32 k_ext_max = 8;

// Null until config_publish runs. Until then host checks refuse everything, and address checks
// refuse loopback but still judge other addresses. The record is not owned here.
const config *g_published = nullptr;

// Nothing checks the cast: the offset must come from offsetof on a dsc member, which the settings
// table guarantees through its type column.
dsc *text_field(config *c, size_t offset) {
    return reinterpret_cast<dsc *>(reinterpret_cast<char *>(c) + offset);
}
u32 *number_field(config *c, size_t offset) {
    return reinterpret_cast<u32 *>(reinterpret_cast<char *>(c) + offset);
}

// The result is false whatever becomes of the copy, so callers can write `return fail(...)` or
// `cond_ok(...) || fail(...)`.
bool fail(dsc *err, const dsc *message) {
    str_copy(err, message);
    return false;
}
bool fail_z(dsc *err, const char *message) {
    dsc m;
    dsc_cstr(&m, message);
    return fail(err, &m);
}

// Removes trailing "/" and "\" characters of a path.
u32 trim_slashes(dsc *path) {
    u32 n = path->length;
    // The n > 0 test stops the scan for a path made of slashes alone, which ends up empty.
    while (n > 0 && (path->pointer[n - 1] == '/' || path->pointer[n - 1] == '\\'))
        n--;
    // Nothing to remove, so the string is not rewritten and no status other than success can
    // arise.
    if (n == path->length)
        return SS_NORMAL;
    return str_left(path, path, static_cast<i32>(n));
}

// Sets up every slot, not just the used ones, so that hosts_free may release all of them whatever
// the count is.
void hosts_init(config_hosts *h) {
    h->count = 0;
    for (u32 i = 0; i < CONFIG_HOSTS_MAX; i++) {
        dsc_init(&h->host[i]);
        h->kind[i] = URL_HOST_NAME;
    }
}

// Goes over all slots because parse_hosts fills a slot before it raises the count. The list is
// ready for use again afterwards.
void hosts_free(config_hosts *h) {
    for (u32 i = 0; i < CONFIG_HOSTS_MAX; i++)
        str_free(&h->host[i]);
    hosts_init(h);
}

// Runs of these characters act as one separator, so "a, b;;c" has three entries and a list of
// separators alone has none.
bool separator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';';
}

// Parses a host list into out; false with "<list>: too many entries" or
// "<list>: invalid entry: <entry>" (or "out of memory") in err.
bool parse_hosts(const dsc *text, const dsc *list_name, config_hosts *out, dsc *err) {
    // Dropping the earlier entries lets the same record be validated again. It also means `out`
    // must have gone through hosts_init before the first call.
    hosts_free(out);
    url u;
    url_init(&u);
    dsc address;
    dsc_init(&address);
    bool ok = true;
    u32 i = 0;
    const char *p = text->pointer;
    const u32 n = text->length;
    while (ok) {
        while (i < n && separator(p[i]))
            i++;
        // Leaving here, before the limit is tested, lets a full list end in separators without an
        // error.
        if (i >= n)
            break;
        u32 start = i;
        while (i < n && !separator(p[i]))
            i++;
        dsc entry;
        // A view into the text as it was written, kept apart from `bare` so the error message
        // shows the entry with its "*." prefix.
        dsc_make(&entry, p + start, i - start);
        if (out->count == CONFIG_HOSTS_MAX) {
            str_concat(err, list_name, DSC(": too many entries"), nullptr);
            ok = false;
            break;
        }
        // "*.name" and ".name" mean the name and everything below it, as "name" does.
        dsc bare = entry;
        // "*.example.com" and ".example.com" both become "example.com". The prefix can go because
        // config_hosts_match accepts subdomains of every name anyway.
        if (bare.length >= 2 && bare.pointer[0] == '*' && bare.pointer[1] == '.')
            dsc_sub(&bare, &entry, 2, entry.length);
        else if (bare.length >= 1 && bare.pointer[0] == '.')
            dsc_sub(&bare, &entry, 1, entry.length);
        // A scheme is put in front so that url_parse can check the entry and tell names from IPv4
        // and IPv6 literals, by the same rules as for real addresses.
        if (!cond_ok(str_concat(&address, DSC("https://"), &bare, nullptr))) {
            ok = fail(err, DSC("out of memory"));
            break;
        }
        // A path of length 1 is the bare "/", that is, no path. Thus "example.com/docs" is refused
        // for its path and "example.com:8443" for its port; matching never looks at ports.
        if (!url_parse(&u, &address, nullptr) || u.path.length != 1 || u.port_given) {
            str_concat(err, list_name, DSC(": invalid entry: "), &entry, nullptr);
            ok = false;
            break;
        }
        // The parser's form of the host is stored, not the typed one, since config_host_allowed
        // compares it with hosts that come from the same parser. The count rises only after the
        // copy has succeeded.
        if (!cond_ok(str_copy(&out->host[out->count], &u.host))) {
            ok = fail(err, DSC("out of memory"));
            break;
        }
        out->kind[out->count] = u.host_kind;
        out->count++;
    }
    // Every way out of the loop is a break, so the two working strings are released here on
    // success and failure alike.
    url_free(&u);
    str_free(&address);
    return ok;
}

// Appends one list's sources to out: "https://" host, for a name " https://*." host, and
// with http " http://" host ":*"; one blank before each source but the very first.
u32 add_sources(dsc *out, const config_hosts *h, bool http) {
    u32 st = SS_NORMAL;
    for (u32 i = 0; cond_ok(st) && i < h->count; i++) {
        // IPv6 hosts are stored without brackets, but a source needs them around the address.
        bool v6 = h->kind[i] == URL_HOST_IPV6;
        const dsc *open = v6 ? DSC("[") : DSC("");
        const dsc *close = v6 ? DSC("]") : DSC("");
        // Looking at out->length rather than at i gives the right blank when the viewer list is
        // appended to a copy of the WOPI list.
        const dsc *lead = out->length ? DSC(" https://") : DSC("https://");
        st = str_concat(out, out, lead, open, &h->host[i], close, nullptr);
        // Only names have subdomains; a wildcard before an IP address would mean nothing.
        if (cond_ok(st) && h->kind[i] == URL_HOST_NAME)
            st = str_concat(out, out, DSC(" https://*."), &h->host[i], nullptr);
        if (cond_ok(st) && http)
            st =
                str_concat(out, out, DSC(" http://"), open, &h->host[i], close, DSC(":*"), nullptr);
    }
    return st;
}

// Check 2 for one address: one trailing "/" off, then it must parse, have no path or
// query, and be https unless AllowHttp is on.
bool check_address(const dsc *text, const char *name, bool allow_http, url *out, dsc *err) {
    // A view that can be shortened without touching the setting, so the later messages still quote
    // the text as the administrator wrote it.
    dsc value = *text;
    if (value.length > 0 && value.pointer[value.length - 1] == '/')
        dsc_sub(&value, text, 0, text->length - 1u);
    dsc why, head;
    dsc_init(&why);
    dsc_cstr(&head, name);
    bool ok = true;
    // The parse has to come first: path, query and scheme in `out` mean something only once it has
    // succeeded. `why` carries the parser's reason into the message.
    if (!url_parse(out, &value, &why)) {
        str_concat(err, &head, DSC(" is not a valid URL: "), &why, nullptr);
        ok = false;
    } else if (out->path.length != 1 || out->query.length != 0) {
        // As in the host lists, a path length of 1 is the "/" alone and counts as no path.
        str_concat(err, &head, DSC(" must not have a path or query: "), text, nullptr);
        ok = false;
    } else if (!allow_http && !out->https) {
        str_concat(err, &head, DSC(" must use https: "), text, nullptr);
        ok = false;
    }
    str_free(&why);
    return ok;
}

// One decimal dotted quad in canonical form (no leading zeros), into four bytes.
bool parse_ipv4(const char *p, u32 n, u8 *out) {
    // `out` may be partly written when the result is false, so callers must not use it then.
    u32 part = 0, i = 0;
    while (part < 4) {
        u32 start = i, value = 0;
        // At most three digits are taken, so value cannot pass 999. In "1234" the fourth digit is
        // left over and fails the test for a dot.
        while (i < n && p[i] >= '0' && p[i] <= '9' && i - start < 3)
            value = value * 10 + static_cast<u32>(p[i++] - '0');
        u32 len = i - start;
        // An empty part, a value above 255 and a leading zero are refused. "010" is ambiguous
        // because some parsers read it as octal; a single "0" is fine.
        if (len == 0 || value > 255 || (len > 1 && p[start] == '0'))
            return false;
        out[part++] = static_cast<u8>(value);
        if (part < 4) {
            if (i >= n || p[i] != '.')
                return false;
            i++;
        }
    }
    // Characters left after the fourth part, such as a port, make the whole text invalid.
    return i == n;
}

// One IPv6 literal in text form: up to eight groups of 1-4 hexadecimal digits, at most one
// "::", a dotted quad in place of the last two groups; no zone, no prefix length.
bool parse_ipv6(const char *p, u32 n, u8 *out) {
    u16 groups[8] = {};
    u32 count = 0, i = 0;
    i32 gap = -1; // how many groups stand before the "::"
    // A leading "::" is taken here because the loop expects each round to start with a group. "::"
    // alone skips the loop and gives sixteen zero bytes.
    if (n >= 2 && p[0] == ':' && p[1] == ':') {
        gap = 0;
        i = 2;
    }
    while (i < n) {
        u32 start = i, value = 0;
        // Stops after four digits, so value fits 16 bits; a fifth digit then fails the test for a
        // colon below.
        while (i < n && i - start < 4 && text_hex_value(static_cast<u8>(p[i])) >= 0)
            value = value * 16 + static_cast<u32>(text_hex_value(static_cast<u8>(p[i++])));
        if (i < n && p[i] == '.') {
            // An embedded dotted quad ends the address.
            u8 quad[4];
            // The digits just read as hexadecimal are discarded and read again from `start` as
            // decimal. The quad fills two groups, so at most six may precede it, and parse_ipv4
            // must use up the rest of the text.
            if (count > 6 || !parse_ipv4(p + start, n - start, quad))
                return false;
            groups[count++] = static_cast<u16>(quad[0] << 8 | quad[1]);
            groups[count++] = static_cast<u16>(quad[2] << 8 | quad[3]);
            break;
        }
        // An empty group, as in ":1" or ":::", or a ninth group.
        if (i == start || count == 8)
            return false;
        groups[count++] = static_cast<u16>(value);
        if (i == n)
            break;
        // A single colon at the end is refused. The test also guarantees that p[i] exists after
        // the increment that follows.
        if (p[i] != ':' || i + 1 == n)
            return false;
        i++;
        if (p[i] == ':') {
            // A second "::" would leave the number of zero groups on each side undetermined.
            if (gap >= 0)
                return false;
            gap = static_cast<i32>(count);
            i++;
        }
    }
    // Without "::" all eight groups must be written out. With it at most seven may be, so that it
    // stands for at least one zero group.
    if (gap < 0 ? count != 8 : count > 7)
        return false;
    // For "fe80::1" gap is 1, count 2 and zeros 6: group 0 stays in place and group 1 moves to 7,
    // the last two bytes. Without a gap zeros is 0 and nothing moves.
    u32 before = gap < 0 ? count : static_cast<u32>(gap);
    u32 zeros = 8 - count;
    for (u32 k = 0; k < 16; k++)
        out[k] = 0;
    for (u32 g = 0; g < count; g++) {
        u32 at = g < before ? g : g + zeros;
        // High byte first, which is network order.
        out[2 * at] = static_cast<u8>(groups[g] >> 8);
        out[2 * at + 1] = static_cast<u8>(groups[g]);
    }
    return true;
}

// ListenAddress: empty for every address, else one IPv4 or one IPv6 literal (this one with
// or without brackets); no name, no port, nothing around it.
bool check_listen_address(config *c, dsc *err) {
    // Kind 0 with zero bytes stands for every address. The reset also clears what an earlier
    // validation left, and the test at the end relies on both literal kinds being nonzero.
    c->listen_kind = 0;
    for (u8 &b : c->listen_bytes)
        b = 0;
    const dsc *v = &c->listen_address;
    if (v->length == 0)
        return true;
    const char *p = v->pointer;
    u32 n = v->length;
    if (n >= 2 && p[0] == '[' && p[n - 1] == ']') {
        p++;
        n -= 2;
        if (parse_ipv6(p, n, c->listen_bytes))
            c->listen_kind = URL_HOST_IPV6;
    } else if (parse_ipv4(p, n, c->listen_bytes)) {
        c->listen_kind = URL_HOST_IPV4;
    } else if (parse_ipv6(p, n, c->listen_bytes)) {
        // A failed parse_ipv4 may have written some bytes, as for "1::2", where it stores the 1.
        // That does no harm, since parse_ipv6 sets all sixteen when it succeeds.
        c->listen_kind = URL_HOST_IPV6;
    }
    if (c->listen_kind)
        return true;
    str_concat(err,
               DSC("ListenAddress must be one IPv4 or IPv6 address, or empty for every address: "),
               v, nullptr);
    return false;
}

bool has_quote(const dsc *s) {
    for (u32 i = 0; i < s->length; i++)
        if (s->pointer[i] == '"')
            return true;
    return false;
}

// Refuses 0.x.x.x, link-local 169.254.x.x and everything from 224 up, that is multicast, reserved
// and broadcast. Private ranges such as 10.x.x.x pass, as WOPI hosts may stand in the local
// network.
bool ipv4_allowed(const u8 *a) {
    if (a[0] == 0 || a[0] >= 224 || (a[0] == 169 && a[1] == 254))
        return false;
    if (a[0] == 127) {
        // With no published record loopback is refused.
        const config *c = config_get();
        return c && c->allow_loopback_hosts;
    }
    return true;
}

// Both ends are included: from 12 to 14 looks at three bytes.
bool all_zero(const u8 *p, u32 from, u32 to) {
    for (u32 i = from; i <= to; i++)
        if (p[i])
            return false;
    return true;
}

// Fills the paths that were not given and removes trailing slashes.
bool derive_paths(config *c, dsc *err) {
    // Runs after the file has been overlaid, because only fields still empty are filled. data_dir
    // must be settled before the log and font directories, which are built from it.
    u32 st = SS_NORMAL;
    if (c->libreoffice_program_dir.length == 0)
        syscfg_libreoffice_dir(&c->libreoffice_program_dir);
    if (c->data_dir.length == 0) {
        dsc fallback;
        dsc_cstr(&fallback, syscfg_default_data_dir());
        st = str_copy(&c->data_dir, &fallback);
    }
    // Trimming comes before the joins, so "/srv/data/" gives "/srv/data/logs" and not a double
    // slash. It also comes before log_directory is tested for being empty.
    dsc *trimmed[] = {&c->libreoffice_program_dir, &c->workbook_libreoffice_program_dir,
                      &c->data_dir, &c->log_directory};
    for (dsc *p : trimmed)
        if (cond_ok(st))
            st = trim_slashes(p);
    if (cond_ok(st) && c->log_directory.length == 0)
        st = str_concat(&c->log_directory, &c->data_dir, DSC("/logs"), nullptr);
    if (cond_ok(st) && c->fonts_dir.length == 0)
        st = str_concat(&c->fonts_dir, &c->data_dir, DSC("/fonts"), nullptr);
    // A false from sys_program_dir is not reported here; config_validate refuses an empty
    // worker_path with its own message.
    if (cond_ok(st) && sys_program_dir(&c->worker_path))
        st = str_append(&c->worker_path, DSC("/dovrelworker"));
    if (!cond_ok(st))
        return fail(err, DSC("out of memory"));
    return true;
}

} // namespace

// The extensions by kind, in the order the discovery document lists them.
const document_extension document_extensions[] = {
    {"doc", DOCUMENT_KIND_TEXT},          {"docm", DOCUMENT_KIND_TEXT},
    {"docx", DOCUMENT_KIND_TEXT},         {"dot", DOCUMENT_KIND_TEXT},
    {"dotm", DOCUMENT_KIND_TEXT},         {"dotx", DOCUMENT_KIND_TEXT},
    {"odt", DOCUMENT_KIND_TEXT},          {"rtf", DOCUMENT_KIND_TEXT},
    {"ods", DOCUMENT_KIND_WORKBOOK},      {"xls", DOCUMENT_KIND_WORKBOOK},
    {"xlsb", DOCUMENT_KIND_WORKBOOK},     {"xlsm", DOCUMENT_KIND_WORKBOOK},
    {"xlsx", DOCUMENT_KIND_WORKBOOK},     {"odp", DOCUMENT_KIND_PRESENTATION},
    {"pot", DOCUMENT_KIND_PRESENTATION},  {"potm", DOCUMENT_KIND_PRESENTATION},
    {"potx", DOCUMENT_KIND_PRESENTATION}, {"pps", DOCUMENT_KIND_PRESENTATION},
    {"ppsm", DOCUMENT_KIND_PRESENTATION}, {"ppsx", DOCUMENT_KIND_PRESENTATION},
    {"ppt", DOCUMENT_KIND_PRESENTATION},  {"pptm", DOCUMENT_KIND_PRESENTATION},
    {"pptx", DOCUMENT_KIND_PRESENTATION}, {"pdf", DOCUMENT_KIND_PDF},
};
const u32 document_extension_count = sizeof(document_extensions) / sizeof(document_extensions[0]);

// The first call on a record: the readers, the validation and config_free all work on descriptors
// set up here. The usual order is defaults, read, validate, publish.
void config_defaults(config *c) {
    for (const setting &s : k_settings) {
        if (s.type == VALUE_TEXT)
            dsc_init(text_field(c, s.offset));
        else
            *number_field(c, s.offset) = s.number;
    }
    // These two have no row in the settings table, so the file cannot change them.
    c->autosave_interval_sec = CONFIG_AUTOSAVE_INTERVAL_SEC;
    c->lock_refresh_interval_sec = CONFIG_LOCK_REFRESH_INTERVAL_SEC;
    dsc_init(&c->worker_path);
    dsc_init(&c->config_file);
    dsc_init(&c->config_dir);
    url_init(&c->external);
    url_init(&c->internal);
    c->listen_kind = 0;
    for (u8 &b : c->listen_bytes)
        b = 0;
    hosts_init(&c->allowed);
    dsc_init(&c->wopi_frame_ancestors);
    hosts_init(&c->viewer);
    dsc_init(&c->viewer_frame_ancestors);
}

// The counterpart of config_defaults. Text settings are covered by the table, but a descriptor
// outside it needs its own line in both functions. Numbers keep their values.
void config_free(config *c) {
    for (const setting &s : k_settings)
        if (s.type == VALUE_TEXT)
            str_free(text_field(c, s.offset));
    str_free(&c->worker_path);
    str_free(&c->config_file);
    str_free(&c->config_dir);
    url_free(&c->external);
    url_free(&c->internal);
    c->listen_kind = 0;
    hosts_free(&c->allowed);
    str_free(&c->wopi_frame_ancestors);
    hosts_free(&c->viewer);
    str_free(&c->viewer_frame_ancestors);
}

// Despite the name, this reads a configuration file: syscfg_path supplies its path and
// config_read_file does the rest. `dir` is only required by that call; config_dir is derived from
// the path later.
bool config_read_registry(config *c, dsc *err) {
    DSC_CHECK(err);
    dsc file, dir;
    dsc_init(&file);
    dsc_init(&dir);
    bool ok = syscfg_path(&file, &dir) ? config_read_file(c, &file, err)
                                       : fail(err, DSC("out of memory"));
    str_free(&file);
    str_free(&dir);
    return ok;
}

// Overlays the file on the values already in the record, so a setting the file lacks keeps its
// default. Fields are written as they are found, and a false result can leave the record partly
// changed.
bool config_read_file(config *c, const dsc *path, dsc *err) {
    DSC_CHECK(path);
    DSC_CHECK(err);
    syscfg_doc doc;
    syscfg_init(&doc);
    dsc why;
    dsc_init(&why);
    bool missing = false;
    bool ok = syscfg_load(&doc, path, &why, &missing);
    if (!ok) {
        // "configuration file X missing (system error 2: ...)", or ", line n: why".
        bool line = why.length > 5 && str_position(&why, DSC("line ")) == 1;
        str_concat(err, DSC("configuration file "), path, line ? DSC(", ") : DSC(" "), &why,
                   nullptr);
    }
    // The walk follows the settings table, not the file, so with several wrong types the first in
    // table order is reported.
    for (u32 i = 0; ok && i < sizeof k_settings / sizeof k_settings[0]; i++) {
        const setting &s = k_settings[i];
        dsc name;
        dsc_cstr(&name, s.name);
        const syscfg_line *l = syscfg_find(&doc, &name);
        if (!l)
            continue;
        if ((s.type == VALUE_TEXT) != l->is_text) {
            // A number written as text (or the reverse) would otherwise be dropped without
            // a word, and the service would run on the default.
            str_concat(err, DSC("configuration file "), path, DSC(", line "), nullptr);
            dsc_append_number(err, l->lineno);
            str_concat(err, err, DSC(": "), &l->name,
                       s.type == VALUE_TEXT ? DSC(" must be a text in double quotes")
                                            : DSC(" must be a number, without quotes"),
                       nullptr);
            ok = false;
        } else if (s.type == VALUE_TEXT) {
            // A successful copy skips fail; otherwise fail writes the message and makes ok false,
            // which ends the loop.
            ok = cond_ok(str_copy(text_field(c, s.offset), &l->text)) ||
                 fail(err, DSC("out of memory"));
        } else {
            *number_field(c, s.offset) = l->number;
        }
    }
    if (ok) {
        // The index counts from 1, and 0 means no slash. "/etc/x/y.conf" gives 7, so the first 6
        // characters, "/etc/x", are the directory; "/y.conf" gives "/" and "y.conf" gives ".".
        u32 slash = dsc_last_index(path, '/');
        u32 st = str_copy(&c->config_file, path);
        if (cond_ok(st))
            st = slash == 0   ? str_copy(&c->config_dir, DSC("."))
                 : slash == 1 ? str_copy(&c->config_dir, DSC("/"))
                              : str_left(&c->config_dir, path, static_cast<i32>(slash - 1));
        ok = cond_ok(st) || fail(err, DSC("out of memory"));
    }
    if (ok)
        ok = derive_paths(c, err);
    str_free(&why);
    syscfg_free(&doc);
    return ok;
}

// Besides checking, this fills the parsed addresses, the listen bytes, the host lists and the
// frame-ancestor lists. A record must pass here before config_publish, since the later checks read
// those derived fields.
bool config_validate(config *c, dsc *err) {
    DSC_CHECK(err);
    // 1-2. The addresses.
    if (c->external_url.length == 0)
        return fail(err, DSC("ExternalUrl is not set"));
    if (!check_address(&c->external_url, "ExternalUrl", c->allow_http, &c->external, err))
        return false;
    // Without InternalUrl the external address is parsed a second time into `internal`, so that
    // field is filled either way and an error names the setting that was really used.
    const bool own_internal = c->internal_url.length > 0;
    if (!check_address(own_internal ? &c->internal_url : &c->external_url,
                       own_internal ? "InternalUrl" : "ExternalUrl", c->allow_http, &c->internal,
                       err))
        return false;
    if (!check_listen_address(c, err))
        return false;
    // 3-11. The ranges.
    for (const range_check &r : k_ranges) {
        u32 v = *number_field(c, r.offset);
        if (v < r.low || v > r.high)
            return fail_z(err, r.message);
    }
    // 12-15. The paths.
    if (c->libreoffice_program_dir.length == 0)
        return fail(err, DSC("LibreOffice program directory not found"));
    if (c->data_dir.length == 0)
        return fail(err, DSC("data directory not set"));
    if (c->worker_path.length == 0)
        return fail(err, DSC("worker path not set"));
    // The workbook directory is optional: it is not tested for being empty, only for quotes.
    if (has_quote(&c->libreoffice_program_dir) || has_quote(&c->workbook_libreoffice_program_dir) ||
        has_quote(&c->data_dir) || has_quote(&c->worker_path))
        return fail(err, DSC("paths must not contain quotes"));
    // 16-18. The host lists.
    if (!parse_hosts(&c->allowed_hosts, DSC("AllowedHosts"), &c->allowed, err))
        return false;
    // Tested after parsing, because a text of blanks and commas is not empty yet holds no entry.
    // OnlineViewerHosts may be empty, which makes config_viewer_host_allowed refuse every host.
    if (c->allowed.count == 0)
        return fail(err, DSC("AllowedHosts is empty"));
    if (!parse_hosts(&c->online_viewer_hosts, DSC("OnlineViewerHosts"), &c->viewer, err))
        return false;
    // 19. The frame-ancestor lists.
    str_free(&c->wopi_frame_ancestors);
    // add_sources appends, so the list was emptied just before; otherwise a second validation
    // would repeat every source.
    u32 st = add_sources(&c->wopi_frame_ancestors, &c->allowed, c->allow_http != 0);
    // The viewer pages may be framed by all WOPI hosts and by the viewer hosts as well, so their
    // list starts as a copy of the WOPI list.
    if (cond_ok(st))
        st = str_copy(&c->viewer_frame_ancestors, &c->wopi_frame_ancestors);
    // Plain http for viewer hosts can come from either setting, while the WOPI list above heeds
    // AllowHttp alone.
    if (cond_ok(st))
        st = add_sources(&c->viewer_frame_ancestors, &c->viewer,
                         c->allow_http || c->online_viewers_allow_http);
    if (!cond_ok(st))
        return fail(err, DSC("out of memory"));
    // 20. The two values that are corrected rather than refused, and the edit timeout's
    // own rule.
    if (c->logging_level < 1 || c->logging_level > 5)
        c->logging_level = k_logging_level_fallback;
    // Only the upper end is corrected; 0 is passed on as it is.
    if (c->log_retention_days > k_retention_cap)
        c->log_retention_days = k_retention_cap;
    // 0 selects 60 seconds and 7200 becomes 3600; anything from 1 to 3600 is kept.
    if (c->edit_timeout_sec == 0)
        c->edit_timeout_sec = k_edit_timeout_zero;
    else if (c->edit_timeout_sec > k_edit_timeout_cap)
        c->edit_timeout_sec = k_edit_timeout_cap;
    // Comes last so that the log gets the corrected values, and only from a record that passed
    // every check.
    log_configure(c->logging_level, c->log_retention_days);
    return true;
}

// Stores the address, not a copy: the record must outlive every check that calls config_get and
// must not be freed while it is published.
void config_publish(const config *c) {
    g_published = c;
}

const config *config_get() {
    return g_published;
}

// Only reports. It reads the record it is given, so it works before config_publish too.
void config_log_warnings(const config *c) {
    if (c->allow_http)
        log_write(LOG_LEVEL_WARN,
                  DSC("AllowHttp is set: ExternalUrl and WOPI hosts may use plain http, so access "
                      "tokens and documents can cross the network unencrypted. This is a test "
                      "switch; remove the value on a production server."));
    if (c->allow_loopback_hosts)
        log_write(LOG_LEVEL_WARN,
                  DSC("AllowLoopbackHosts is set: addresses of this machine itself (127.0.0.0/8, "
                      "::1) are accepted for WOPI hosts and documents. This is a test switch; "
                      "remove the value on a production server."));
    if (!c->sandbox_low_integrity)
        log_write(LOG_LEVEL_WARN,
                  DSC("SandboxLowIntegrity is 0: LibreOffice shares the mount, PID, IPC and "
                      "UTS namespaces of the service, with its file system writable, so a document "
                      "that takes it over "
                      "can write wherever the service account can. Set the value back to 1 "
                      "unless LibreOffice fails without it."));
    if (!c->sandbox_mitigations)
        log_write(LOG_LEVEL_WARN,
                  DSC("SandboxMitigations is 0: LibreOffice runs without its system call filter "
                      "and may start other processes. Set the value back to 1 unless LibreOffice "
                      "fails without it."));
    if (!c->sandbox_restricted_sids)
        log_write(LOG_LEVEL_WARN,
                  DSC("SandboxRestrictedSids is 0: LibreOffice can read whatever the service "
                      "account can - the log, the documents of other conversions, the memory of "
                      "other workers. Set the value back to 1 unless LibreOffice fails without "
                      "it."));
}

// A host matches an entry that equals it or, for names, one that is a parent domain of it. An
// empty list matches nothing.
bool config_hosts_match(const config_hosts *list, const dsc *host, int host_kind) {
    DSC_CHECK(host);
    for (u32 i = 0; i < list->count; i++) {
        const dsc *e = &list->host[i];
        if (host->length == e->length && str_differs(host, e) == 0)
            return true;
        // IP addresses match only as a whole, hence both kinds must be names. The length test asks
        // for at least one character before the dot.
        if (host_kind == URL_HOST_NAME && list->kind[i] == URL_HOST_NAME &&
            host->length > e->length + 1u) {
            dsc tail;
            // Entry "example.com" has 11 characters and host "docs.example.com" 16, so the tail
            // starts at offset 4 and is ".example.com".
            dsc_sub(&tail, host, host->length - e->length - 1u, e->length + 1u);
            // The dot makes sure the match begins at a label: for "badexample.com" the tail is
            // "dexample.com", which is rejected.
            if (tail.pointer[0] == '.') {
                dsc rest;
                dsc_sub(&rest, &tail, 1, e->length);
                if (str_differs(&rest, e) == 0)
                    return true;
            }
        }
    }
    return false;
}

// Plain http passes only with AllowHttp. The port is not looked at, so an allowed host is allowed
// on every port.
bool config_host_allowed(const url *u) {
    const config *c = config_get();
    if (!c || (!u->https && !c->allow_http))
        return false;
    return config_hosts_match(&c->allowed, &u->host, u->host_kind);
}

// No scheme is checked here, because only the host is passed in.
bool config_viewer_host_allowed(const dsc *host, int host_kind) {
    const config *c = config_get();
    if (!c || c->viewer.count == 0)
        return false;
    return config_hosts_match(&c->viewer, host, host_kind);
}

// `family` is the plain number 4 or 6, not a socket constant, and any other value is refused. `b`
// holds 4 or 16 bytes in network order.
bool config_address_allowed(int family, const u8 *b) {
    if (family == 4)
        return ipv4_allowed(b);
    if (family != 6)
        return false;
    // Addresses that carry an IPv4 address are judged as that address.
    static constexpr u8 k_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr u8 k_nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    // The prefix takes twelve bytes and the IPv4 address the last four. This must stand before the
    // test for a leading zero byte, which would accept both forms because their bytes 1 to 11 are
    // not all zero.
    if (dsc_mem_equal_ct(b, k_mapped, 12) || dsc_mem_equal_ct(b, k_nat64, 12))
        return ipv4_allowed(b + 12);
    // 2002::/16 is 6to4, which carries the IPv4 address right after the prefix, in bytes 2 to 5.
    if (b[0] == 0x20 && b[1] == 0x02)
        return ipv4_allowed(b + 2);
    // fe80::/10 is link-local: the second byte runs from 0x80 to 0xbf.
    if (b[0] == 0xfe)
        return !(b[1] >= 0x80 && b[1] <= 0xbf);
    if (b[0] == 0) {
        if (!all_zero(b, 1, 11))
            return true;
        bool loopback = all_zero(b, 12, 14) && b[15] == 1;
        const config *c = config_get();
        return loopback && c && c->allow_loopback_hosts;
    }
    // ff00::/8 is multicast.
    if (b[0] == 0xff)
        return false;
    return true;
}

// Judges by the name's last extension alone; the content is not examined. `ext` may be null when
// the caller needs only the kind.
int config_document_kind(const dsc *file_name, dsc *ext) {
    DSC_CHECK(file_name);
    // Emptied first, so that every return without a match leaves an empty extension.
    if (ext)
        dsc_make(ext, nullptr, 0);
    // The index counts from 1, so it is also the zero-based offset of the character after the dot:
    // in "report.docx" it is 7, and offset 7 starts "docx". 0 means there is no dot.
    u32 dot = dsc_last_index(file_name, '.');
    if (dot == 0)
        return DOCUMENT_KIND_NONE;
    dsc e;
    dsc_sub(&e, file_name, dot, file_name->length);
    // A name that ends in a dot has an empty extension and no kind.
    if (e.length < 1 || e.length > k_ext_max)
        return DOCUMENT_KIND_NONE;
    for (const document_extension &x : document_extensions) {
        dsc t;
        dsc_cstr(&t, x.ext);
        if (t.length == e.length && str_compare_blind(&t, &e) == 0) {
            // The caller gets the table's own spelling, a view of a literal that stays valid after
            // file_name is gone.
            if (ext)
                *ext = t;
            return x.kind;
        }
    }
    return DOCUMENT_KIND_NONE;
}
