// A command-line driver of the outbound client, the proof keys, the discovery document
// and the WOPI operations, for the end-to-end tests against the test WOPI host. Each run
// reads the configuration named by DOVREL_CONF, loads the proof keys (where the command
// needs them), starts the client, does one thing, and prints one JSON object.
//
//   wopi_tool ensure | rotate
//   wopi_tool discovery OUT
//   wopi_tool exchange URL [LIMIT [FILE]]         one plain GET through http_exchange
//   wopi_tool resolve HOST                        host_resolves_allowed
//   wopi_tool checkfileinfo SRC TOKEN
//   wopi_tool checkfolderinfo SRC TOKEN
//   wopi_tool getfile SRC TOKEN FILE MAX
//   wopi_tool putfile SRC TOKEN LOCK FILE
//   wopi_tool lock|refreshlock|unlock SRC TOKEN LOCK
//   wopi_tool children SRC TOKEN [RELATIVE]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "common/buf.h"
#include "common/config.h"
#include "common/discovery.h"
#include "common/json.h"
#include "common/str.h"
#include "common/wopi.h"
#include "linux/httpclient.h"
#include "linux/proofkeys.h"
#include "linux/sysplat.h"
#include "kit.h"

namespace {

// The result carries its own quotation marks, so callers put it straight after a colon in the
// JSON. It is copied into r before str_free releases out.
std::string quoted(const std::string &s) {
    dsc in, out;
    dsc_make(&in, s.data(), s.size());
    dsc_init(&out);
    json_append_string(&out, &in, 8192);
    std::string r = kit_text(&out);
    str_free(&out);
    return r;
}

// Ends the run from any depth with a JSON object of its own and exit status 2, which sets it apart
// from the status 1 of a failed ensure or rotate. It must come before any other output, or stdout
// would hold two objects. Since exit does not unwind the stack, the callers' descriptors are not
// freed on this path.
[[noreturn]] void die(const std::string &why) {
    printf("{\"fatal\": %s}\n", quoted(why).c_str());
    exit(2);
}

// Filled by load_config. The exchange command reads allow_http from it directly, so load_config
// has to run first.
config g_config;

// The steps depend on their order: defaults come before the file is read, validation runs only
// when reading succeeded, and the configuration is published before the keys are loaded and the
// client starts. The first failure ends the program with the text left in err. Pass keys as false
// for commands that need no proof keys; a setup without usable keys can then still run them.
void load_config(bool keys) {
    const char *path = getenv("DOVREL_CONF");
    if (!path)
        die("DOVREL_CONF not set");
    config_defaults(&g_config);
    dsc p = kit_view(path), err;
    dsc_init(&err);
    if (!config_read_file(&g_config, &p, &err) || !config_validate(&g_config, &err))
        die("configuration: " + kit_text(&err));
    config_publish(&g_config);
    if (keys && !proof_keys_load(&g_config.config_file, &err))
        die("proof keys: " + kit_text(&err));
    if (!http_client_start(&err))
        die("HTTP client: " + kit_text(&err));
}

// Builds the members common to every WOPI command, without the enclosing braces, so that run_wopi
// can append its own. It reads c->diag without a null check, so the call must have been set up
// with diagnostics.
std::string call_result(bool ok, const WopiCall *c, const char *op_text) {
    std::string r = "\"ok\": " + std::string(ok ? "true" : "false") +
                    ", \"status\": " + std::to_string(c->status) +
                    ", \"error\": " + quoted(kit_text(&c->error));
    const WopiDiagnostics *d = c->diag;
    r += ", \"correlation_id\": " + quoted(kit_text(&d->correlation_id));
    r += ", \"server_error\": " + quoted(kit_text(&d->server_error));
    r += ", \"advice\": " + quoted(kit_text(&d->signature_advice));
    dsc line;
    dsc_init(&line);
    dsc op = kit_view(op_text);
    // The log line is built on success as well, so op_text, with its "failed" wording, appears in
    // the output even when ok is true.
    wopi_failure_text(&line, &op, c);
    r += ", \"log_line\": " + quoted(kit_text(&line));
    str_free(&line);
    return r;
}

// Callback for wopi_enumerate_children: context is the std::string that collects the entries. Each
// becomes a [name, address] pair, and the separator is written only when the list already has
// text, so two entries give ["a", "x"], ["b", "y"] with no trailing comma.
bool child(void *context, const dsc *name, const dsc *address) {
    auto *out = static_cast<std::string *>(context);
    if (!out->empty())
        *out += ", ";
    *out += "[" + quoted(kit_text(name)) + ", " + quoted(kit_text(address)) + "]";
    return true;
}

// An unknown command is noticed only in the last else, after the configuration is loaded, the
// client started and the URL parsed. A known command with too few arguments ends there too:
// getfile with argc 5 fails its argc >= 6 test and falls through to "usage".
int run_wopi(int argc, char **argv) {
    const char *cmd = argv[1];
    if (argc < 4)
        die("usage");
    load_config(true);
    url src;
    url_init(&src);
    dsc s = kit_view(argv[2]), why;
    dsc_init(&why);
    if (!url_parse(&src, &s, &why))
        die("WOPISrc: " + kit_text(&why));
    dsc token = kit_view(argv[3]);
    WopiDiagnostics diag;
    wopi_diagnostics_init(&diag);
    WopiCall c;
    wopi_call_init(&c, &src, &token, 0, &diag);
    // Each branch starts its text with a comma because it is printed directly after the members
    // from call_result. A result without extra members would leave it empty and the JSON still
    // valid.
    std::string extra;
    bool ok = false;
    const char *op_text = "operation failed";
    if (!strcmp(cmd, "checkfileinfo")) {
        FileInfo f;
        wopi_file_info_init(&f);
        ok = wopi_check_file_info(&c, &f);
        op_text = "CheckFileInfo failed";
        // The values are copied into extra here, before wopi_file_info_free releases them.
        extra = ", \"BaseFileName\": " + quoted(kit_text(&f.base_file_name)) +
                ", \"Version\": " + quoted(kit_text(&f.version)) +
                ", \"OwnerId\": " + quoted(kit_text(&f.owner_id)) +
                ", \"UserId\": " + quoted(kit_text(&f.user_id)) +
                ", \"UserFriendlyName\": " + quoted(kit_text(&f.user_friendly_name)) +
                ", \"BreadcrumbBrandName\": " + quoted(kit_text(&f.breadcrumb_brand_name)) +
                ", \"CloseUrl\": " + quoted(kit_text(&f.close_url)) +
                ", \"Size\": " + std::to_string(f.size) +
                ", \"UserCanWrite\": " + (f.user_can_write ? "true" : "false") +
                ", \"ReadOnly\": " + (f.read_only ? "true" : "false") +
                ", \"SupportsLocks\": " + (f.supports_locks ? "true" : "false") +
                ", \"SupportsUpdate\": " + (f.supports_update ? "true" : "false") +
                ", \"print_disabled\": " + (f.print_disabled ? "true" : "false");
        wopi_file_info_free(&f);
    } else if (!strcmp(cmd, "checkfolderinfo")) {
        dsc name;
        dsc_init(&name);
        ok = wopi_check_folder_info(&c, &name);
        op_text = "CheckFolderInfo failed";
        extra = ", \"FolderName\": " + quoted(kit_text(&name));
        str_free(&name);
    } else if (!strcmp(cmd, "getfile") && argc >= 6) {
        dsc file = kit_view(argv[4]);
        u64 length = 0;
        ok = wopi_get_file(&c, &file, strtoull(argv[5], nullptr, 10), &length);
        op_text = "GetFile failed";
        extra = ", \"length\": " + std::to_string(length);
    } else if (!strcmp(cmd, "putfile") && argc >= 6) {
        // The lock comes before the file here, whereas getfile has its file in argv[4].
        dsc lock = kit_view(argv[4]), file = kit_view(argv[5]), current;
        dsc_init(&current);
        struct stat st;
        // The size is taken from the file system and passed separately from the path. If stat
        // fails, 0 is passed and the operation is still called.
        u64 size = stat(argv[5], &st) == 0 ? static_cast<u64>(st.st_size) : 0;
        ok = wopi_put_file(&c, &lock, &file, size, &current);
        op_text = "PutFile failed";
        extra = ", \"lock\": " + quoted(kit_text(&current));
        str_free(&current);
    } else if ((!strcmp(cmd, "lock") || !strcmp(cmd, "refreshlock") || !strcmp(cmd, "unlock")) &&
               argc >= 5) {
        dsc lock = kit_view(argv[4]), current;
        dsc_init(&current);
        if (!strcmp(cmd, "lock"))
            ok = wopi_lock(&c, &lock, &current);
        else if (!strcmp(cmd, "refreshlock"))
            ok = wopi_refresh_lock(&c, &lock, &current);
        else
            ok = wopi_unlock(&c, &lock, &current);
        op_text = "lock operation failed";
        // The reason is read from diag rather than from an output argument: c was given the
        // address of diag in wopi_call_init.
        extra = ", \"lock\": " + quoted(kit_text(&current)) +
                ", \"lock_failure_reason\": " + quoted(kit_text(&diag.lock_failure_reason));
        str_free(&current);
    } else if (!strcmp(cmd, "children")) {
        std::string list;
        // Left unset without a fifth argument; the call below then passes nullptr, so rel is not
        // read.
        dsc rel;
        if (argc >= 5)
            rel = kit_view(argv[4]);
        ok = wopi_enumerate_children(&c, argc >= 5 ? &rel : nullptr, child, &list);
        op_text = "EnumerateChildren failed";
        extra = ", \"children\": [" + list + "]";
    } else {
        die("usage");
    }
    // The exit status is 0 even when the operation failed, so a test has to look at "ok". Printing
    // comes before the frees below because call_result reads both c and diag.
    printf("{%s%s}\n", call_result(ok, &c, op_text).c_str(), extra.c_str());
    wopi_call_free(&c);
    wopi_diagnostics_free(&diag);
    url_free(&src);
    str_free(&why);
    return 0;
}

} // namespace

