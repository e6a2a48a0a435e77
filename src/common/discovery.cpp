// The discovery document's text and its published copy (see discovery.h).
//
// The text is a fixed shape written line by line; every attribute value is an address
// from the validated configuration or Base64, so nothing needs escaping. The action
// tables below are the whole of what the document offers: a change of what the server
// handles is a change of these tables or of the configuration's extension table.
#include "common/discovery.h"

#include <mutex>

#include "common/cond.h"
#include "common/proof.h"
#include "common/str.h"
#include "common/vm.h"
#include "common/sys.h"
#include "common/sys_keys.h"

namespace {

constexpr dsc k_placeholders = dsc_lit("<ui=UI_LLCC&><rs=DC_LLCC&>");
// The document's own zone: the application resets "WOPI$GLOBAL" in one step at its stop,
// which must not pull the published document from under a later discovery_copy or
// rebuild (a restart of the application within one process, as tests do).
constexpr dsc k_zone_name = dsc_lit("WOPI$DISCOVERY");

// The applications of kinds 1..4, in order.
constexpr const char *k_app_names[] = {"Word", "Excel", "PowerPoint", "WordPdf"};

// The formats the browser editor edits.
constexpr const char *k_edited[] = {"docx", "docm", "odt", "xlsx", "ods"};

enum action_when { ALWAYS, EDITING, BROADCAST };

struct file_action {
    const char *name;
    action_when when;
    const char *extra; // attributes after ext="X"
    const char *route; // after the base address, before the placeholders
};

constexpr file_action k_file_actions[] = {
    {"view", ALWAYS, " default=\"true\"", "/dv/view?"},
    {"embedview", ALWAYS, "", "/dv/view?embed=1&"},
    {"interactivepreview", ALWAYS, "", "/dv/view?embed=1&"},
    {"mobileView", ALWAYS, "", "/dv/view?"},
    {"edit", EDITING, " requires=\"locks,update\"", "/dv/edit?"},
    {"present", BROADCAST, "", "/dv/present?"},
    {"attend", BROADCAST, "", "/dv/attend?"},
};

// Notebook targets and actions of the OneNote application.
constexpr const char *k_note_targets[] = {" progid=\"OneNote.Notebook\"", " ext=\"one\"",
                                          " ext=\"onetoc2\" useParent=\"true\""};

struct note_action {
    const char *name;
    bool is_default;
    const char *needs;
    const char *query;
};

constexpr note_action k_note_actions[] = {
    {"view", false, "cobalt,containers", "edit=0&"},
    {"edit", true, "cobalt,containers,update", ""},
    {"open", false, "cobalt,containers,update", ""},
    {"embedview", false, "cobalt,containers,update", "embed=1&edit=0&"},
};

std::mutex g_lock;
buf g_published;
bool g_published_init = false;

bool add_z(buf *b, const char *s) {
    dsc d;
    dsc_cstr(&d, s);
    return buf_add(b, &d);
}

bool is_edited(const char *ext) {
    for (const char *e : k_edited) {
        dsc a, b;
        dsc_cstr(&a, e);
        dsc_cstr(&b, ext);
        if (!str_differs(&a, &b))
            return true;
    }
    return false;
}

// An action address as an attribute value: the base, the route and the placeholders,
// escaped as XML requires (the placeholders' "<", ">" and "&" and the query's "&"), so
// the document is well-formed XML that hosts' parsers accept.
void add_urlsrc(buf *b, const dsc *base, const char *route, const char *query) {
    dsc r, q;
    dsc_cstr(&r, route);
    dsc_cstr(&q, query);
    buf_add_html(b, base);
    buf_add_html(b, &r);
    buf_add_html(b, &q);
    buf_add_html(b, &k_placeholders);
}

void add_app_open(buf *b, const dsc *base, const char *name) {
    add_z(b, "    <app name=\"");
    add_z(b, name);
    add_z(b, "\" favIconUrl=\"");
    buf_add_html(b, base);
    add_z(b, "/dv/static/" DOVREL_VERSION "/favicon.ico\">\n");
}

void add_zone(buf *b, const config *c, const url *zone_url, const char *scope) {
    const dsc *base = &zone_url->origin;
    add_z(b, "  <net-zone name=\"");
    add_z(b, scope);
    add_z(b, zone_url->https ? "-https\">\n" : "-http\">\n");
    for (int kind = DOCUMENT_KIND_TEXT; kind <= DOCUMENT_KIND_PDF; kind++) {
        add_app_open(b, base, k_app_names[kind - 1]);
        for (u32 i = 0; i < document_extension_count; i++) {
            const document_extension &x = document_extensions[i];
            if (x.kind != kind)
                continue;
            for (const file_action &a : k_file_actions) {
                if (a.when == EDITING && !(c->enable_editing && is_edited(x.ext)))
                    continue;
                if (a.when == BROADCAST &&
                    !(c->enable_broadcast && kind == DOCUMENT_KIND_PRESENTATION))
                    continue;
                add_z(b, "      <action name=\"");
                add_z(b, a.name);
                add_z(b, "\" ext=\"");
                add_z(b, x.ext);
                add_z(b, "\"");
                add_z(b, a.extra);
                add_z(b, " urlsrc=\"");
                add_urlsrc(b, base, a.route, "");
                add_z(b, "\"/>\n");
            }
        }
        add_z(b, "    </app>\n");
    }
    if (c->enable_onenote) {
        add_app_open(b, base, "OneNote");
        for (const note_action &a : k_note_actions) {
            for (const char *target : k_note_targets) {
                add_z(b, "      <action name=\"");
                add_z(b, a.name);
                add_z(b, "\"");
                add_z(b, target);
                if (a.is_default)
                    add_z(b, " default=\"true\"");
                add_z(b, " requires=\"");
                add_z(b, a.needs);
                add_z(b, "\" urlsrc=\"");
                add_urlsrc(b, base, "/dv/onenote?", a.query);
                add_z(b, "\"/>\n");
            }
        }
        add_z(b, "    </app>\n");
    }
    add_z(b, "  </net-zone>\n");
}

bool add_proof_key(buf *b, const proof_key_set *keys) {
    dsc v[2], m[2], e[2];
    for (int k = 0; k < 2; k++) {
        dsc_init(&v[k]);
        dsc_init(&m[k]);
        dsc_init(&e[k]);
    }
    // Index 0 is the old key, 1 the current one: the old key's attributes come first.
    bool ok = proof_public_key_of(keys, true, &v[0], &m[0], &e[0]) &&
              proof_public_key_of(keys, false, &v[1], &m[1], &e[1]);
    if (ok) {
        add_z(b, "  <proof-key oldvalue=\"");
        buf_add(b, &v[0]);
        add_z(b, "\" oldmodulus=\"");
        buf_add(b, &m[0]);
        add_z(b, "\" oldexponent=\"");
        buf_add(b, &e[0]);
        add_z(b, "\" value=\"");
        buf_add(b, &v[1]);
        add_z(b, "\" modulus=\"");
        buf_add(b, &m[1]);
        add_z(b, "\" exponent=\"");
        buf_add(b, &e[1]);
        add_z(b, "\"/>\n");
    }
    for (int k = 0; k < 2; k++) {
        str_free(&v[k]);
        str_free(&m[k]);
        str_free(&e[k]);
    }
    return ok;
}

u32 document_zone() {
    return vm_find_or_create_zone(&k_zone_name, VM_FIRST_FIT, 0, VM_DEFAULT_EXTEND);
}

// Swaps the built document in; the previous one is freed after the lock is left.
void publish(buf *built) {
    buf previous;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_published_init) {
            buf_init(&g_published, built->zone, DISCOVERY_MAX);
            g_published_init = true;
        }
        previous = g_published;
        g_published = *built;
    }
    buf_free(&previous);
}

