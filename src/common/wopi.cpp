// The WOPI operations (see wopi.h): one table row per operation, one function that
// builds, signs and sends the request and collects the diagnostics, and the readers of
// the JSON answers.
#include "common/wopi.h"

#include <stddef.h>

#include "common/buf.h"
#include "common/cond.h"
#include "common/config.h"
#include "common/json.h"
#include "common/proof.h"
#include "common/str.h"
#include "common/text.h"
#include "common/sys.h"
#include "common/sys_http.h"
#include "common/sys_keys.h"

namespace {

constexpr u32 k_status_ok = 200;
constexpr u32 k_uuid_bytes = 16;
constexpr u32 k_advice_scan = 512; // bytes of the host's error searched for SIGNATURE

// wopi_request_url writes this as the last parameter and run searches for it to measure the token
// behind it, so both have to use the same spelling.
constexpr dsc k_token_param = dsc_lit("access_token=");

// The operations' fixed parts.
struct op_row {
    // Goes between the source's path and its query, so "/contents" turns a path /files/7 into
    // /files/7/contents.
    const char *suffix;
    const char *method;
    const char *override_value; // null: no "X-WOPI-Override"
    bool lock_headers;          // reads "X-WOPI-LockFailureReason" and "X-WOPI-Lock"
};

// The file and the folder query are the same bare GET; which of the two the host answers depends
// on the address in the call's src.
constexpr op_row k_check_file_info = {"", "GET", nullptr, false};
constexpr op_row k_check_folder_info = {"", "GET", nullptr, false};
constexpr op_row k_get_file = {"/contents", "GET", nullptr, false};
constexpr op_row k_put_file = {"/contents", "POST", "PUT", true};
constexpr op_row k_lock = {"", "POST", "LOCK", true};
constexpr op_row k_refresh_lock = {"", "POST", "REFRESH_LOCK", true};
constexpr op_row k_unlock = {"", "POST", "UNLOCK", true};
constexpr op_row k_enumerate_children = {"/children", "GET", nullptr, false};

// The wanted response headers, in the exchange's order.
constexpr dsc k_h_server_error = dsc_lit("X-WOPI-ServerError");
constexpr dsc k_h_machine = dsc_lit("X-WOPI-MachineName");
constexpr dsc k_h_sp_guid = dsc_lit("SPRequestGuid");
constexpr dsc k_h_lock_reason = dsc_lit("X-WOPI-LockFailureReason");
constexpr dsc k_h_lock = dsc_lit("X-WOPI-Lock");

// Extra arguments of one request.
struct op_args {
    // Callers start from a zeroed op_args and set what their operation needs. A null lock,
    // relative_target or max_size leaves its header out of the request.
    const dsc *lock;            // "X-WOPI-Lock"
    const dsc *relative_target; // "X-WOPI-RelativeTarget" (already UTF-7)
    const dsc *max_size;        // "X-WOPI-MaxExpectedSize" (decimal)
    buf *memory;                // the answer's body
    u64 limit;
    const dsc *file_target;
    const dsc *upload_file;
    u64 upload_length;
    u32 budget_ms;     // the operation's standard time, when the call names none
    dsc *current_lock; // out: "X-WOPI-Lock" of the answer
    u64 body_length;   // out: bytes of a 200 answer's body
};

// For strings that hold the access token: the bytes are overwritten before the memory is given
// back, so the secret does not linger in freed memory.
void wipe_free(dsc *s) {
    if (s->length)
        dsc_wipe(s);
    str_free(s);
}

// A parsed request address: its query ends with the token.
void url_wipe_free(url *u) {
    if (u->query.length)
        dsc_wipe(&u->query);
    url_free(u);
}

// Compares without regard to case by raising each byte of the text to upper case against the
// upper-case word. A text shorter than the word's 9 bytes never enters the loop, because i + n
// already exceeds len at i = 0.
bool contains_signature(const dsc *text) {
    static constexpr char k_word[] = "SIGNATURE";
    constexpr u32 n = sizeof k_word - 1;
    // The host chooses the length of this text, so the search is bounded: with the limit of 512
    // bytes the last start tried is 503.
    u32 len = text->length < k_advice_scan ? text->length : k_advice_scan;
    for (u32 i = 0; i + n <= len; i++) {
        u32 k = 0;
        while (k < n &&
               str_upcase_byte(static_cast<u8>(text->pointer[i + k])) == static_cast<u8>(k_word[k]))
            k++;
        if (k == n)
            return true;
    }
    return false;
}

// The advice for a host that rejects this server's signature. The address is given in
// upper case, as it was signed, but with the token's value left out: the token is a
// secret, and its length is what an administrator compares.
void make_advice(dsc *out, const dsc *address, u32 encoded_token_length, const dsc *token,
                 u64 timestamp) {
    dsc shown, upper, number;
    // A view into address, not a copy, that ends right after "access_token=". It has to be cut by
    // the encoded length, since the address carries the token percent-encoded.
    dsc_sub(&shown, address, 0, address->length - encoded_token_length);
    dsc_init(&upper);
    dsc_init(&number);
    str_upcase(&upper, &shown);
    str_free(out);
    str_concat(out,
               DSC("; the host checks this server's signature with the public key it read "
                   "from discovery when it was connected - no longer the right one after this "
                   "server was installed anew or its proof keys were rotated twice. On a "
                   "SharePoint server: Update-SPWOPIProofKey. If that does not help, compare "
                   "with the host's log what was signed: the URL '"),
               &upper, DSC("<token>' followed by the token ("), nullptr);
    // This is the length of the plain token, which is what proof_sign was given, and not the
    // encoded length that was cut from the address above.
    dsc_append_number(out, token->length);
    str_append(out, DSC(" bytes), and the time stamp "));
    dsc_append_number(out, timestamp);
    str_free(&upper);
    str_free(&number);
}

// Always returns false, so a caller can set the error and its own result in one statement, as in
// ok = fail(c, ...).
bool fail(WopiCall *c, const dsc *text) {
    str_copy(&c->error, text);
    return false;
}

// Builds, signs and sends one request; fills status and diagnostics. True when an answer
// came.
bool run(WopiCall *c, const op_row *op, op_args *a) {
    // What an earlier request left in c and its diagnostics is cleared first, so a WopiCall can be
    // used again and a failure text does not mix two answers. A status that is still 0 afterwards
    // means that no answer came.
    str_free(&c->error);
    c->status = 0;
    WopiDiagnostics *d = c->diag;
    // The reference is made only when there is none yet. Requests that share one WopiDiagnostics
    // therefore carry the same correlation id, and a caller can put in its own beforehand.
    if (!d->correlation_id.length && !wopi_reference(&d->correlation_id))
        return fail(c, DSC("out of memory"));
    str_free(&d->server_error);
    str_free(&d->machine_name);
    str_free(&d->lock_failure_reason);
    str_free(&d->signature_advice);
    str_free(&d->sp_request_guid);

    url target;
    url_init(&target);
    dsc address, suffix;
    dsc_init(&address);
    dsc_cstr(&suffix, op->suffix);
    // address is the text form of target, so the address that gets signed is the one that gets
    // sent. Both can be partly filled after a failure and hold the token, hence the wiping on this
    // path too.
    if (!wopi_request_url(c->src, &suffix, c->token, &target, &address)) {
        url_wipe_free(&target);
        wipe_free(&address);
        return fail(c, DSC("cannot build the request URL"));
    }
    // The encoded token is the address's tail (after "access_token=").
    i32 at = 0;
    // Keeps the last match, because the source's own query may already contain "access_token=" and
    // the real token is appended after it. Positions count from 1, and 0 ends the loop.
    for (i32 p = 0; (p = str_position(&address, &k_token_param, p + 1)) > 0;)
        at = p;
    // Example: in an address of 50 bytes with the parameter at position 31, 30 bytes precede it
    // and the name with its "=" takes 13, which leaves 50 - 30 - 13 = 7 bytes of encoded token.
    u32 encoded_token_length =
        at > 0 ? address.length - static_cast<u32>(at - 1) - k_token_param.length : 0;

    // Read once and used for the signature, the X-WOPI-TimeStamp header and the advice. The host
    // checks the proof against the stamp it receives, so a second reading could make a good
    // signature fail.
    u64 timestamp = proof_keys_timestamp();
    dsc proof, proof_old, stamp, bearer;
    dsc_init(&proof);
    dsc_init(&proof_old);
    dsc_init(&stamp);
    dsc_init(&bearer);
    // Makes two proofs, sent as X-WOPI-Proof and X-WOPI-ProofOld, so that a host which still holds
    // the key from before a rotation can match one of them.
    bool ok = proof_sign(c->token, &address, timestamp, &proof, &proof_old);
    if (!ok) {
        fail(c, DSC("cannot sign the request (proof key unavailable)"));
    } else {
        dsc_append_number(&stamp, timestamp);
        str_concat(&bearer, DSC("Bearer "), c->token, nullptr);

        HttpExchange x;
        http_exchange_init(&x);
        // The exchange holds pointers to target and method, so both must stay alive until
        // http_exchange has returned.
        x.target = &target;
        x.response_limit = a->limit;
        x.memory_target = a->memory;
        x.file_target = a->file_target;
        const config *cfg = config_get();
        // Without a configuration plain HTTP is refused.
        x.allow_http = cfg && cfg->allow_http;
        x.address_allowed = config_address_allowed;
        dsc method;
        dsc_cstr(&method, op->method);
        x.method = &method;
        x.upload_file = a->upload_file;
        x.upload_length = a->upload_length;
        // A deadline set on the call wins, then the operation's own budget, which file transfers
        // derive from their size, then the metadata budget.
        x.deadline_ms = c->deadline_ms ? c->deadline_ms
                        : a->budget_ms ? a->budget_ms
                                       : WOPI_METADATA_BUDGET_MS;

        dsc version, override_value;
        dsc_cstr(&version, WOPI_CLIENT_VERSION);
        http_exchange_header(&x, DSC("X-WOPI-Proof"), &proof);
        http_exchange_header(&x, DSC("X-WOPI-ProofOld"), &proof_old);
        http_exchange_header(&x, DSC("X-WOPI-TimeStamp"), &stamp);
        http_exchange_header(&x, DSC("Authorization"), &bearer);
        http_exchange_header(&x, DSC("X-WOPI-ClientVersion"), &version);
        http_exchange_header(&x, DSC("X-WOPI-CorrelationId"), &d->correlation_id);
        if (op->override_value) {
            dsc_cstr(&override_value, op->override_value);
            http_exchange_header(&x, DSC("X-WOPI-Override"), &override_value);
        }
        if (a->lock)
            http_exchange_header(&x, &k_h_lock, a->lock);
        if (a->relative_target)
            http_exchange_header(&x, DSC("X-WOPI-RelativeTarget"), a->relative_target);
        if (a->max_size)
            http_exchange_header(&x, DSC("X-WOPI-MaxExpectedSize"), a->max_size);

        // The order of these calls fixes the indices of wanted_value below: 0 server error, 1
        // machine name, 2 SPRequestGuid, 3 lock failure reason, 4 lock. A header added in between
        // shifts the ones after it.
        http_exchange_want(&x, &k_h_server_error);
        http_exchange_want(&x, &k_h_machine);
        http_exchange_want(&x, &k_h_sp_guid);
        if (op->lock_headers) {
            http_exchange_want(&x, &k_h_lock_reason);
            http_exchange_want(&x, &k_h_lock);
        }

        // True means only that the host answered. The status may still be an error, which is why
        // callers compare c->status themselves.
        ok = http_exchange(&x);
        if (!ok) {
            str_copy(&c->error, DSC("WOPI host not reachable"));
            if (x.error.length)
                str_concat(&c->error, &c->error, DSC(": "), &x.error, nullptr);
        } else {
            c->status = x.status;
            a->body_length = x.body_length;
            str_copy(&d->server_error, &x.wanted_value[0]);
            str_copy(&d->machine_name, &x.wanted_value[1]);
            str_copy(&d->sp_request_guid, &x.wanted_value[2]);
            // Indices 3 and 4 were requested only for operations with lock_headers, so they may be
            // read only under the same condition.
            if (op->lock_headers) {
                str_copy(&d->lock_failure_reason, &x.wanted_value[3]);
                if (a->current_lock)
                    str_copy(a->current_lock, &x.wanted_value[4]);
            }
            // Runs while address and the token are still at hand, since both go into the advice
            // and address is wiped below.
            if (contains_signature(&d->server_error))
                make_advice(&d->signature_advice, &address, encoded_token_length, c->token,
                            timestamp);
        }
        http_exchange_free(&x);
    }
    str_free(&proof);
    str_free(&proof_old);
    str_free(&stamp);
    wipe_free(&bearer);
    wipe_free(&address);
    url_wipe_free(&target);
    return ok;
}

// --- CheckFileInfo's members -------------------------------------------------------------

enum member_kind : u8 { M_STRING, M_SIZE, M_FLAG };

struct member_row {
    const char *name;
    member_kind kind;
    size_t offset; // of the dsc or bool in FileInfo
};

#define STRING_MEMBER(n, f)                                                                        \
    { n, M_STRING, offsetof(FileInfo, f) }
#define FLAG_MEMBER(n, f)                                                                          \
    { n, M_FLAG, offsetof(FileInfo, f) }

// BaseFileName has to stay the first row, because info_member recognises it by index 0. Several
// names may share one field, as DisablePrint and HidePrintOption do; a name itself belongs in one
// row only, since the search ends at the first match.
constexpr member_row k_members[] = {
    STRING_MEMBER("BaseFileName", base_file_name),
    STRING_MEMBER("Version", version),
    STRING_MEMBER("OwnerId", owner_id),
    STRING_MEMBER("UserId", user_id),
    STRING_MEMBER("UserFriendlyName", user_friendly_name),
    STRING_MEMBER("BreadcrumbBrandName", breadcrumb_brand_name),
    STRING_MEMBER("CloseUrl", close_url),
    STRING_MEMBER("HostEditUrl", host_edit_url),
    {"Size", M_SIZE, offsetof(FileInfo, size)},
    FLAG_MEMBER("DisablePrint", print_disabled),
    FLAG_MEMBER("HidePrintOption", print_disabled),
    FLAG_MEMBER("DisableExport", export_disabled),
    FLAG_MEMBER("HideExportOption", export_disabled),
    FLAG_MEMBER("RestrictedWebViewOnly", restricted),
    FLAG_MEMBER("ProtectInClient", restricted),
    FLAG_MEMBER("WebEditingDisabled", web_editing_disabled),
    FLAG_MEMBER("UserCanWrite", user_can_write),
    FLAG_MEMBER("ReadOnly", read_only),
    FLAG_MEMBER("SupportsUpdate", supports_update),
    FLAG_MEMBER("SupportsLocks", supports_locks),
    FLAG_MEMBER("SupportsGetLock", supports_get_lock),
};
constexpr u32 k_member_count = sizeof k_members / sizeof k_members[0];

struct info_state {
    // The fields below are written through their byte offsets from this object, so a row's kind
    // must agree with the type of the field it names.
    FileInfo *info;
    // Counts by table row, not by field, so two different names that share a field are not taken
    // for duplicates.
    u8 seen[k_member_count];
    bool base_present; // BaseFileName came as a string
};

bool key_is(const dsc *key, const char *name) {
    dsc n;
    dsc_cstr(&n, name);
    if (key->length != n.length)
        return false;
    for (u32 i = 0; i < n.length; i++)
        if (key->pointer[i] != n.pointer[i])
            return false;
    return true;
}

// Called by json_members for each member of the answer. Names outside the table are passed over;
// returning false ends the parse and makes the whole answer count as invalid.
bool info_member(void *context, const dsc *key, const json_value *v) {
    auto *s = static_cast<info_state *>(context);
    char *base = reinterpret_cast<char *>(s->info);
    for (u32 i = 0; i < k_member_count; i++) {
        const member_row &m = k_members[i];
        if (!key_is(key, m.name))
            continue;
        switch (m.kind) {
        case M_STRING:
            // The occurrence counts whatever the value's type, so a null followed by a string is a
            // duplicate as well. The first value is kept, and wopi_parse_file_info rejects the
            // answer afterwards.
            if (s->seen[i]++)
                s->info->duplicate = true;
            else if (v->type == JSON_STRING) {
                if (!cond_ok(str_copy(reinterpret_cast<dsc *>(base + m.offset), &v->text)))
                    return false;
                if (i == 0)
                    s->base_present = true;
            }
            break;
        case M_SIZE:
            if (s->seen[i]++)
                s->info->duplicate = true;
            // A size that is a string, a fraction or negative ends the parse. The check for a
            // negative number must come before the cast, which would turn -1 into the largest u64.
            if (v->type != JSON_NUMBER || !v->is_integer || v->number < 0)
                return false;
            s->info->size = static_cast<u64>(v->number);
            s->info->size_present = true;
            break;
        case M_FLAG:
            // A flag is only ever raised. With HidePrintOption true and DisablePrint false the
            // result is print_disabled in either order, so the stricter member wins; other types
            // leave the field as it was.
            if (v->type == JSON_TRUE)
                *reinterpret_cast<bool *>(base + m.offset) = true;
            break;
        }
        return true;
    }
    return true;
}

struct folder_state {
    dsc *name;
    bool found;
};

bool folder_member(void *context, const dsc *key, const json_value *v) {
    auto *s = static_cast<folder_state *>(context);
    // A FolderName of another type is passed over, and the caller then reports it as lacking.
    if (key_is(key, "FolderName") && v->type == JSON_STRING) {
        if (!cond_ok(str_copy(s->name, &v->text)))
            return false;
        s->found = true;
    }
    return true;
}

// The parser delivers an array's elements one member at a time. This state gathers the name and
// address of the element at index until a member of another element, or the end of the array,
// shows that it is complete.
struct children_state {
    wopi_child_fn fn;
    void *context;
    u32 index;
    bool open; // an element is being collected
    dsc name, address;
    bool has_name, has_address;
    // Counts the elements given to fn; zero after the first array makes wopi_enumerate_children
    // try the second one.
    u32 handed;
    // Tells a stop asked for by fn from a parse error, since both end the walk with false.
    bool stopped;
};

// Hands the collected element over when it has both members.
bool children_flush(children_state *s) {
    // An element that lacks Name or Url is dropped silently and the walk goes on. The state is
    // emptied in either case, so nothing of one element can leak into the next; fn must copy what
    // it wants to keep, as both strings are freed here.
    bool go_on = true;
    if (s->open && s->has_name && s->has_address) {
        s->handed++;
        go_on = s->fn(s->context, &s->name, &s->address);
        if (!go_on)
            s->stopped = true;
    }
    s->open = false;
    s->has_name = s->has_address = false;
    str_free(&s->name);
    str_free(&s->address);
    return go_on;
}

bool children_member(void *context, u32 index, const dsc *key, const json_value *v) {
    auto *s = static_cast<children_state *>(context);
    // A changed index means the previous element is finished. It has to be handed over before
    // s->index is overwritten and new members are stored.
    if (s->open && index != s->index && !children_flush(s))
        return false;
    s->open = true;
    s->index = index;
    if (v->type != JSON_STRING)
        return true;
    // The first string of each name counts and later ones in the same element are ignored. When
    // the copy fails, has_name stays false and the walk ends as an error.
    if (key_is(key, "Name") && !s->has_name) {
        s->has_name = cond_ok(str_copy(&s->name, &v->text));
        return s->has_name;
    }
    if (key_is(key, "Url") && !s->has_address) {
        s->has_address = cond_ok(str_copy(&s->address, &v->text));
        return s->has_address;
    }
    return true;
}

// Drops a collected element without handing it over.
void children_discard(children_state *s) {
    s->open = false;
    s->has_name = s->has_address = false;
    str_free(&s->name);
    str_free(&s->address);
}

// Reads one array of the children's answer; false when the body is not valid. A listing
// the caller stopped is a success.
bool children_walk(const dsc64 *body, const char *array, children_state *s) {
    dsc key;
    dsc_cstr(&key, array);
    bool ok = json_array_members(body, &key, children_member, s);
    // No further index follows the last element, so it would be lost without this call. After a
    // stop it must not run, as fn has already declined more.
    if (ok && !s->stopped)
        children_flush(s); // the last element
    children_discard(s);
    return ok || s->stopped;
}

// A view of a host's text cut to max bytes and made safe for a log line.
void clipped(dsc *out, const dsc *in, u64 max) {
    text_clip(out, in, max);
}

} // namespace

