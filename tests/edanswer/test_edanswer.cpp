// The editor pages' JSON made from edit worker answers (common/edanswer): events bodies of
// texts and workbooks as a table of answers and exact bodies, each also through an encoded
// payload; every limit of an events answer just at and just over it; the whole document
// as changed when a change reported no area; the font and style lists; the page
// rectangles; and the buffer put back as it was after every refusal. Every body produced
// is read back by the service's own JSON walker.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/buf.h"
#include "common/edanswer.h"
#include "common/json.h"
#include "common/wframe.h"
#include "kit.h"

namespace {

bool accept_member(void *, const dsc *, const json_value *) {
    return true;
}

bool json_valid(const std::string &doc) {
    dsc64 d;
    dsc64_empty(&d);
    if (!doc.empty())
        dsc64_make(&d, doc.data(), doc.size());
    return json_members(&d, accept_member, nullptr);
}

dsc64 v64(const std::string &s) {
    dsc64 d;
    dsc64_empty(&d);
    if (!s.empty())
        dsc64_make(&d, s.data(), s.size());
    return d;
}

// An events answer built in memory, holding the bytes its views point at. Not copyable:
// the views would point into the copy's source.
struct answer {
    wf_events_ans a = {};
    std::vector<wf_rect> areas;
    std::deque<std::string> texts;

    answer() {
        dsc64_empty(&a.address);
        dsc64_empty(&a.content);
        for (wf_state &s : a.states)
            dsc64_empty(&s.value);
        for (wf_sheet &s : a.sheets)
            dsc64_empty(&s.name);
    }
    answer(const answer &) = delete;
    answer &operator=(const answer &) = delete;

    dsc64 text(const std::string &s) {
        texts.push_back(s);
        return v64(texts.back());
    }
    answer &area(i32 x, i32 y, i32 w, i32 h) {
        areas.push_back({x, y, w, h});
        a.areas = areas.data();
        a.area_count = u32(areas.size());
        return *this;
    }
    answer &doc(u32 w, u32 h, u32 vs) {
        a.doc_width = w;
        a.doc_height = h;
        a.state = vs;
        return *this;
    }
    // The view's state differs from the page's: the cursor and what follows are sent.
    answer &cursor(u8 shown, wf_rect r) {
        a.state_changed = 1;
        a.cursor_shown = shown;
        a.cursor = r;
        return *this;
    }
    answer &sel(wf_rect r) {
        a.sel[a.sel_count++] = r;
        return *this;
    }
    answer &st(u8 index, const std::string &value) {
        a.states[a.state_count].index = index;
        a.states[a.state_count++].value = text(value);
        return *this;
    }
    answer &cell(u8 shown, wf_rect r, const std::string &address, const std::string &content,
                 u8 cut, u32 sheet) {
        a.has_cell = 1;
        a.cell_shown = shown;
        a.cell = r;
        a.address = text(address);
        a.content = text(content);
        a.content_cut = cut;
        a.sheet = sheet;
        return *this;
    }
    answer &sheet(const std::string &name, u8 hidden) {
        a.sheets[a.sheet_count].name = text(name);
        a.sheets[a.sheet_count++].hidden = hidden;
        return *this;
    }
};

struct outcome {
    bool ok;
    std::string body;
    edanswer_events_out res;
};

// The body written after a "{" already in the buffer: a refusal must leave exactly that
// "{", and a body must close into a valid object.
outcome finish_run(buf *b, bool ok, const edanswer_events_out &res) {
    std::string all = kit_text(b->content);
    outcome o{ok, all.size() > 1 ? all.substr(1) : "", res};
    if (ok) {
        EXPECT_EQ(all.substr(0, 1), "{");
        EXPECT_TRUE(json_valid(all + "}")) << all;
    } else {
        EXPECT_EQ(all, "{");
    }
    buf_free(b);
    return o;
}

outcome run(const wf_events_ans &a, bool workbook, bool whole) {
    buf b;
    buf_init(&b, 0, 0);
    buf_add(&b, DSC("{"));
    edanswer_events_in in{workbook, whole};
    edanswer_events_out res{true, true};
    bool ok = edanswer_events(&b, &a, &in, &res);
    return finish_run(&b, ok, res);
}

// The same answer as the worker would send it: encoded, then decoded by the body's maker.
outcome run_payload(const wf_events_ans &a, bool workbook, bool whole) {
    buf w;
    buf_init(&w, 0, 0);
    wf_enc_events_ans(&w, &a);
    EXPECT_FALSE(w.failed);
    buf b;
    buf_init(&b, 0, 0);
    buf_add(&b, DSC("{"));
    edanswer_events_in in{workbook, whole};
    edanswer_events_out res{true, true};
    bool ok = edanswer_events_payload(&b, w.content.pointer, w.content.length, &in, &res);
    buf_free(&w);
    return finish_run(&b, ok, res);
}

struct events_row {
    const char *name;
    bool workbook, whole;
    std::function<void(answer &)> make;
    std::string body;
    bool has_areas, whole_written;
    bool decodes = true; // the answer can travel in a payload
};

} // namespace

