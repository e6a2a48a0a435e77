// Fuzz target of the JSON walker and the readers built on it: any bytes are either a
// valid document whose delivered values keep the walker's promises (strings are valid
// UTF-8, only numbers carry an integer, the same answer twice), or refused; the
// CheckFileInfo reader and the UTF-7 writer take the same bytes without harm.
#include <stdlib.h>

#include "common/json.h"
#include "common/str.h"
#include "common/text.h"
#include "common/wopi.h"

namespace {

struct tally {
    u64 members;
};

bool check_member(void *context, const dsc *key, const json_value *v) {
    if (!text_utf8_valid(key) || !text_utf8_valid(&v->text))
        abort();
    if (v->is_integer && v->type != JSON_NUMBER)
        abort();
    if (v->type != JSON_STRING && v->text.length)
        abort();
    if (v->type < JSON_NULL || v->type > JSON_ARRAY)
        abort();
    static_cast<tally *>(context)->members++;
    return true;
}

bool check_element(void *context, u32, const dsc *key, const json_value *v) {
    return check_member(context, key, v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dsc64 doc;
    dsc64_make(&doc, data, size);
    tally first{0}, second{0}, elements{0};
    bool ok = json_members(&doc, check_member, &first);
    if (json_members(&doc, check_member, &second) != ok || first.members != second.members)
        abort();
    bool array_ok = json_array_members(&doc, DSC("Children"), check_element, &elements);
    // A document the array walk accepts is a valid document.
    if (array_ok && !ok)
        abort();

    FileInfo info;
    wopi_file_info_init(&info);
    dsc why;
    dsc_init(&why);
    if (wopi_parse_file_info(&doc, &info, &why) && (!ok || !info.size_present))
        abort();
    wopi_file_info_free(&info);
    str_free(&why);

    if (size <= DSC_MAX_LENGTH) {
        dsc in, out;
        dsc_make(&in, data, size);
        dsc_init(&out);
        if (wopi_utf7(&out, &in)) {
            // UTF-7 output is printable ASCII.
            for (u32 i = 0; i < out.length; i++)
                if (out.pointer[i] < 0x20 || out.pointer[i] > 0x7E)
                    abort();
        }
        str_free(&out);
    }
    return 0;
}