// Needed before the first request, because run frees these strings before it fills them.
void wopi_diagnostics_init(WopiDiagnostics *d) {
    dsc_init(&d->correlation_id);
    dsc_init(&d->server_error);
    dsc_init(&d->machine_name);
    dsc_init(&d->lock_failure_reason);
    dsc_init(&d->signature_advice);
    dsc_init(&d->sp_request_guid);
}

void wopi_diagnostics_free(WopiDiagnostics *d) {
    str_free(&d->correlation_id);
    str_free(&d->server_error);
    str_free(&d->machine_name);
    str_free(&d->lock_failure_reason);
    str_free(&d->signature_advice);
    str_free(&d->sp_request_guid);
}

// The zeros matter to the parser: it raises flags but does not lower them, and it reads duplicate
// and size_present as its verdict.
void wopi_file_info_init(FileInfo *f) {
    dsc_init(&f->base_file_name);
    dsc_init(&f->version);
    dsc_init(&f->owner_id);
    dsc_init(&f->user_id);
    dsc_init(&f->user_friendly_name);
    dsc_init(&f->breadcrumb_brand_name);
    dsc_init(&f->close_url);
    dsc_init(&f->host_edit_url);
    f->size = 0;
    f->size_present = false;
    f->print_disabled = f->export_disabled = f->restricted = false;
    f->web_editing_disabled = f->user_can_write = f->read_only = false;
    f->supports_update = f->supports_locks = f->supports_get_lock = false;
    f->duplicate = false;
}