TEST(EdanswerEvents, AnswersBecomeTheirBodies) {
    const std::string long_state(130, 'w');
    const std::string cut_char(119, 'p');
    const events_row rows[] = {
        {"text, view state unchanged", false, false,
         [](answer &x) { x.area(10, 20, 300, 400).area(-5, -1, 7, 8).doc(12240, 15840, 7); },
         R"("inval":[10,20,300,400,0,0,7,8],"doc":[12240,15840],"vs":7)", true, false},
        {"text, view state changed", false, false,
         [](answer &x) {
             x.doc(4294967295u, 1, 4294967295u).cursor(1, {-3, 100, 10, 200});
             x.sel({0, 0, 50, 60}).sel({-1, 70, -2, 80});
             x.st(0, "true").st(6, "Liberation \"Serif\" \\").st(34, "");
             x.st(23, "a\tb\xE2\x80\xA8"
                      "c\x7F");
         },
         R"("inval":[],"doc":[4294967295,1],"vs":4294967295,"cur":[1,0,100,10,200],)"
         R"("sel":[0,0,50,60,0,70,0,80],"st":{"Bold":"true",)"
         R"("CharFontName":"Liberation \"Serif\" \\","RowColSelCount":"",)"
         R"("ModifiedStatus":"a?b???c?"})",
         false, false},
        // Longer than a worker may send (so only from an answer built in memory): cut on a
        // character boundary, with "...".
        {"text, state values over 120 bytes", false, false,
         [&](answer &x) {
             x.doc(1, 2, 3).cursor(1, {});
             x.st(22, long_state).st(21, cut_char + "\xC3\xA9").st(20, std::string(120, 'c'));
         },
         R"("inval":[],"doc":[1,2],"vs":3,"cur":[1,0,0,0,0],"sel":[],"st":{"StateWordCount":")" +
             std::string(120, 'w') + R"(...","StatePageNumber":")" + cut_char + R"(...","Copy":")" +
             std::string(120, 'c') + R"("})",
         false, false, false},
        {"text, cell facts are not a text's", false, false,
         [](answer &x) {
             x.doc(100, 200, 3).cursor(0, {1, 2, 3, 4}).cell(1, {5, 6, 7, 8}, "A1", "x", 0, 0);
         },
         R"("inval":[],"doc":[100,200],"vs":3,"cur":[0,1,2,3,4],"sel":[],"st":{})", false, false},
        {"workbook, view state changed", true, false,
         [](answer &x) {
             x.area(0, 0, 1073741823, 1073741823).doc(1000, 2000, 9).cursor(0, {0, 0, 0, 0});
             x.st(28, "false").cell(1, {1280, -10, 1000, 250}, "B2", "=SUM(A1:A3)", 0, 2);
             x.sheet("Sheet1", 0).sheet("Q\"4\"", 1).sheet("\xC3\x9Cn\xC3\xAF", 0);
         },
         R"("inval":[0,0,1073741823,1073741823],"doc":[1000,2000],"vs":9,"cur":[0,0,0,0,0],)"
         R"("sel":[],"st":{"ToggleMergeCells":"false"},"cell":[1,1280,0,1000,250],"addr":"B2",)"
         R"j("fx":"=SUM(A1:A3)","fxro":false,"part":2,)j"
         R"("sheets":[["Sheet1",0],["Q\"4\"",1],["Ünï",0]])",
         true, false},
        {"workbook, content with a line break and a bad byte is read-only", true, false,
         [](answer &x) { x.doc(1, 2, 3).cursor(1, {}).cell(0, {}, "C3", "a\nb\xFF", 0, 0); },
         R"("inval":[],"doc":[1,2],"vs":3,"cur":[1,0,0,0,0],"sel":[],"st":{},)"
         R"("cell":[0,0,0,0,0],"addr":"C3","fx":"a?b?","fxro":true,"part":0,"sheets":[])",
         false, false},
        {"workbook, content the worker cut is read-only", true, false,
         [](answer &x) {
             x.doc(1, 2, 3).cursor(1, {}).cell(1, {}, "D4", "12345", 1, 0).sheet("S", 0);
         },
         R"("inval":[],"doc":[1,2],"vs":3,"cur":[1,0,0,0,0],"sel":[],"st":{},)"
         R"("cell":[1,0,0,0,0],"addr":"D4","fx":"12345","fxro":true,"part":0,)"
         R"("sheets":[["S",0]])",
         false, false},
        {"workbook, view state unchanged", true, false,
         [](answer &x) { x.area(1, 2, 3, 4).doc(5, 6, 7); },
         R"("inval":[1,2,3,4],"doc":[5,6],"vs":7)", true, false},
        {"text changed, no area: the whole document", false, true,
         [](answer &x) { x.doc(12240, 15840, 2); },
         R"("inval":[0,0,12240,15840],"doc":[12240,15840],"vs":2)", true, true},
        {"workbook changed, no area: everything", true, true,
         [](answer &x) { x.doc(12240, 15840, 2); },
         R"("inval":[0,0,1073741823,1073741823],"doc":[12240,15840],"vs":2)", true, true},
        {"text changed with an area: the area", false, true,
         [](answer &x) { x.area(-1, 2, 3, 4).doc(12240, 15840, 2); },
         R"("inval":[0,2,3,4],"doc":[12240,15840],"vs":2)", true, false},
    };
    for (const events_row &row : rows) {
        SCOPED_TRACE(row.name);
        answer x;
        row.make(x);
        outcome o = run(x.a, row.workbook, row.whole);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.body, row.body);
        EXPECT_EQ(o.res.has_areas, row.has_areas);
        EXPECT_EQ(o.res.whole_written, row.whole_written);
        outcome p = run_payload(x.a, row.workbook, row.whole);
        ASSERT_EQ(p.ok, row.decodes);
        if (!row.decodes)
            continue;
        EXPECT_EQ(p.body, row.body);
        EXPECT_EQ(p.res.has_areas, row.has_areas);
        EXPECT_EQ(p.res.whole_written, row.whole_written);
    }
}