// Builds from the configuration and keys into a new buffer of the global zone.
bool build_into(const proof_key_set *keys, buf *out) {
    const config *c = config_get();
    u32 zone = document_zone();
    buf_init(out, zone, DISCOVERY_MAX);
    if (!c || !zone)
        return false;
    if (!discovery_build(c, keys, out)) {
        buf_free(out);
        return false;
    }
    return true;
}

} // namespace

bool discovery_build(const config *c, const proof_key_set *keys, buf *out) {
    add_z(out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<wopi-discovery>\n");
    add_zone(out, c, &c->internal, "internal");
    add_zone(out, c, &c->external, "external");
    if (!add_proof_key(out, keys))
        return false;
    add_z(out, "</wopi-discovery>\n");
    return !out->failed;
}

bool discovery_rebuild() {
    buf b;
    if (!build_into(nullptr, &b))
        return false;
    publish(&b);
    return true;
}

void discovery_copy(buf *target) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_published_init && g_published.content.length)
        buf_add64(target, &g_published.content);
}

bool discovery_reload() {
    const config *c = config_get();
    dsc err;
    dsc_init(&err);
    proof_key_set *keys = nullptr;
    buf b;
    bool ok = false;
    if (!c) {
        str_copy(&err, DSC("no configuration"));
    } else if (proof_keys_open(&c->config_file, &keys, &err)) {
        if (build_into(keys, &b)) {
            proof_keys_install(keys);
            publish(&b);
            ok = true;
        } else {
            proof_keys_free(keys);
            str_copy(&err, DSC("cannot build the discovery document (proof keys unavailable?)"));
        }
    }
    if (ok) {
        log_write(LOG_LEVEL_INFO, DSC("proof keys reloaded"));
        event_report(0, DSC("proof keys reloaded"));
    } else {
        log_concat(LOG_LEVEL_ERROR, DSC("proof key reload failed: "), &err, nullptr);
    }
    str_free(&err);
    return ok;
}

void discovery_release() {
    buf previous;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_published_init)
            return;
        previous = g_published;
        buf_init(&g_published, previous.zone, DISCOVERY_MAX);
    }
    buf_free(&previous);
}
