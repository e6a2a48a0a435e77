// The service's configuration record: every setting with its built-in default, the values
// read from the configuration file, the derived paths, and, after validation, the parsed
// addresses, the host lists and the frame-ancestor lists of the pages.
//
// The service run fills one record at start (config_defaults, config_read_registry,
// config_validate) and publishes it with config_publish before any other thread exists;
// from then on every thread reads it through config_get without locks, and nobody writes
// it until the stop releases it. The host and address checks used by the view flow, the
// Online Viewers and the outbound client read the published record.
//
// The reading of the file itself is the platform's (linux/syscfg); this file holds the
// defaults, the checks in their order with their messages and the derived data.
#pragma once

#include "common/dsc.h"
#include "common/types.h"
#include "common/url.h"

constexpr u32 CONFIG_HOSTS_MAX = 64;                  // entries kept per host list
constexpr u32 CONFIG_AUTOSAVE_INTERVAL_SEC = 60;      // edit session autosave
constexpr u32 CONFIG_LOCK_REFRESH_INTERVAL_SEC = 600; // WOPI lock refresh

// Document kinds by extension (5, OneNote, is the view flow's own test).
constexpr int DOCUMENT_KIND_NONE = 0;
constexpr int DOCUMENT_KIND_TEXT = 1;
constexpr int DOCUMENT_KIND_WORKBOOK = 2;
constexpr int DOCUMENT_KIND_PRESENTATION = 3;
constexpr int DOCUMENT_KIND_PDF = 4;
constexpr int DOCUMENT_KIND_ONENOTE = 5;

// One parsed host list (AllowedHosts, OnlineViewerHosts).
struct config_hosts {
    u32 count;
    dsc host[CONFIG_HOSTS_MAX]; // lower case, as url_parse gives it; IPv6 without brackets
    int kind[CONFIG_HOSTS_MAX]; // URL_HOST_NAME, URL_HOST_IPV4, URL_HOST_IPV6
};

struct config {
    // Addresses and host lists as written.
    dsc external_url;
    dsc internal_url; // empty: the same as external_url
    dsc allowed_hosts;
    dsc online_viewer_hosts;
    dsc listen_address; // empty: every address of the machine
    // Numbers and yes/no values (non-zero = on), in the order of the settings table.
    u32 online_viewers_allow_http;
    u32 port;
    u32 allow_http;
    u32 allow_loopback_hosts;
    u32 max_file_size_mb;
    u32 conversion_timeout_sec;
    u32 logging_level;
    u32 log_retention_days;
    u32 threads;
    u32 max_sessions;
    u32 session_idle_minutes;
    u32 worker_memory_mb;
    u32 edit_worker_memory_mb;
    u32 sandbox_low_integrity;
    u32 sandbox_mitigations;
    u32 sandbox_restricted_sids;
    u32 enable_editing;
    u32 enable_broadcast;
    u32 enable_onenote;
    u32 reading_view_documents;
    u32 edit_timeout_sec; // 0 reads as 60, more than 3600 as 3600
    // Fixed intervals without a setting.
    u32 autosave_interval_sec;
    u32 lock_refresh_interval_sec;
    // Paths.
    dsc libreoffice_program_dir;
    dsc workbook_libreoffice_program_dir;
    dsc data_dir;
    dsc log_directory;
    dsc worker_path; // the program's directory + "/dovrelworker"
    dsc fonts_dir;
    dsc font_aliases;
    dsc cluster_lock_dir;
    // Where the configuration came from: the file, and its folder, which also holds
    // keys/, certs/ and bindings.conf.
    dsc config_file;
    dsc config_dir;
    // Derived by config_validate.
    url external;         // parsed ExternalUrl
    url internal;         // parsed effective InternalUrl
    int listen_kind;      // ListenAddress: 0 (every address), URL_HOST_IPV4 or URL_HOST_IPV6
    u8 listen_bytes[16];  // its bytes in network order (4 of them for IPv4)
    config_hosts allowed; // AllowedHosts
    dsc wopi_frame_ancestors;
    config_hosts viewer; // OnlineViewerHosts
    dsc viewer_frame_ancestors;
};

// Fills the defaults of the settings table; every string is made an empty dynamic
// string first, so this is also the record's initialisation.
void config_defaults(config *c);
// Reads the configuration file (DOVREL_CONF, else /etc/dovrel/dovrel.conf) over the
// defaults, then fills the derived paths. False with the reason in err (a dynamic
// string): a file that cannot be opened ("configuration file ... missing" and the system
// error), or a line that is refused, with its number.
bool config_read_registry(config *c, dsc *err);
// The same with an explicit file (its folder is the configuration folder).
bool config_read_file(config *c, const dsc *path, dsc *err);
// The checks in their order with their messages, then the derived data. On success also
// sets the log's level and retention.
bool config_validate(config *c, dsc *err);
// Releases every string of the record (the record is empty again).
void config_free(config *c);

// Publishes the record for every thread (null withdraws it) and returns it.
void config_publish(const config *c);
const config *config_get();

// Logs the settings' warnings (test switches on, sandbox families off) at WARN; called
// once by the application start.
void config_log_warnings(const config *c);

// WOPI host check: https (or AllowHttp on), and the host matches AllowedHosts.
bool config_host_allowed(const url *u);
// The host matches OnlineViewerHosts; false when that list is empty.
bool config_viewer_host_allowed(const dsc *host, int host_kind);
// The address policy for resolved addresses: family 4 with 4 bytes or 6 with 16 bytes.
bool config_address_allowed(int family, const u8 *bytes);
// The kind of a file by its extension (1..4, or 0 when not supported); ext (may be null)
// becomes a static descriptor of the table's spelling of the extension.
int config_document_kind(const dsc *file_name, dsc *ext);
// The match of one host against a parsed list (exact, or a name below a name entry).
bool config_hosts_match(const config_hosts *list, const dsc *host, int host_kind);

// The extension table in its order (the discovery document lists it this way).
struct document_extension {
    const char *ext;
    int kind;
};
extern const document_extension document_extensions[];
extern const u32 document_extension_count;