// Each limit with an answer just at it (written) and just over it (refused, nothing
// written). A workbook answer with the cell facts is the base. The frame decoder refuses
// some of these itself, and the encoder cannot even write the counts its arrays do not
// hold; through a payload, the rows the encoder can write must give the same verdict.
TEST(EdanswerEvents, LimitsJustAtAndJustOver) {
    struct row {
        const char *name;
        bool encodable; // the encoder writes the over case as it stands
        std::function<void(answer &, bool over)> make;
    } rows[] = {
        {"changed areas", true,
         [](answer &x, bool over) {
             for (u32 i = 0; i < EDANSWER_AREAS_MAX + over; i++)
                 x.area(i32(i), 0, 1, 1);
         }},
        {"selection rectangles", false,
         [](answer &x, bool over) {
             for (u32 i = 0; i < WF_SEL_MAX; i++)
                 x.sel({1, 2, 3, 4});
             x.a.sel_count += over;
         }},
        {"states", false,
         [](answer &x, bool over) {
             for (u32 i = 0; i < WF_STATE_COUNT; i++)
                 x.st(u8(i), "v");
             x.a.state_count += over;
         }},
        {"state index", true, [](answer &x, bool over) { x.st(u8(34 + over), "v"); }},
        {"address", true,
         [](answer &x, bool over) { x.a.address = x.text(std::string(64 + over, 'A')); }},
        {"content", true,
         [](answer &x, bool over) { x.a.content = x.text(std::string(8192 + over, '"')); }},
        {"sheets", false,
         [](answer &x, bool over) {
             for (u32 i = 1; i < WF_SHEETS_MAX; i++)
                 x.sheet("S" + std::to_string(i), 0);
             x.a.sheet_count += over;
         }},
        {"current sheet", true, [](answer &x, bool over) { x.a.sheet = over ? 1 : 0; }},
        {"current sheet without sheets", true,
         [](answer &x, bool over) {
             x.a.sheet_count = 0;
             x.a.sheet = over;
         }},
        {"sheet name", true,
         [](answer &x, bool over) { x.a.sheets[0].name = x.text(std::string(100 + over, 'n')); }},
    };
    for (const row &r : rows) {
        for (bool over : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (over ? ", just over" : ", just at"));
            answer x;
            x.doc(10, 20, 1).cursor(1, {1, 2, 3, 4}).cell(1, {1, 2, 3, 4}, "A1", "=1", 0, 0);
            x.sheet("Sheet1", 0);
            r.make(x, over);
            outcome o = run(x.a, true, true);
            EXPECT_EQ(o.ok, !over);
            EXPECT_FALSE(o.res.has_areas && over);
            EXPECT_FALSE(o.res.whole_written && over);
            if (!over || r.encodable) {
                outcome p = run_payload(x.a, true, true);
                EXPECT_EQ(p.ok, !over);
                EXPECT_EQ(p.body, o.body);
            }
        }
    }
}