// A command that lacks arguments matches no branch here and reaches run_wopi. For example,
// "discovery" alone has argc 2, which run_wopi rejects as below 4 before it loads anything.
int main(int argc, char **argv) {
    if (argc < 2)
        die("usage");
    const char *cmd = argv[1];
    dsc err;
    dsc_init(&err);
    // These two work from the configuration path alone and skip load_config, so they neither need
    // existing keys nor start the client.
    if (!strcmp(cmd, "ensure") || !strcmp(cmd, "rotate")) {
        const char *path = getenv("DOVREL_CONF");
        if (!path)
            die("DOVREL_CONF not set");
        dsc p = kit_view(path);
        bool ok =
            !strcmp(cmd, "ensure") ? proof_keys_ensure(&p, &err) : proof_keys_rotate(&p, &err);
        printf("{\"ok\": %s, \"error\": %s}\n", ok ? "true" : "false",
               quoted(kit_text(&err)).c_str());
        return ok ? 0 : 1;
    }
    if (!strcmp(cmd, "discovery") && argc >= 3) {
        load_config(true);
        // The document has to be built before discovery_copy can fetch it into b.
        if (!discovery_rebuild())
            die("cannot build the discovery document");
        buf b;
        buf_init(&b, 0, 0);
        discovery_copy(&b);
        FILE *f = fopen(argv[2], "wb");
        if (!f || fwrite(b.content.pointer, 1, b.content.length, f) != b.content.length)
            die("cannot write the document");
        fclose(f);
        printf("{\"ok\": true, \"bytes\": %llu}\n",
               static_cast<unsigned long long>(b.content.length));
        buf_free(&b);
        return 0;
    }
    if (!strcmp(cmd, "resolve") && argc >= 3) {
        load_config(false);
        dsc host = kit_view(argv[2]);
        // A refused host is a result, not a failure of the tool: the exit status stays 0 and err
        // supplies the reason.
        bool ok = host_resolves_allowed(&host, config_address_allowed, &err);
        printf("{\"ok\": %s, \"error\": %s}\n", ok ? "true" : "false",
               quoted(kit_text(&err)).c_str());
        return 0;
    }
    if (!strcmp(cmd, "exchange") && argc >= 3) {
        load_config(false);
        url u;
        url_init(&u);
        dsc s = kit_view(argv[2]), why;
        dsc_init(&why);
        if (!url_parse(&u, &s, &why))
            die("URL: " + kit_text(&why));
        HttpExchange x;
        http_exchange_init(&x);
        x.target = &u;
        x.allow_http = g_config.allow_http != 0;
        x.address_allowed = config_address_allowed;
        // Without LIMIT the value is 1 << 20, that is 1048576. FILE is recognised only after a
        // LIMIT, since it needs argc of at least 5.
        x.response_limit = argc >= 4 ? strtoull(argv[3], nullptr, 10) : (1u << 20);
        buf body;
        buf_init(&body, 0, 0);
        dsc file;
        // Exactly one target is set, to a file or to memory. Both file and body are declared
        // outside the branches because x holds their addresses until the exchange is over.
        if (argc >= 5) {
            file = kit_view(argv[4]);
            x.file_target = &file;
        } else {
            x.memory_target = &body;
        }
        // The header must be requested before the exchange runs. As the only one requested, its
        // value is read from wanted_value[0] below.
        http_exchange_want(&x, DSC("Location"));
        bool ok = http_exchange(&x);
        printf("{\"ok\": %s, \"status\": %u, \"error\": %s, \"body_length\": %llu, "
               "\"location\": %s}\n",
               ok ? "true" : "false", x.status, quoted(kit_text(&x.error)).c_str(),
               static_cast<unsigned long long>(x.body_length),
               quoted(kit_text(&x.wanted_value[0])).c_str());
        http_exchange_free(&x);
        buf_free(&body);
        url_free(&u);
        str_free(&why);
        return 0;
    }
    return run_wopi(argc, argv);
}