void wopi_file_info_free(FileInfo *f) {
    str_free(&f->base_file_name);
    str_free(&f->version);
    str_free(&f->owner_id);
    str_free(&f->user_id);
    str_free(&f->user_friendly_name);
    str_free(&f->breadcrumb_brand_name);
    str_free(&f->close_url);
    str_free(&f->host_edit_url);
    // Leaves the object ready to be filled again, with no flag or size of the old file left over.
    wopi_file_info_init(f);
}

// Keeps the pointers to src, token and diag without copying, so all three must outlive the call
// object. A deadline of 0 selects the operation's own budget.
void wopi_call_init(WopiCall *c, const url *src, const dsc *token, u32 zone,
                    WopiDiagnostics *diag) {
    c->src = src;
    c->token = token;
    c->zone = zone;
    c->diag = diag;
    c->deadline_ms = 0;
    c->status = 0;
    dsc_init(&c->error);
}

u32 wopi_file_budget_ms(u64 bytes) {
    constexpr u64 mib = 1ull << 20;
    // Rounds up to whole MiB: 0 bytes give 0, 1 byte gives 1, and 1048577 bytes give 2.
    u64 extra = (bytes + mib - 1) / mib;
    u64 cap = (WOPI_FILE_BUDGET_MAX_MS - WOPI_FILE_BUDGET_BASE_MS) / WOPI_FILE_BUDGET_MS_PER_MIB;
    // Capping the count before the multiplication keeps the product small and the sum at or below
    // WOPI_FILE_BUDGET_MAX_MS, so the cast to u32 loses nothing.
    if (extra > cap)
        extra = cap;
    return static_cast<u32>(WOPI_FILE_BUDGET_BASE_MS + extra * WOPI_FILE_BUDGET_MS_PER_MIB);
}