TEST(EdanswerEvents, PayloadThatDoesNotDecodeAndFailedBufferGiveNothing) {
    answer x;
    x.area(1, 2, 3, 4).doc(5, 6, 7);
    buf w;
    buf_init(&w, 0, 0);
    wf_enc_events_ans(&w, &x.a);
    std::string payload = kit_text(w.content);
    buf_free(&w);
    for (const std::string &bad :
         {payload.substr(0, payload.size() - 1), payload + '\0', std::string()}) {
        buf b;
        buf_init(&b, 0, 0);
        buf_add(&b, DSC("{"));
        edanswer_events_in in{false, true};
        edanswer_events_out res{true, true};
        EXPECT_FALSE(edanswer_events_payload(&b, bad.data(), bad.size(), &in, &res));
        EXPECT_EQ(kit_text(b.content), "{");
        EXPECT_FALSE(res.has_areas || res.whole_written);
        buf_free(&b);
    }
    // A buffer that reaches its limit halfway through the body keeps what it held before.
    buf b;
    buf_init(&b, 0, 24);
    buf_add(&b, DSC("{\"gen\":1,"));
    edanswer_events_in in{false, false};
    EXPECT_FALSE(edanswer_events(&b, &x.a, &in, nullptr));
    EXPECT_EQ(kit_text(b.content), "{\"gen\":1,");
    EXPECT_TRUE(b.failed);
    buf_free(&b);
}

// --- lists ---------------------------------------------------------------------------------------

namespace {

// The lists answer after a prefix that a refusal must leave alone.
std::string lists(const std::string &fonts, const std::string &styles, u64 limit = 0,
                  bool *ok = nullptr) {
    wf_lists_ans a{v64(fonts), v64(styles)};
    buf b;
    buf_init(&b, 0, limit);
    buf_add(&b, DSC("["));
    bool done = edanswer_lists(&b, &a);
    std::string all = kit_text(b.content);
    buf_free(&b);
    if (ok)
        *ok = done;
    EXPECT_EQ(all.substr(0, 1), "[");
    if (done)
        EXPECT_TRUE(json_valid(all.substr(1))) << all;
    else
        EXPECT_EQ(all, "[");
    return all.substr(1);
}

std::string names(u32 n, const std::string &between) {
    std::string s;
    for (u32 i = 0; i < n; i++)
        s += (i ? between : "") + "n" + std::to_string(i);
    return s;
}

std::string quoted(u32 n) {
    std::string s;
    for (u32 i = 0; i < n; i++)
        s += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
    return s;
}

} // namespace

