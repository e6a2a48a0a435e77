// The self-test (see selftest.h).
//
// The documents are as small as LibreOffice accepts, so a failure says something about
// the sandbox and not about a document: the text and the sheet are plain-text formats,
// the workbook and the presentation zip packages of the few parts their importers need,
// stored without compression and put together once, under a once-flag, into static
// buffers. Nothing of them is a file in the source tree.
//
// The search for the restriction to blame keeps to the order in which the report tells
// it: all off, then each restriction alone, then (with all three on) the pairs of those
// that passed alone. The deadline counts from the all-off try, so a LibreOffice that
// takes its whole time limit at every try still ends the round in a few minutes; what it
// did not get to is said. The comparison with the first failure's reason is on the whole
// text, so "fails the same way" means the worker said exactly the same.
//
// The report lines are dynamic strings (at most 65535 bytes, far above what they hold);
// the two files are put together in growing buffers, since fonts.txt may hold two lists
// of up to 30000 bytes each.
#include "common/selftest.h"

#include <cstring>
#include <mutex>

#include "common/buf.h"
#include "common/cond.h"
#include "common/fonts.h"
#include "common/job.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/sys_files.h"
#include "common/text.h"

namespace {

// Indexed by document number together with k_files, in the order selftest_run converts them;
// selftest_document's own cases follow the same order. The names carry no article, because the
// report puts "the " before them.
constexpr const char *k_names[SELFTEST_DOCUMENTS] = {
    "test document", "test spreadsheet", "test Excel workbook", "test PowerPoint presentation"};
constexpr const char *k_files[SELFTEST_DOCUMENTS] = {"in.rtf", "in.slk", "in.xlsx", "in.pptx"};
// Entry i is the name for mask bit 1 << i, so the order here has to match the SELFTEST_ bits that
// convert tests.
constexpr const char *k_restrictions[3] = {"SandboxRestrictedSids", "SandboxMitigations",
                                           "SandboxLowIntegrity"};
// Masks of two bits each: 3 is the first and second restriction, 5 the first and third, 6 the
// second and third. The order counts, since blame recommends the first pair that converts.
constexpr u32 k_pairs[3] = {3, 5, 6};
constexpr u32 k_all = 7;

// --- the documents -----------------------------------------------------------------------

constexpr char k_rtf[] =
    "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\n"
    "\\pard\\f0\\fs32 Dovrel\\par\n"
    "\\pard\\f0\\fs22 Self-test document. If this page arrives as a PDF, LibreOffice runs inside "
    "the sandbox of this server.\\par\n"
    "}\n";

// The last row holds 40, 2 and a formula cell that adds them, with its result 42 stored beside the
// formula.
constexpr char k_slk[] = "ID;PDovrel\r\n"
                         "C;Y1;X1;K\"Dovrel\"\r\n"
                         "C;Y2;X1;K\"Self-test spreadsheet\"\r\n"
                         "C;Y3;X1;K40\r\n"
                         "C;Y3;X2;K2\r\n"
                         "C;Y3;X3;K42;ER3C1+R3C2\r\n"
                         "E\r\n";

// These are macros and not constants because the parts below are built by joining adjacent string
// literals, which works only on literals.
#define XML_HEAD "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
#define NS_REL "http://schemas.openxmlformats.org/package/2006/relationships"
#define NS_DOCREL "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
#define NS_CT "http://schemas.openxmlformats.org/package/2006/content-types"
#define CT_OOX "application/vnd.openxmlformats-officedocument."
#define NS_PML                                                                                     \
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" NS_DOCREL       \
    "\" xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\""
#define GROUP                                                                                      \
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"             \
    "<p:grpSpPr/>"

// Both strings are measured with strlen, so a part must be text without a zero byte.
struct zip_part {
    const char *name;
    const char *text;
};

// The parts form a chain: _rels/.rels leads to the workbook, whose own relationships lead to the
// sheet. A part that is renamed must be changed in [Content_Types].xml and in the relationship
// that targets it too. The cell texts are inline strings, so no shared string part is needed, and
// C3 carries its formula with the stored result 42.
const zip_part k_xlsx[] = {
    {"[Content_Types].xml",
     XML_HEAD "<Types xmlns=\"" NS_CT "\">"
              "<Default Extension=\"rels\" ContentType=\"application/"
              "vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" CT_OOX
              "spreadsheetml.sheet.main+xml\"/>"
              "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" CT_OOX
              "spreadsheetml.worksheet+xml\"/></Types>"},
    {"_rels/.rels", XML_HEAD "<Relationships xmlns=\"" NS_REL "\"><Relationship Id=\"rId1\" "
                             "Type=\"" NS_DOCREL "/officeDocument\" Target=\"xl/workbook.xml\"/>"
                             "</Relationships>"},
    {"xl/workbook.xml",
     XML_HEAD "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
              "xmlns:r=\"" NS_DOCREL "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" "
              "r:id=\"rId1\"/></sheets></workbook>"},
    {"xl/_rels/workbook.xml.rels",
     XML_HEAD "<Relationships xmlns=\"" NS_REL "\"><Relationship Id=\"rId1\" Type=\"" NS_DOCREL
              "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
    {"xl/worksheets/sheet1.xml",
     XML_HEAD "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
              "<sheetData>"
              "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Dovrel</t></is></c></row>"
              "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Self-test workbook</t></is></c>"
              "</row><row r=\"3\"><c r=\"A3\"><v>40</v></c><c r=\"B3\"><v>2</v></c>"
              "<c r=\"C3\"><f>A3+B3</f><v>42</v></c></row></sheetData></worksheet>"},
};

// The presentation points to the master (rId1) and the slide (rId2); the slide points to the
// layout, the layout to the master, and the master back to the layout. Each r:id has to match an
// Id in the .rels part that belongs to the same part, so the two are changed together.
const zip_part k_pptx[] = {
    {"[Content_Types].xml",
     XML_HEAD "<Types xmlns=\"" NS_CT "\">"
              "<Default Extension=\"rels\" ContentType=\"application/"
              "vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" CT_OOX
              "presentationml.presentation.main+xml\"/>"
              "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"" CT_OOX
              "presentationml.slideMaster+xml\"/>"
              "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" ContentType=\"" CT_OOX
              "presentationml.slideLayout+xml\"/>"
              "<Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"" CT_OOX
              "presentationml.slide+xml\"/></Types>"},
    {"_rels/.rels", XML_HEAD "<Relationships xmlns=\"" NS_REL "\"><Relationship Id=\"rId1\" "
                             "Type=\"" NS_DOCREL "/officeDocument\" "
                             "Target=\"ppt/presentation.xml\"/></Relationships>"},
    {"ppt/presentation.xml",
     XML_HEAD "<p:presentation " NS_PML ">"
              "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
              "</p:sldMasterIdLst><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/></p:sldIdLst>"
              "<p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" "
              "cy=\"9144000\"/></p:presentation>"},
    {"ppt/_rels/presentation.xml.rels",
     XML_HEAD "<Relationships xmlns=\"" NS_REL "\">"
              "<Relationship Id=\"rId1\" Type=\"" NS_DOCREL "/slideMaster\" "
              "Target=\"slideMasters/slideMaster1.xml\"/>"
              "<Relationship Id=\"rId2\" Type=\"" NS_DOCREL "/slide\" "
              "Target=\"slides/slide1.xml\"/></Relationships>"},
    {"ppt/slideMasters/slideMaster1.xml",
     XML_HEAD "<p:sldMaster " NS_PML "><p:cSld><p:spTree>" GROUP "</p:spTree></p:cSld>"
              "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
              "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" "
              "accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/>"
              "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/>"
              "</p:sldLayoutIdLst></p:sldMaster>"},
    {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
     XML_HEAD "<Relationships xmlns=\"" NS_REL "\"><Relationship Id=\"rId1\" Type=\"" NS_DOCREL
              "/slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/></Relationships>"},
    {"ppt/slideLayouts/slideLayout1.xml",
     XML_HEAD "<p:sldLayout " NS_PML "><p:cSld><p:spTree>" GROUP "</p:spTree></p:cSld>"
              "</p:sldLayout>"},
    {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
     XML_HEAD "<Relationships xmlns=\"" NS_REL "\"><Relationship Id=\"rId1\" Type=\"" NS_DOCREL
              "/slideMaster\" Target=\"../slideMasters/slideMaster1.xml\"/></Relationships>"},
    {"ppt/slides/slide1.xml",
     XML_HEAD "<p:sld " NS_PML "><p:cSld><p:spTree>" GROUP
              "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title\"/><p:cNvSpPr/><p:nvPr>"
              "<p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm>"
              "<a:off x=\"838200\" y=\"365125\"/><a:ext cx=\"10515600\" cy=\"1325563\"/>"
              "</a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang=\"en-US\" "
              "sz=\"4400\"/><a:t>Dovrel</a:t></a:r></a:p></p:txBody></p:sp>"
              "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Text\"/><p:cNvSpPr txBox=\"1\"/>"
              "<p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"838200\" y=\"1825625\"/>"
              "<a:ext cx=\"10515600\" cy=\"4351338\"/></a:xfrm><a:prstGeom prst=\"rect\">"
              "<a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:p><a:r>"
              "<a:rPr lang=\"en-US\" sz=\"2400\"/><a:t>Self-test presentation</a:t></a:r>"
              "</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>"},
    {"ppt/slides/_rels/slide1.xml.rels",
     XML_HEAD "<Relationships xmlns=\"" NS_REL "\"><Relationship Id=\"rId1\" Type=\"" NS_DOCREL
              "/slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/></Relationships>"},
};

constexpr u32 k_zip_max = 16384; // either package is far smaller

// Once a write does not fit, ok turns false and stays so until zip_make starts anew; the bytes are
// then no usable package, whatever length says.
struct zip_buffer {
    u8 bytes[k_zip_max];
    u32 length;
    bool ok;
};

// Filled once by zips_make and only read afterwards. selftest_document hands out their bytes
// without copying them into a string of its own, so they must not be rebuilt while a conversion
// uses them.
zip_buffer g_xlsx, g_pptx;
std::once_flag g_zips_once;

// The CRC-32 that zip uses, bit by bit and without a table, which is quick enough for a few
// kilobytes. The nine characters 123456789 give 0xCBF43926, a handy check after a change.
u32 crc32(const u8 *p, u32 n) {
    u32 c = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; i++) {
        c ^= p[i];
        // 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Low byte first, as zip wants it. A number that does not fit is left out whole and only ok tells
// of it, so the callers go on writing and the flag is looked at once at the end.
void put16(zip_buffer *z, u32 v) {
    if (z->length + 2 > k_zip_max) {
        z->ok = false;
        return;
    }
    z->bytes[z->length++] = u8(v);
    z->bytes[z->length++] = u8(v >> 8);
}

// The low half goes first: 0x04034b50 becomes the bytes 50 4B 03 04, which begin with "PK".
void put32(zip_buffer *z, u32 v) {
    put16(z, v & 0xFFFF);
    put16(z, v >> 16);
}

// The room is checked before the copy, and a block that does not fit is not written in part.
void put_bytes(zip_buffer *z, const void *p, u32 n) {
    if (z->length + n > k_zip_max) {
        z->ok = false;
        return;
    }
    std::memcpy(z->bytes + z->length, p, n);
    z->length += n;
}

// One entry's header fields after the signature and the versions, the same in the local
// header and the central directory: flags, method (stored), time, date (1980-01-01),
// checksum and the two sizes, the name's length.
void put_entry_fields(zip_buffer *z, u32 crc, u32 size, u32 name_len) {
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    // The date packs the years since 1980 above bit 9, the month from bit 5 and the day below: 0
    // << 9 | 1 << 5 | 1 is 0x21.
    put16(z, 0x21);
    put32(z, crc);
    // Stored data has the same size packed and unpacked, so one number fills both fields.
    put32(z, size);
    put32(z, size);
    put16(z, name_len);
}

// A zip package of the parts, stored, with its central directory.
void zip_make(zip_buffer *z, const zip_part *parts, u32 count) {
    constexpr u32 k_version = 20;
    z->length = 0;
    z->ok = true;
    // Room for 16 parts. Both loops stop there to stay inside the array, and a larger count makes
    // the package not ok at the end.
    u32 offsets[16];
    for (u32 i = 0; i < count && i < 16; i++) {
        u32 name_len = u32(std::strlen(parts[i].name));
        u32 size = u32(std::strlen(parts[i].text));
        // Taken before the local header is written, because the directory entry must point to the
        // header and not to the data behind it.
        offsets[i] = z->length;
        put32(z, 0x04034b50);
        put16(z, k_version);
        put_entry_fields(z, crc32(reinterpret_cast<const u8 *>(parts[i].text), size), size,
                         name_len);
        put16(z, 0); // extra field
        put_bytes(z, parts[i].name, name_len);
        put_bytes(z, parts[i].text, size);
    }
    u32 directory = z->length;
    // The second pass takes the parts in the same order and works out the same checksums again, so
    // each directory entry agrees with its local header.
    for (u32 i = 0; i < count && i < 16; i++) {
        u32 name_len = u32(std::strlen(parts[i].name));
        u32 size = u32(std::strlen(parts[i].text));
        put32(z, 0x02014b50);
        put16(z, k_version); // made by
        put16(z, k_version); // needed
        put_entry_fields(z, crc32(reinterpret_cast<const u8 *>(parts[i].text), size), size,
                         name_len);
        put16(z, 0); // extra field
        put16(z, 0); // comment
        put16(z, 0); // disk
        put16(z, 0); // internal attributes
        put32(z, 0); // external attributes
        put32(z, offsets[i]);
        put_bytes(z, parts[i].name, name_len);
    }
    // Has to be read before the end record is written, or the record's own bytes would count as
    // part of the directory.
    u32 directory_size = z->length - directory;
    put32(z, 0x06054b50);
    put16(z, 0);
    put16(z, 0);
    // The count stands twice: the entries on this disk and the entries in total, which are the
    // same in a package of one piece.
    put16(z, count);
    put16(z, count);
    put32(z, directory_size);
    put32(z, directory);
    put16(z, 0);
    z->ok = z->ok && count <= 16;
}

// Runs under g_zips_once and has no result of its own; a failure is kept in the ok of the buffer
// concerned. The workbook has 5 parts and the presentation 10, both within zip_make's limit of 16.
void zips_make() {
    zip_make(&g_xlsx, k_xlsx, sizeof k_xlsx / sizeof k_xlsx[0]);
    zip_make(&g_pptx, k_pptx, sizeof k_pptx / sizeof k_pptx[0]);
}

// --- the conversion test ---------------------------------------------------------------------

// A conversion of one document with the configuration's switches replaced by mask (or as
// they are, for mask k_keep), with the font lists when lists is given.
constexpr u32 k_keep = ~0u;

// Filled by the first document's conversion only and read by fonts_file. A count of 0 means there
// is no such list to write.
struct font_lists {
    dsc names, families;
    u32 name_count, family_count;
};

// Returns what job_convert_test says, with the cause of a failure in reason. ms is written only
// when a conversion was really tried.
bool convert(const config *c, u32 index, u32 mask, font_lists *lists, dsc *reason, u64 *ms) {
    // A private copy: only numbers change, the strings stay views of the service's record
    // (which outlives the run), so the copy is never freed.
    config copy = *c;
    // A mask between 0 and 7 sets all three switches, so 5 leaves the second one off whatever the
    // configuration says. The time limit is only ever lowered here, so that a search of several
    // tries stays short; with k_keep the configured limit holds.
    if (mask != k_keep) {
        copy.sandbox_restricted_sids = (mask & SELFTEST_RESTRICTED_SIDS) ? 1 : 0;
        copy.sandbox_mitigations = (mask & SELFTEST_MITIGATIONS) ? 1 : 0;
        copy.sandbox_low_integrity = (mask & SELFTEST_LOW_INTEGRITY) ? 1 : 0;
        if (copy.conversion_timeout_sec > SELFTEST_TRY_TIMEOUT_SEC)
            copy.conversion_timeout_sec = SELFTEST_TRY_TIMEOUT_SEC;
    }
    const char *name = nullptr, *file = nullptr;
    dsc64 bytes;
    dsc file_name;
    // Emptied first because blame passes the same string to one try after another, and an old
    // reason must not show up in a later result.
    str_copy(reason, DSC(""));
    if (!selftest_document(index, &name, &file, &bytes)) {
        str_copy(reason, DSC("the built-in test document could not be made"));
        return false;
    }
    dsc_cstr(&file_name, file);
    // The monotonic clock is used so that a change of the system time during a conversion cannot
    // spoil the duration.
    u64 start = sys_monotonic_ms();
    bool ok = job_convert_test(
        &copy, &file_name, &bytes, lists != nullptr, reason, lists ? &lists->names : nullptr,
        lists ? &lists->name_count : nullptr, lists ? &lists->families : nullptr,
        lists ? &lists->family_count : nullptr);
    if (ms)
        *ms = sys_monotonic_ms() - start;
    return ok;
}

// Counts the three restriction bits only: 5 gives 1 + 0 + 1 = 2, and higher bits are ignored.
u32 bits(u32 mask) {
    return (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1);
}

void append_z(dsc *out, const char *z) {
    dsc d;
    dsc_cstr(&d, z);
    str_append(out, &d);
}

// "the test document in 812 ms, the test spreadsheet in 95 ms and ...": the first n
// documents.
void append_converted(dsc *out, u32 n, const u64 *ms) {
    // With three documents the second gets ", " before it and the third " and "; a single one gets
    // neither. For n of 0 nothing is appended, and selftest_run words that case differently.
    for (u32 i = 0; i < n; i++) {
        if (i > 0)
            str_append(out, i + 1 == n ? DSC(" and ") : DSC(", "));
        str_append(out, DSC("the "));
        append_z(out, k_names[i]);
        str_append(out, DSC(" in "));
        dsc_append_number(out, ms[i]);
        str_append(out, DSC(" ms"));
    }
}

// The result of one try, appended to the series in out.
void append_try(dsc *out, bool first, u32 mask, bool ok, const dsc *reason,
                const dsc *first_reason) {
    // first says whether this try opens its series; the later ones are set off by a semicolon.
    if (!first)
        str_append(out, DSC("; "));
    selftest_mask_names(mask, out);
    if (ok) {
        str_append(out, DSC(" - converts"));
    } else if (str_differs(reason, first_reason) == 0) {
        str_append(out, DSC(" - fails the same way"));
    } else {
        dsc safe;
        dsc_init(&safe);
        // The reason is clipped for the report only after it was compared at full length, so two
        // long reasons that differ near the end are not taken for the same.
        text_clip(&safe, reason, SELFTEST_TRY_REASON_MAX);
        // out is both the target and the first source, so this appends; it relies on str_concat
        // accepting that.
        str_concat(out, out, DSC(" - fails: "), &safe, nullptr);
        str_free(&safe);
    }
}

bool deadline_passed(u64 deadline) {
    return sys_monotonic_ms() >= deadline;
}

// The search for the restriction to blame, after document index failed with reason under
// the restrictions e; appends to the report. False when the service began to stop.
bool blame(const config *c, u32 e, u32 index, const dsc *first_reason, u64 deadline_ms, dsc *r) {
    if (e == 0) {
        str_append(r, DSC(". No sandbox restriction is switched on, so none is the cause."));
        return true;
    }
    dsc reason;
    // A string of its own, apart from first_reason: convert empties the one it gets, and
    // first_reason must last for the comparisons.
    dsc_init(&reason);
    // The limit is looked at only before a try begins, never during one, so the last try can still
    // run past it by its own time limit.
    u64 deadline = sys_monotonic_ms() + deadline_ms;
    bool ok = convert(c, index, 0, nullptr, &reason, nullptr);
    // Asked again after each try. A stop may itself be why the try failed, so a result that
    // arrives during a stop is not reported.
    bool going = !sys_stopping();
    if (going && !ok) {
        // When LibreOffice fails even without the restrictions, trying them one by one could tell
        // nothing, so the search ends here.
        str_append(r, DSC(". It fails with the sandbox restrictions switched off as well, so they "
                          "are not the cause."));
    } else if (going && bits(e) == 1) {
        // With a single restriction on, the all-off try has already answered the question: it was
        // the only thing that changed.
        str_append(r, DSC(". It does convert it with "));
        selftest_mask_names(e, r);
        str_append(r, DSC(" set to 0, so that restriction is what LibreOffice does not run under "
                          "on this server."));
    } else if (going) {
        str_append(r, DSC(". It does convert it with all Sandbox... values set to 0. One "
                          "restriction at a time: "));
        bool timed_out = false, tried = false;
        u32 single_passed = 0, best = 0;
        // Takes the bits 1, 2 and 4 and leaves out those the configuration has off; with e of 5
        // only 1 and 4 are tried.
        for (u32 bit = 1; bit <= 4 && going; bit <<= 1) {
            if (!(e & bit))
                continue;
            if (deadline_passed(deadline)) {
                timed_out = true;
                break;
            }
            bool passed = convert(c, index, bit, nullptr, &reason, nullptr);
            // The assignment is meant: going is renewed here and also ends the loop by its
            // condition.
            if ((going = !sys_stopping())) {
                append_try(r, !tried, bit, passed, &reason, first_reason);
                tried = true;
                if (passed) {
                    // single_passed collects the restrictions that work alone, for choosing the
                    // pairs below, while best keeps just the first of them.
                    single_passed |= bit;
                    if (best == 0)
                        best = bit;
                }
            }
        }
        str_append(r, DSC("."));
        // Pairs are worth trying only with three restrictions on. With two on, their only pair is
        // the configuration that has just failed. At least two must have passed alone, or no pair
        // could be formed.
        if (going && e == k_all && bits(single_passed) >= 2) {
            bool pair_tried = false, pair_found = false;
            for (u32 pair : k_pairs) {
                // Both members must have passed alone. With single_passed of 5, pair 3 leaves 1
                // and pair 6 leaves 4, so both are skipped and only 5 is tried.
                if ((pair & single_passed) != pair)
                    continue;
                if (deadline_passed(deadline)) {
                    timed_out = true;
                    break;
                }
                bool passed = convert(c, index, pair, nullptr, &reason, nullptr);
                if (!(going = !sys_stopping()))
                    break;
                // The heading waits for the first pair that has a result, so that none stands
                // there without one when the time is up or the service stops.
                if (!pair_tried)
                    str_append(r, DSC(" Two at a time: "));
                append_try(r, !pair_tried, pair, passed, &reason, first_reason);
                pair_tried = true;
                // The first pair that converts replaces the single restriction as the advice,
                // because it leaves more switched on. Later pairs are still tried and reported but
                // do not change it.
                if (passed && !pair_found) {
                    pair_found = true;
                    best = pair;
                }
            }
            if (pair_tried)
                str_append(r, DSC("."));
        }
        if (going) {
            if (timed_out)
                str_append(r, DSC(" The remaining combinations were not tried: the tries so far "
                                  "took too long."));
            // Said only when the search was complete. After a timeout an untried restriction might
            // have passed, so with nothing found the report then draws no conclusion.
            if (best == 0 && !timed_out) {
                str_append(r, DSC(" So it runs only with all of them set to 0."));
            } else if (best != 0) {
                str_append(r, DSC(" So it runs with "));
                selftest_mask_names(best, r);
                str_append(r, DSC(" left on and "));
                // What is on now but not in best: with e of 7 and best of 5 this names the second
                // restriction. It is never empty here, since e has at least two bits and best is
                // smaller than e.
                selftest_mask_names(e & ~best, r);
                str_append(r, DSC(" set to 0."));
            }
        }
    }
    str_free(&reason);
    // False makes selftest_run throw the half-written report away.
    return going;
}

void buf_add_z(buf *b, const char *z) {
    dsc d;
    dsc_cstr(&d, z);
    buf_add(b, &d);
}

// Builds the path of a file in data_dir/logs into the dynamic string out and makes the directory
// on the way. It is called for each file in turn, so it relies on sys_make_dir accepting a
// directory that is already there.
bool logs_path(const config *c, const char *name, dsc *out) {
    dsc logs;
    dsc_init(&logs);
    bool ok = cond_ok(str_concat(&logs, &c->data_dir, DSC("/logs"), nullptr)) &&
              sys_make_dir(&logs, 0700, nullptr) &&
              cond_ok(str_concat(out, &logs, DSC("/"), nullptr));
    if (ok) {
        dsc n;
        dsc_cstr(&n, name);
        ok = cond_ok(str_append(out, &n));
    }
    str_free(&logs);
    return ok;
}

// The fonts file from the first conversion's lists, and the fonts line that names it.
void fonts_file(const config *c, const font_lists *l, dsc *line) {
    // The line is emptied before the early return, and an empty line is how selftest_round knows
    // that there is nothing to log about fonts.
    str_copy(line, DSC(""));
    if (l->name_count == 0 && l->family_count == 0)
        return;
    dsc path;
    dsc_init(&path);
    buf b;
    buf_init(&b, 0, 0);
    buf_add_z(&b, "Dovrel " DOVREL_VERSION " (local): the fonts in a worker of this server, as "
                  "its last self-test found them\r\n\r\n");
    if (l->name_count > 0) {
        buf_add_z(&b, "LibreOffice has these ");
        buf_add_number(&b, l->name_count);
        buf_add_z(&b, ", by the names documents ask for them:\r\n");
        buf_add(&b, &l->names);
    } else {
        buf_add_z(&b, "LibreOffice did not say which fonts it has.\r\n");
    }
    if (l->family_count > 0) {
        buf_add_z(&b, "\r\nfontconfig offers the worker's process these ");
        buf_add_number(&b, l->family_count);
        buf_add_z(&b, " font families:\r\n");
        buf_add(&b, &l->families);
    }
    if (!b.failed && logs_path(c, "fonts.txt", &path)) {
        // The old file is removed before the new one is written, so that a failed write does not
        // leave the lists of an earlier run to be taken for this one's.
        jobfs_delete(&path);
        jobfs_write(&path, b.content.pointer, b.content.length, nullptr);
    }
    str_copy(line, DSC("fonts: LibreOffice has "));
    dsc_append_number(line, l->name_count);
    str_append(line, DSC(" fonts in a worker"));
    if (l->family_count > 0) {
        str_append(line, DSC(", and fontconfig offers the worker "));
        dsc_append_number(line, l->family_count);
        str_append(line, DSC(" font families"));
    }
    str_concat(line, line, DSC("; their names are in "), &path, nullptr);
    buf_free(&b);
    str_free(&path);
}

} // namespace

// The bytes point into static storage, so the caller neither frees nor changes them. An index past
// the last document gives false and leaves the outputs untouched.
bool selftest_document(u32 index, const char **name, const char **file, dsc64 *bytes) {
    if (index >= SELFTEST_DOCUMENTS)
        return false;
    *name = k_names[index];
    *file = k_files[index];
    // sizeof counts the literal's closing zero, which is no part of the document, hence the minus
    // 1 here and for the sheet.
    if (index == 0)
        return cond_ok(dsc64_make(bytes, k_rtf, sizeof k_rtf - 1));
    if (index == 1)
        return cond_ok(dsc64_make(bytes, k_slk, sizeof k_slk - 1));
    // The packages are built at the first call that asks for one; a second thread arriving
    // meanwhile waits until both are complete.
    std::call_once(g_zips_once, zips_make);
    const zip_buffer *z = index == 2 ? &g_xlsx : &g_pptx;
    // A package that did not fit its buffer is refused here, and convert turns that into its own
    // reason instead of starting a worker on broken bytes.
    return z->ok && cond_ok(dsc64_make(bytes, z->bytes, z->length));
}

u32 selftest_mask(const config *c) {
    return job_sandbox_mask(c);
}

// Appends to out and does not clear it, so that it can be used in the middle of a sentence. Mask 6
// gives "SandboxMitigations + SandboxLowIntegrity", and mask 0 adds nothing.
void selftest_mask_names(u32 mask, dsc *out) {
    bool first = true;
    for (u32 i = 0; i < 3; i++) {
        if (!(mask & (1u << i)))
            continue;
        if (!first)
            str_append(out, DSC(" + "));
        append_z(out, k_restrictions[i]);
        first = false;
    }
}

// Needed before selftest_run, which copies into both strings at its start; selftest_outcome_free
// is its counterpart.
void selftest_outcome_init(selftest_outcome *o) {
    o->passed = false;
    o->stopped = false;
    dsc_init(&o->report);
    dsc_init(&o->fonts_line);
}

void selftest_outcome_free(selftest_outcome *o) {
    str_free(&o->report);
    str_free(&o->fonts_line);
}

// Converts the documents in turn under the configuration as it stands and ends at the first
// failure, which blame then looks into. It leaves one of three outcomes: passed with a report,
// failed with a report, or stopped with an empty report. The result is false for both of the last
// two, so a caller has to look at stopped to tell them apart.
bool selftest_run(const config *c, u64 deadline_ms, selftest_outcome *o) {
    o->passed = false;
    o->stopped = false;
    str_copy(&o->report, DSC(""));
    str_copy(&o->fonts_line, DSC(""));
    u32 e = selftest_mask(c);
    font_lists lists;
    dsc_init(&lists.names);
    dsc_init(&lists.families);
    lists.name_count = lists.family_count = 0;
    dsc reason;
    dsc_init(&reason);
    u64 ms[SELFTEST_DOCUMENTS] = {};
    u32 done = 0;
    bool failed = false;
    // done is both the number of documents converted and the index of the next one, so after a
    // failure it names the document that failed.
    while (done < SELFTEST_DOCUMENTS && !sys_stopping()) {
        bool ok = convert(c, done, k_keep, done == 0 ? &lists : nullptr, &reason, &ms[done]);
        // Done even when the first conversion failed, since the lists may have been filled all the
        // same; without them fonts_file leaves the line empty.
        if (done == 0 && !sys_stopping())
            fonts_file(c, &lists, &o->fonts_line);
        if (!ok) {
            failed = true;
            break;
        }
        done++;
    }
    dsc *r = &o->report;
    // Asked before failed, because a conversion cut off by a stop looks like a failure and must
    // not be reported as one.
    if (sys_stopping()) {
        o->stopped = true;
    } else if (!failed) {
        str_copy(r, DSC("self-test passed: inside the sandbox LibreOffice converted "));
        append_converted(r, done, ms);
        // A pass covers only the restrictions that were on, so the others are named: with e of 3,
        // k_all & ~e is 4, the third one.
        if (e != k_all) {
            str_append(r, DSC(". Not tested, because set to 0: "));
            selftest_mask_names(k_all & ~e, r);
            str_append(r, DSC("."));
        }
        o->passed = true;
    } else {
        if (done == 0) {
            str_copy(r, DSC("self-test FAILED: LibreOffice did not convert the "));
        } else {
            str_copy(r, DSC("self-test FAILED: LibreOffice converted "));
            append_converted(r, done, ms);
            str_append(r, DSC(", but not the "));
        }
        append_z(r, k_names[done]);
        str_concat(r, r, DSC(": "), &reason, nullptr);
        // The reason goes into the report first and is then handed to blame as the text the later
        // tries are compared with; blame continues the same sentence.
        o->stopped = !blame(c, e, done, &reason, deadline_ms, r);
    }
    // A stop may have come in the middle of blame, so whatever was written to the report up to
    // then is dropped.
    if (o->stopped) {
        o->passed = false;
        str_copy(r, DSC(""));
    }
    str_free(&reason);
    str_free(&lists.names);
    str_free(&lists.families);
    return o->passed;
}

// One whole round: the font lines, the conversions, the network check, then the log lines and
// logs/selftest.txt. After a stop nothing more is logged and the file is not replaced. A false
// result therefore means either a failure or a stop.
bool selftest_round(const config *c, const selftest_platform *p) {
    dsc system_line, dir_line, alias_line, network, clipped;
    for (dsc *d : {&system_line, &dir_line, &alias_line, &network, &clipped})
        dsc_init(d);
    p->system_fonts_line(&system_line);
    fonts_dir_line(c, &dir_line);
    fonts_alias_line(c, &alias_line);
    selftest_outcome o;
    selftest_outcome_init(&o);
    // The result is not used here, because o carries passed and stopped separately.
    selftest_run(c, p->deadline_ms, &o);
    bool going = !o.stopped && !sys_stopping();
    // Above 0 the check went well, 0 is a failure, and below 0 it came to no answer. The log
    // levels and the result line below follow this reading.
    int block = -1;
    if (going) {
        if (o.fonts_line.length > 0)
            log_write(LOG_LEVEL_INFO, &o.fonts_line);
        if (o.passed) {
            log_write(LOG_LEVEL_INFO, &o.report);
            event_report(LOG_LEVEL_INFO, &o.report);
        } else {
            log_write(LOG_LEVEL_ERROR, &o.report);
        }
        block = p->network_check(c, &network);
        // A check without an answer is repeated once after a pause. The pause ends the round when
        // wait_stop reports a stop, and the text of the first check is cleared so that only the
        // second one's is logged.
        if (block < 0) {
            going = !p->wait_stop(p->retry_ms);
            if (going) {
                str_copy(&network, DSC(""));
                block = p->network_check(c, &network);
            }
        }
        going = going && !sys_stopping();
    }
    if (going) {
        log_write(block > 0   ? LOG_LEVEL_INFO
                  : block < 0 ? LOG_LEVEL_WARN
                              : LOG_LEVEL_ERROR,
                  &network);
        buf text;
        buf_init(&text, 0, 0);
        buf_add_z(&text, "Dovrel " DOVREL_VERSION " (local)\r\n");
        // The order here is the order in the file. A line that is empty, as the fonts line can be,
        // or that could not be clipped is left out without a gap.
        for (const dsc *line :
             {&system_line, &dir_line, &alias_line, &o.fonts_line, &o.report, &network}) {
            if (line->length == 0 || !cond_ok(text_clip(&clipped, line, SELFTEST_LINE_MAX)))
                continue;
            buf_add(&text, &clipped);
            buf_add_z(&text, "\r\n");
        }
        // A check that stayed without an answer does not fail the round: only a block of exactly 0
        // does, or a failed conversion.
        buf_add_z(&text, o.passed && block != 0 ? "result: passed\r\n" : "result: FAILED\r\n");
        dsc tmp, final_path;
        dsc_init(&tmp);
        dsc_init(&final_path);
        // The text is written to a temporary name and then renamed, so a reader of selftest.txt
        // finds either the earlier report or the whole new one. When the write fails, the earlier
        // report stays in place.
        if (logs_path(c, "selftest.tmp", &tmp) && logs_path(c, "selftest.txt", &final_path)) {
            jobfs_delete(&tmp);
            if (!text.failed &&
                jobfs_write(&tmp, text.content.pointer, text.content.length, nullptr) &&
                !jobfs_rename(&tmp, &final_path))
                jobfs_delete(&tmp);
        }
        str_free(&tmp);
        str_free(&final_path);
        buf_free(&text);
    }
    // The same rule as the result line in the file, with going added so that a stopped round does
    // not count as passed.
    bool passed = going && o.passed && block != 0;
    selftest_outcome_free(&o);
    for (dsc *d : {&system_line, &dir_line, &alias_line, &network, &clipped})
        str_free(d);
    return passed;
}