void wopi_call_free(WopiCall *c) {
    str_free(&c->error);
}

// Builds origin, path, suffix, "?", the source's own query if it has one, then the token. With the
// query a=1 the address ends in ?a=1&access_token= and the encoded token; run relies on the token
// being last.
bool wopi_request_url(const url *src, const dsc *suffix, const dsc *token, url *out, dsc *text) {
    dsc built, why;
    dsc_init(&built);
    dsc_init(&why);
    bool ok = cond_ok(str_concat(&built, &src->origin, &src->path, suffix, DSC("?"), nullptr));
    if (ok && src->query.length)
        ok = cond_ok(str_concat(&built, &built, &src->query, DSC("&"), nullptr));
    ok = ok && cond_ok(str_append(&built, &k_token_param)) &&
         cond_ok(text_pct_encode(&built, token));
    ok = ok && url_parse(out, &built, &why);
    // The text is taken from the parsed result and not from built, so that any difference the
    // parser makes is also in the text that is signed.
    ok = ok && cond_ok(url_text(text, out));
    wipe_free(&built);
    str_free(&why);
    return ok;
}

bool wopi_reference(dsc *out) {
    u8 b[k_uuid_bytes];
    if (!sys_random(b, sizeof b))
        return false;
    // The upper half of byte 6 becomes 4 and the top two bits of byte 8 become 10, so 0xAB turns
    // into 0x4B and 0xFF into 0xBF. The other 122 bits stay random.
    b[6] = static_cast<u8>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<u8>((b[8] & 0x3F) | 0x80); // variant 10
    static constexpr char k_hex[] = "0123456789abcdef";
    // Sixteen bytes give 32 digits, and the dashes before bytes 4, 6, 8 and 10 make it 36, in
    // groups of 8-4-4-4-12. There is no terminator, so the length is passed along.
    char text[36];
    u32 n = 0;
    for (u32 i = 0; i < k_uuid_bytes; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[n++] = '-';
        text[n++] = k_hex[b[i] >> 4];
        text[n++] = k_hex[b[i] & 0x0F];
    }
    str_free(out);
    return cond_ok(str_copy_bytes(out, static_cast<u16>(n), text));
}

