// The session table: ids, lookups, the Online Viewer share and its replacement, sweeping,
// and sessions removed while a request still holds them.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/session.h"
#include "common/str.h"
#include "common/sys.h"
#include "kit.h"

namespace {

u64 mono = 1000000;
i64 wall = 1700000000000;
u64 fake_mono() {
    return mono;
}
i64 fake_wall() {
    return wall;
}

struct SessionTable : ::testing::Test {
    void start(u32 max, u32 idle_minutes = 30) {
        sys_clock_override(fake_mono, fake_wall);
        ASSERT_TRUE(session_table_start(max, idle_minutes, nullptr));
    }
    void TearDown() override {
        session_table_stop();
        sys_clock_override(nullptr, nullptr);
    }
    static session *find(const char *id) {
        std::string s(id);
        dsc d = kit_view(s);
        return session_find(&d);
    }
};

TEST_F(SessionTable, IdsAreDistinctBase64UrlAndFoundAgain) {
    start(50);
    std::set<std::string> ids;
    for (int i = 0; i < 20; i++) {
        session *s = session_new(false);
        ASSERT_NE(s, nullptr);
        std::string id(s->id);
        EXPECT_EQ(id.size(), SESSION_ID_LENGTH);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_"),
                  std::string::npos);
        ids.insert(id);
        session_release(s);
        session *again = find(id.c_str());
        EXPECT_EQ(again, s);
        session_release(again);
    }
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_EQ(session_count(), 20u);
}

TEST_F(SessionTable, MalformedIdsAreRefused) {
    start(4);
    session *s = session_new(false);
    std::string id(s->id);
    session_release(s);
    const std::string cases[] = {
        id.substr(0, 42),       // one short
        id + "A",               // one long
        "+" + id.substr(1),     // a character outside base64url
        id.substr(0, 42) + "=", // padding
        "",
    };
    for (const std::string &c : cases) {
        dsc d = kit_view(c);
        EXPECT_EQ(session_find(&d), nullptr) << c;
    }
    std::string other = id;
    other[20] = other[20] == 'A' ? 'B' : 'A';
    EXPECT_EQ(find(other.c_str()), nullptr);
}

TEST_F(SessionTable, ViewerShareIsReplacedButEditingTakesFreeSlots) {
    start(4); // the Online Viewer share is 1
    session *first = session_new(true);
    std::string first_id(first->id);
    session_release(first);
    session *second = session_new(true);
    ASSERT_NE(second, nullptr);
    session_release(second);
    EXPECT_EQ(find(first_id.c_str()), nullptr) << "the unused viewer session is replaced";
    EXPECT_EQ(session_replaced_take(), 1u);
    EXPECT_EQ(session_replaced_take(), 0u);
    // Non-viewer sessions take the remaining free slots.
    session *a = session_new(false), *b = session_new(false), *c = session_new(false);
    EXPECT_TRUE(a && b && c);
    // Full: a fourth editing session finds no slot and no viewer session held by nobody...
    session *held = find(second->id);
    EXPECT_EQ(session_new(false), nullptr);
    EXPECT_EQ(session_new(true), nullptr);
    // ...but once the viewer session is unheld, a new one replaces it.
    session_release(held);
    session *d = session_new(false);
    EXPECT_NE(d, nullptr);
    for (session *s : {a, b, c, d})
        session_release(s);
}

TEST_F(SessionTable, SweepRemovesExpiredIdleAndUnusedViewerSessions) {
    start(10, 30);
    session *viewer = session_new(true);
    std::string viewer_id(viewer->id);
    session_release(viewer);
    session *used_viewer = session_new(true);
    std::string used_id(used_viewer->id);
    session_release(used_viewer);
    session_release(find(used_id.c_str()));
    session *edit = session_new(false);
    std::string edit_id(edit->id);
    edit->expires = wall + 5 * 60 * 1000; // a host token that ends in five minutes
    session_release(edit);

    mono += SESSION_UNUSED_VIEWER_MS; // exactly the limit: still there
    session_sweep();
    EXPECT_EQ(session_count(), 3u);
    mono += 1;
    session_sweep();
    EXPECT_EQ(session_count(), 2u);
    EXPECT_EQ(find(viewer_id.c_str()), nullptr);

    wall += 5 * 60 * 1000; // the token's end
    EXPECT_EQ(find(edit_id.c_str()), nullptr) << "an expired session is not found";
    mono += 30ull * 60 * 1000; // idle for the limit
    session_sweep();
    EXPECT_EQ(session_count(), 0u);
}

TEST_F(SessionTable, RemovedWhileHeldLivesUntilReleased) {
    start(4);
    session *s = session_new(false);
    str_copy(&s->access_token, DSC("secret-token"));
    str_copy(&s->file_name, DSC("report.docx"));
    session *held = find(s->id);
    session_release(s);
    session_remove(held);
    EXPECT_EQ(session_count(), 0u);
    EXPECT_EQ(find(held->id), nullptr);
    // The holder may still read its fields.
    EXPECT_EQ(std::string(held->file_name.pointer, held->file_name.length), "report.docx");
    session_release(held);
}

TEST_F(SessionTable, StopEndsEverySession) {
    start(200);
    for (int i = 0; i < 150; i++)
        session_release(session_new(i % 2 == 0));
    EXPECT_EQ(session_count(), 150u - (75u - 50u)); // viewer share of 200 is 50
    session_table_stop();
    EXPECT_EQ(session_count(), 0u);
    ASSERT_TRUE(session_table_start(4, 30, nullptr));
}

// Requests read the clock before they wait for the table lock, so one that waited may hold
// an older time than the last use another request stored meanwhile. Such a session was
// used a moment ago: neither the lookup nor the sweep may take it for idle.
TEST_F(SessionTable, ALookupThatOvertookAnotherDoesNotMakeTheSessionIdle) {
    start(4, 30);
    session *s = session_new(false);
    std::string id(s->id);
    session_release(s);
    mono += 5;
    session_release(find(id.c_str())); // last_use is now mono
    mono -= 1;                         // a reading taken just before, by another thread
    session *again = find(id.c_str());
    EXPECT_NE(again, nullptr);
    session_release(again);
    mono -= 1;
    session_sweep();
    EXPECT_EQ(session_count(), 1u);
}

// The same with real threads and the real clocks: lookups of one session race each other,
// a sweeper, and the holder that sets the expiry as the view flow does; the session is
// found every time and stays in the table.
TEST(SessionTableThreads, LookupsAndSweepsOfALiveSession) {
    ASSERT_TRUE(session_table_start(8, 30, nullptr));
    session *s = session_new(false);
    ASSERT_NE(s, nullptr);
    std::string id(s->id);
    std::atomic<bool> stop{false};
    std::atomic<u32> missed{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        i64 later = sys_time_now() * 1000 + 3600 * 1000;
        while (!stop.load())
            s->expires = later++;
    });
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            dsc d = kit_view(id);
            while (!stop.load()) {
                session *h = session_find(&d);
                if (!h)
                    missed++;
                session_release(h);
            }
        });
    threads.emplace_back([&] {
        while (!stop.load())
            session_sweep();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread &t : threads)
        t.join();
    session_release(s);
    EXPECT_EQ(missed.load(), 0u);
    EXPECT_EQ(session_count(), 1u);
    session_table_stop();
}

} // namespace
