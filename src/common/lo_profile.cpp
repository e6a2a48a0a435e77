// The worker's LibreOffice profile (see lo_profile.h).
//
// LibreOffice reads registrymodifications.xcu at start and fuses its items over its own
// defaults, so a fresh profile with these items is all it needs. UseLocking false matters
// more than it looks: a stale ".~lock.<name>#" beside a document otherwise opens it
// read-only without a word. The substitutions are dropped as a whole when one cannot be
// built or when they would not leave room for the rest of the file.
//
// Embedded objects must run: DisableActiveContent true keeps every chart and embedded
// sheet in the loaded state, where an Office chart has no picture to show, so it is false.
// Links are kept from updating by the settings made for them instead, all of which
// LibreOffice weighs against its trusted locations:
//   - SecureURL empty: no trusted location, whatever the installation's own layers say. A
//     link of a document outside a trusted location is never updated unasked, and a
//     linked picture of such a document (BlockUntrustedRefererLinks) is never fetched;
//   - Writer's Link 0 is "never" (1 asks, 2 is "always"); Calc's Link 1 is "never" (0 is
//     "always", 2 asks); a question has no one to answer it in a worker, so it is a no.
// Impress has no such setting: it loads an object linked to a file or an address while it
// opens the presentation. Only the worker's confinement (no network, no files beyond its
// job) keeps that link from reaching anything.
#include "common/lo_profile.h"

#include "common/cond.h"
#include "common/font.h"
#include "common/str.h"
#include "common/text.h"
#include "common/sys_files.h"

namespace {

struct profile_item {
    const char *path;
    const char *property;
    const char *value;
};

const profile_item profile_items[] = {
    {"/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "3"},
    {"/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "true"},
    {"/org.openoffice.Office.Common/Security/Scripting", "DisableActiveContent", "false"},
    {"/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "true"},
    {"/org.openoffice.Office.Common/Security/Scripting", "SecureURL", ""},
    {"/org.openoffice.Office.Writer/Content/Update", "Link", "0"},
    {"/org.openoffice.Office.Calc/Content/Update", "Link", "1"},
    {"/org.openoffice.Office.Calc/Formula/Load", "OOXMLRecalcMode", "1"},
    {"/org.openoffice.Office.Calc/Formula/Load", "ODFRecalcMode", "1"},
    {"/org.openoffice.Office.Calc/Formula/Syntax", "Grammar", "1"},
    {"/org.openoffice.Office.Common/Misc", "UseLocking", "false"},
    {"/org.openoffice.Office.Jobs/Jobs/org.openoffice.Office.Jobs:Job['UpdateCheck']/Arguments",
     "AutoCheckEnabled", "false"},
    {"/org.openoffice.Office.Common/Save/Document", "LoadPrinter", "false"},
    {"/org.openoffice.Office.Common/Misc", "UseOpenCL", "false"},
    {"/org.openoffice.Office.Common/VCL", "ForceSkiaRaster", "true"},
    {"/org.openoffice.Office.Recovery/AutoSave", "Enabled", "false"},
    {"/org.openoffice.Office.Recovery/RecoveryInfo", "Enabled", "false"},
};

constexpr dsc k_head = dsc_lit("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                               "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
                               "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                               "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n");
constexpr dsc k_tail = dsc_lit("</oor:items>\n");
constexpr dsc k_replacement =
    dsc_lit("<item oor:path=\"/org.openoffice.Office.Common/Font/Substitution\"><prop "
            "oor:name=\"Replacement\" oor:op=\"fuse\"><value>true</value></prop></item>\n");

u32 add_cstr(dsc *out, const char *s) {
    dsc t;
    dsc_cstr(&t, s);
    return str_append(out, &t);
}

u32 add_item(dsc *out, const profile_item &it) {
    u32 st = add_cstr(out, "<item oor:path=\"");
    if (cond_ok(st))
        st = add_cstr(out, it.path);
    if (cond_ok(st))
        st = add_cstr(out, "\"><prop oor:name=\"");
    if (cond_ok(st))
        st = add_cstr(out, it.property);
    if (cond_ok(st))
        st = add_cstr(out, "\" oor:op=\"fuse\"><value>");
    if (cond_ok(st))
        st = add_cstr(out, it.value);
    if (cond_ok(st))
        st = add_cstr(out, "</value></prop></item>\n");
    return st;
}

u32 add_prop(dsc *out, const char *name, const dsc *value) {
    u32 st = add_cstr(out, "<prop oor:name=\"");
    if (cond_ok(st))
        st = add_cstr(out, name);
    if (cond_ok(st))
        st = add_cstr(out, "\" oor:op=\"fuse\"><value>");
    if (cond_ok(st))
        st = text_html(out, value);
    if (cond_ok(st))
        st = add_cstr(out, "</value></prop>");
    return st;
}

// The substitution items of the aliases into subs; false when one could not be built.
bool build_substitutions(dsc *subs, const dsc *aliases) {
    dsc from, to;
    u32 position = 0, count = 0;
    while (font_alias_next(aliases, &position, &count, &from, &to)) {
        u32 st = count == 1 ? str_append(subs, &k_replacement) : SS_NORMAL;
        if (cond_ok(st))
            st = add_cstr(subs, "<item oor:path=\"/org.openoffice.Office.Common/Font/Substitution/"
                                "FontPairs\"><node oor:name=\"_");
        if (cond_ok(st))
            st = dsc_append_number(subs, count - 1);
        if (cond_ok(st))
            st = add_cstr(subs, "\" oor:op=\"replace\">");
        if (cond_ok(st))
            st = add_prop(subs, "ReplaceFont", &from);
        if (cond_ok(st))
            st = add_prop(subs, "SubstituteFont", &to);
        if (cond_ok(st))
            st = add_prop(subs, "Always", DSC("true"));
        if (cond_ok(st))
            st = add_prop(subs, "OnScreenOnly", DSC("false"));
        if (cond_ok(st))
            st = add_cstr(subs, "</node></item>\n");
        if (!cond_ok(st))
            return false;
    }
    return true;
}

} // namespace

bool lo_profile_text(dsc *out, const dsc *aliases) {
    dsc subs;
    dsc_init(&subs);
    if (!build_substitutions(&subs, aliases) || subs.length > LO_PROFILE_SUBSTITUTIONS_MAX)
        str_free(&subs);
    u32 st = str_copy(out, &k_head);
    for (const profile_item &it : profile_items)
        if (cond_ok(st))
            st = add_item(out, it);
    if (cond_ok(st))
        st = str_append(out, &subs);
    if (cond_ok(st))
        st = str_append(out, &k_tail);
    str_free(&subs);
    return cond_ok(st);
}

bool lo_profile_write(const dsc *profile, const dsc *aliases) {
    dsc path, text;
    dsc_init(&path);
    dsc_init(&text);
    bool ok = lo_profile_text(&text, aliases) && sys_make_dir(profile, 0700, nullptr) &&
              cond_ok(str_concat(&path, profile, DSC("/user"), nullptr)) &&
              sys_make_dir(&path, 0700, nullptr) &&
              cond_ok(str_append(&path, DSC("/registrymodifications.xcu"))) &&
              jobfs_write(&path, text.pointer, text.length, nullptr);
    str_free(&path);
    str_free(&text);
    return ok;
}