// Copies plain characters as they are and writes runs of others as "+", base64 of their UTF-16
// units, "-". For example U+00E4 becomes "+AOQ-". Returns false on malformed UTF-8 or a result
// over WOPI_UTF7_MAX.
bool wopi_utf7(dsc *out, const dsc *in) {
    DSC_CHECK(in);
    static constexpr char k_b64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    buf b;
    buf_init(&b, 0, WOPI_UTF7_MAX);
    const u8 *p = reinterpret_cast<const u8 *>(in->pointer);
    u32 n = in->length, i = 0;
    bool shifted = false;
    u32 bits = 0, nbits = 0;
    bool ok = true;
    auto put = [&](char c) { buf_add_bytes(&b, &c, 1); };
    auto put_unit = [&](u32 unit) {
        // At most 4 bits are left over from the unit before, so bits holds no more than 20. For
        // 0x00E4 the digits are 0 (A) and 14 (O), with the 4 bits 0100 remaining.
        bits = (bits << 16) | unit;
        nbits += 16;
        while (nbits >= 6) {
            nbits -= 6;
            put(k_b64[(bits >> nbits) & 0x3F]);
        }
        bits &= (1u << nbits) - 1;
    };
    auto end_shift = [&]() {
        // Pads the remaining bits with zeros on the right to a full digit: 0100 becomes 010000,
        // which is 16, or Q.
        if (nbits)
            put(k_b64[(bits << (6 - nbits)) & 0x3F]);
        bits = nbits = 0;
        // The closing "-" is written even where the next character would end the run by itself. A
        // decoder swallows one "-" after a run, so a literal "-" that follows is kept.
        put('-');
        shifted = false;
    };
    while (ok && i < n) {
        // Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
        u32 c = p[i], len, cp;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            ok = false;
            break;
        }
        // Must precede the loop over the continuation bytes, which would otherwise read past the
        // end of a truncated text.
        if (n - i < len) {
            ok = false;
            break;
        }
        for (u32 k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static constexpr u32 k_min[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Catches long forms that the lead byte does not reveal: E0 80 AF decodes to 0x2F, below
        // the 0x800 that three bytes must reach. The lead bytes C0 and C1 were already refused
        // above.
        if (!ok || cp < k_min[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            ok = false;
            break;
        }
        i += len;
        // "+" is missing from this list because it opens a run; it is encoded like any other
        // character and becomes "+ACs-".
        bool direct = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
                      (cp >= '0' && cp <= '9') || cp == ' ' || cp == '\'' || cp == '(' ||
                      cp == ')' || cp == ',' || cp == '-' || cp == '.' || cp == '/' || cp == ':' ||
                      cp == '?';
        if (direct) {
            if (shifted)
                end_shift();
            put(static_cast<char>(cp));
            continue;
        }
        if (!shifted) {
            put('+');
            shifted = true;
        }
        if (cp >= 0x10000) {
            // UTF-16 needs a surrogate pair here: U+1F600 gives v = 0xF600 and the units 0xD83D
            // and 0xDE00.
            u32 v = cp - 0x10000;
            put_unit(0xD800 + (v >> 10));
            put_unit(0xDC00 + (v & 0x3FF));
        } else {
            put_unit(cp);
        }
    }
    if (ok && shifted)
        end_shift();
    // The length has to be checked before the cast to u16 below. Until this point out is
    // untouched, so a failed conversion leaves the caller's value in place.
    ok = ok && !b.failed && b.content.length <= WOPI_UTF7_MAX;
    if (ok) {
        str_free(out);
        ok = cond_ok(str_copy_bytes(out, static_cast<u16>(b.content.length), b.content.pointer));
    }
    buf_free(&b);
    return ok;
}

// Expects info fresh from wopi_file_info_init. The duplicate test comes after the parse because
// info_member only notes a repeat and reads on; a missing BaseFileName and one that is not a
// string are treated alike.
bool wopi_parse_file_info(const dsc64 *body, FileInfo *info, dsc *why) {
    info_state s{info, {}, false};
    if (!json_members(body, info_member, &s)) {
        str_copy(why, DSC("CheckFileInfo is not valid JSON"));
        return false;
    }
    if (info->duplicate) {
        str_copy(why, DSC("CheckFileInfo has duplicate members"));
        return false;
    }
    if (!s.base_present || !info->size_present) {
        str_copy(why, DSC("CheckFileInfo lacks BaseFileName or Size"));
        return false;
    }
    return true;
}

bool wopi_check_file_info(WopiCall *c, FileInfo *info) {
    buf body;
    buf_init(&body, c->zone, 0);
    op_args a{};
    a.memory = &body;
    a.limit = WOPI_INFO_LIMIT;
    bool ok = run(c, &k_check_file_info, &a);
    if (ok && c->status != k_status_ok)
        ok = fail(c, DSC("unexpected status"));
    // The body is parsed only after a 200, as an error page would otherwise be reported as bad
    // JSON and hide the status.
    if (ok)
        ok = wopi_parse_file_info(&body.content, info, &c->error);
    buf_free(&body);
    return ok;
}

bool wopi_check_folder_info(WopiCall *c, dsc *folder_name) {
    buf body;
    buf_init(&body, c->zone, 0);
    op_args a{};
    a.memory = &body;
    a.limit = WOPI_INFO_LIMIT;
    bool ok = run(c, &k_check_folder_info, &a);
    if (ok && c->status != k_status_ok)
        ok = fail(c, DSC("unexpected status"));
    if (ok) {
        folder_state s{folder_name, false};
        if (!json_members(&body.content, folder_member, &s))
            ok = fail(c, DSC("CheckFolderInfo is not valid JSON"));
        else if (!s.found)
            ok = fail(c, DSC("CheckFolderInfo lacks FolderName"));
    }
    buf_free(&body);
    return ok;
}

// The host's answer goes to job_file and not to memory. max_bytes is used three times: as the
// header that tells the host the limit, as the exchange's own response limit, and for the time
// budget, since the real length is not known yet.
bool wopi_get_file(WopiCall *c, const dsc *job_file, u64 max_bytes, u64 *length) {
    dsc size;
    dsc_init(&size);
    dsc_append_number(&size, max_bytes);
    op_args a{};
    a.max_size = &size;
    a.limit = max_bytes;
    a.file_target = job_file;
    a.budget_ms = wopi_file_budget_ms(max_bytes);
    bool ok = run(c, &k_get_file, &a);
    str_free(&size);
    if (ok && c->status != k_status_ok)
        ok = fail(c, DSC("unexpected status"));
    // length may be null. It is set to 0 on failure, so a caller does not take a partial or
    // refused transfer for a file.
    if (length)
        *length = ok ? a.body_length : 0;
    return ok;
}

// True means that the host answered, whatever the status, so the caller must look at c->status to
// learn whether the file was saved. The same holds for the three lock operations below. On a lock
// conflict current_lock receives the lock the host reports.
bool wopi_put_file(WopiCall *c, const dsc *lock, const dsc *file, u64 length, dsc *current_lock) {
    op_args a{};
    a.lock = lock;
    a.upload_file = file;
    a.upload_length = length;
    a.budget_ms = wopi_file_budget_ms(length);
    a.current_lock = current_lock;
    return run(c, &k_put_file, &a);
}

bool wopi_lock(WopiCall *c, const dsc *lock, dsc *current_lock) {
    op_args a{};
    a.lock = lock;
    a.current_lock = current_lock;
    return run(c, &k_lock, &a);
}

bool wopi_refresh_lock(WopiCall *c, const dsc *lock, dsc *current_lock) {
    op_args a{};
    a.lock = lock;
    a.current_lock = current_lock;
    return run(c, &k_refresh_lock, &a);
}

bool wopi_unlock(WopiCall *c, const dsc *lock, dsc *current_lock) {
    op_args a{};
    a.lock = lock;
    a.current_lock = current_lock;
    return run(c, &k_unlock, &a);
}

bool wopi_enumerate_children(WopiCall *c, const dsc *relative, wopi_child_fn fn, void *context) {
    dsc target;
    dsc_init(&target);
    // Converted before anything is sent, because a header cannot carry the raw UTF-8 path. A null
    // relative asks for the children of src itself and sends no target header.
    if (relative && !wopi_utf7(&target, relative)) {
        str_free(&target);
        return fail(c, DSC("the folder's path cannot be written in UTF-7"));
    }
    buf body;
    buf_init(&body, c->zone, 0);
    op_args a{};
    a.memory = &body;
    a.limit = WOPI_CHILDREN_LIMIT;
    a.relative_target = relative ? &target : nullptr;
    bool ok = run(c, &k_enumerate_children, &a);
    str_free(&target);
    if (ok && c->status != k_status_ok)
        ok = fail(c, DSC("unexpected status"));
    if (ok) {
        children_state s{};
        s.fn = fn;
        s.context = context;
        dsc_init(&s.name);
        dsc_init(&s.address);
        ok = children_walk(&body.content, "Children", &s);
        // The second array name is tried only when the first handed over nothing, so fn does not
        // see a mixture of both. A caller that stopped the listing is not called again.
        if (ok && !s.stopped && s.handed == 0)
            ok = children_walk(&body.content, "ChildFiles", &s);
        if (!ok)
            fail(c, DSC("EnumerateChildren is not valid JSON"));
    }
    buf_free(&body);
    return ok;
}

u32 wopi_failure_text(dsc *out, const dsc *op_text, const WopiCall *c) {
    const WopiDiagnostics *d = c->diag;
    str_free(out);
    u32 st = str_copy(out, op_text);
    if (c->error.length)
        st = str_concat(out, out, DSC(": "), &c->error, nullptr);
    // Both branches open a parenthesis that the origin line closes, as in " (HTTP 500 from ...)"
    // or " (no answer from ...)".
    if (c->status) {
        str_append(out, DSC(" (HTTP "));
        dsc_append_number(out, c->status);
    } else {
        str_append(out, DSC(" (no answer"));
    }
    str_concat(out, out, DSC(" from "), &c->src->origin, DSC(")"), nullptr);
    dsc t;
    dsc_init(&t);
    if (d->server_error.length) {
        clipped(&t, &d->server_error, WOPI_DIAG_TEXT_MAX);
        // The advice belongs to this branch because run derives it from the server error; it is
        // empty for other errors and then adds nothing.
        str_concat(out, out, DSC("; host says: "), &t, &d->signature_advice, nullptr);
    }
    if (d->lock_failure_reason.length) {
        clipped(&t, &d->lock_failure_reason, WOPI_DIAG_TEXT_MAX);
        str_concat(out, out, DSC("; lock refused because: "), &t, nullptr);
    }
    if (d->machine_name.length) {
        clipped(&t, &d->machine_name, WOPI_DIAG_TEXT_MAX);
        str_concat(out, out, DSC("; answered by "), &t, nullptr);
    }
    if (d->sp_request_guid.length) {
        clipped(&t, &d->sp_request_guid, WOPI_DIAG_GUID_MAX);
        str_concat(out, out, DSC("; SharePoint correlation "), &t, nullptr);
    }
    // The reference ends the line so that it can be matched with the host's log, where the same id
    // arrived as X-WOPI-CorrelationId.
    st = str_concat(out, out, DSC(" [ref "), &d->correlation_id, DSC("]"), nullptr);
    str_free(&t);
    return st;
}

void wopi_log_failure(const dsc *op_text, const WopiCall *c) {
    dsc line;
    dsc_init(&line);
    wopi_failure_text(&line, op_text, c);
    log_write(LOG_LEVEL_WARN, &line);
    str_free(&line);
}
