// The editor's and the reading view's page (see editpage.h).
//
// The page is static markup around one template: everything the script needs to know
// about the session is in the body's attributes (its id, kind and mode) and everything it
// shows in the page's language is either already in the markup (the template's keys,
// filled here) or in the "ui-texts" JSON element. The script asks for the document only
// once it runs, so this answer never waits on a worker or the host.
//
// The templates are assets of web/ compiled into the program (never served: the static
// route serves only the names it lists), so that their markup is edited as HTML and a
// missing one is a build fault that the page tests catch, not a runtime branch. The
// icons are one sprite (web/edit-icons.svg) put inline before the template: the
// template's buttons point at its symbols with <use>, which the policy allows because it
// stays inside the page.
//
// Everything that comes from the host or the session (the file name, the brand, the
// read-only note, the edit and close addresses) goes into the page HTML-escaped; the
// JSON texts are written by ui_texts_json, which also escapes "<", ">" and "&", so that no
// text can end the script element that holds them.
#include "common/editpage.h"

#include <cstring>

#include "common/buf.h"
#include "common/cond.h"
#include "common/config.h"
#include "common/str.h"
#include "common/uitext.h"
#include "common/view.h"

namespace {

constexpr dsc ICONS = dsc_lit("edit-icons.svg");
constexpr dsc JS_PREFIX = dsc_lit("js.");
constexpr const char *PRODUCT = "Dovrel " DOVREL_VERSION;
constexpr const char *STATIC = "/dv/static/" DOVREL_VERSION "/";

// The four templates by mode and kind.
struct edit_template {
    bool reading;
    bool sheet;
    dsc asset;
};
constexpr edit_template TEMPLATES[] = {
    {false, false, dsc_lit("edit-text.html")},
    {false, true, dsc_lit("edit-sheet.html")},
    {true, false, dsc_lit("read-text.html")},
    {true, true, dsc_lit("read-sheet.html")},
};

bool add(RequestContext *rc, const char *s) {
    return buf_add_bytes(&rc->body_buf, s, std::strlen(s));
}

// A workbook's page: the editor of a workbook, or a workbook's reading view.
bool sheet_page(const session *s) {
    return s->editor ? s->kind == DOCUMENT_KIND_WORKBOOK : s->reading_sheet;
}

const app_asset *template_of(const session *s) {
    for (const edit_template &t : TEMPLATES)
        if (t.reading == !s->editor && t.sheet == sheet_page(s))
            return app_asset_find(&t.asset);
    return nullptr;
}

void headers(RequestContext *rc, const session *s) {
    dsc *csp = app_pool_string(rc);
    dsc policy;
    dsc_cstr(&policy, EDITPAGE_POLICY);
    if (!cond_ok(str_concat(csp, &policy, app_wopi_ancestors(), nullptr)))
        rc->error = 1;
    app_set_header(rc, DSC("Content-Security-Policy"), csp);
    app_set_header(rc, DSC("Cache-Control"), DSC("no-store"));
    app_set_content_type(rc, DSC("text/html; charset=utf-8"));
    if (s->kind == DOCUMENT_KIND_PRESENTATION)
        app_set_header(rc, DSC("X-UA-Compatible"), DSC("IE=edge"));
}

// The head: the language (and its direction), the file name as title, the icon and both
// style sheets; then the body with the attributes that tell the script its mode.
void head(RequestContext *rc, const session *s, i32 lang) {
    buf *b = &rc->body_buf;
    app_page_head_only(rc, lang, &s->file_name, false, "editor.css");
    add(rc, "<body class=\"frame edit");
    bool reading = !s->editor;
    if (reading)
        add(rc, " read");
    if (s->kind == DOCUMENT_KIND_PRESENTATION)
        add(rc, " slides");
    add(rc, "\" data-product=\"");
    add(rc, PRODUCT);
    add(rc, "\" data-sid=\"");
    buf_add_bytes(b, s->id, SESSION_ID_LENGTH);
    add(rc, "\"");
    if (sheet_page(s))
        add(rc, " data-kind=\"sheet\"");
    else if (s->kind == DOCUMENT_KIND_PRESENTATION)
        add(rc, " data-kind=\"slides\"");
    if (reading)
        add(rc, " data-mode=\"read\"");
    add(rc, ">\n");
}

// The header bar: logo and name; a reading view's brand, note, status, Print and Edit
// link, or an editor's status and Save button; then Close.
void header_bar(RequestContext *rc, const session *s, i32 lang) {
    buf *b = &rc->body_buf;
    view_bar_start(rc, s, lang, !s->editor);
    add(rc, "<span id=\"status\" class=\"status\" role=\"status\"></span>");
    if (!s->editor) {
        add(rc, "<a class=\"print\" href=\"/dv/s/");
        buf_add_bytes(b, s->id, SESSION_ID_LENGTH);
        add(rc, "/view.pdf\" target=\"_blank\" rel=\"noopener\" title=\"");
        ui_text_html(b, lang, UI_BAR_PRINT_TIP);
        add(rc, "\">");
        ui_text_html(b, lang, UI_BAR_PRINT);
        add(rc, "</a>");
    } else {
        add(rc, "<button type=\"button\" id=\"b-save\" class=\"save\" title=\"");
        ui_text_html(b, lang, UI_BAR_SAVE_TIP);
        add(rc, "\">");
        ui_text_html(b, lang, UI_BAR_SAVE);
        add(rc, "</button>");
    }
    view_bar_end(rc, s, lang, !s->editor);
}

void asset(RequestContext *rc, const app_asset *a, i32 lang) {
    dsc64 t;
    if (!cond_ok(dsc64_make(&t, a->data, a->size)) || !ui_fill_template(&rc->body_buf, lang, &t))
        rc->error = 1;
}

} // namespace

void edit_frame_page(RequestContext *rc, session *s) {
    const app_asset *tmpl = template_of(s);
    dsc icons_name = ICONS;
    const app_asset *icons = app_asset_find(&icons_name);
    if (!tmpl || !icons) {
        // The build compiles every template in; a program without one cannot answer.
        rc->error = 1;
        return;
    }
    rc->status = 200;
    headers(rc, s);
    i32 lang = app_language(rc);
    head(rc, s, lang);
    header_bar(rc, s, lang);
    asset(rc, icons, lang);
    asset(rc, tmpl, lang);
    add(rc, "<script type=\"application/json\" id=\"ui-texts\">");
    ui_texts_json(&rc->body_buf, lang, &JS_PREFIX);
    add(rc, "</script>\n<script src=\"");
    add(rc, STATIC);
    add(rc, "editor.js\" defer></script>\n</body></html>\n");
}