TEST(EdanswerLists, NamesSplitCutAndCounted) {
    struct row {
        const char *name;
        std::string fonts, styles, json;
    } rows[] = {
        {"both empty", "", "", R"({"fonts":[],"styles":[]})"},
        {"only line feeds", "\n\n\n", "\n", R"({"fonts":[],"styles":[]})"},
        {"empty names dropped", "\nArial\n\nLiberation Sans\n",
         "Default Paragraph Style\nHeading 1",
         R"({"fonts":["Arial","Liberation Sans"],"styles":["Default Paragraph Style","Heading 1"]})"},
        {"escaped and made safe", "Say \"hi\"\\\nCR\r\n</script>", "",
         R"({"fonts":["Say \"hi\"\\","CR?","</script>"],"styles":[]})"},
        {"a name cut at 100 bytes", std::string(101, 'f'), std::string(100, 's'),
         R"({"fonts":[")" + std::string(100, 'f') + R"(..."],"styles":[")" + std::string(100, 's') +
             R"("]})"},
        // 600 names per list, not in all; empty names do not count.
        {"601 and 700 names", names(601, "\n"), names(700, "\n\n"),
         R"({"fonts":[)" + quoted(600) + R"(],"styles":[)" + quoted(600) + "]}"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bool ok = false;
        EXPECT_EQ(lists(r.fonts, r.styles, 0, &ok), r.json);
        EXPECT_TRUE(ok);
    }
    bool ok = true;
    lists(names(600, "\n"), "", 1000, &ok);
    EXPECT_FALSE(ok);
}

// --- pages ---------------------------------------------------------------------------------------

namespace {

std::string pages(const wf_pages_ans &a, bool *ok, u64 limit = 0) {
    buf b;
    buf_init(&b, 0, limit);
    buf_add(&b, DSC("["));
    *ok = edanswer_pages(&b, &a);
    std::string all = kit_text(b.content);
    buf_free(&b);
    if (*ok)
        EXPECT_TRUE(json_valid(all.substr(1))) << all;
    else
        EXPECT_EQ(all, "[");
    return all.substr(1);
}

} // namespace

TEST(EdanswerPages, RectanglesClampedAndCounted) {
    const wf_box boxes[] = {{0, 0, 12240, 15840},
                            {0, 16000, 1073741823, 1073741824},
                            {4294967295u, 1073741822, 0, 2147483648u}};
    bool ok = false;
    wf_pages_ans a{3, boxes, nullptr};
    const std::string want =
        R"({"p":[0,0,12240,15840,0,16000,1073741823,1073741823,1073741823,1073741822,0,1073741823]})";
    EXPECT_EQ(pages(a, &ok), want);
    EXPECT_TRUE(ok);
    // The same through a decoded answer, whose boxes are read from the payload.
    buf w;
    buf_init(&w, 0, 0);
    wf_enc_pages_ans(&w, &a);
    wf_pages_ans d{};
    ASSERT_TRUE(wf_dec_pages_ans(w.content.pointer, w.content.length, &d));
    EXPECT_EQ(pages(d, &ok), want);
    EXPECT_TRUE(ok);
    buf_free(&w);

    wf_pages_ans none{0, nullptr, nullptr};
    EXPECT_EQ(pages(none, &ok), R"({"p":[]})");
    EXPECT_TRUE(ok);

    std::vector<wf_box> many(WF_PAGES_MAX + 1, wf_box{1, 2, 3, 4});
    wf_pages_ans at{WF_PAGES_MAX, many.data(), nullptr};
    std::string body = pages(at, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(body.size(), 6 + WF_PAGES_MAX * 8 - 1 + 2);
    wf_pages_ans over{WF_PAGES_MAX + 1, many.data(), nullptr};
    pages(over, &ok);
    EXPECT_FALSE(ok);
    pages(at, &ok, 1000); // a buffer too small for them
    EXPECT_FALSE(ok);
}
