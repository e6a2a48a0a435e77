// Descriptors: validity, the descriptor operations, and the fatal "%DSC-F-BADDSC" report,
// which is checked in child processes (death by SIGILL, the three parts on stderr).
#include "common/cond.h"
#include "common/dsc.h"
#include "common/str.h"
#include "common/vm.h"
#include "common/sysrt.h"
#include "kit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Exercises 32-bit and 64-bit descriptors in two ways. The first tests call the operations in the
// test process and compare statuses, lengths and bytes; a string built here in the dynamic class
// owns a block that the caller must give back with str_free. The later tests need a process that
// dies, so a small function that misuses a descriptor runs in a forked child through run_child,
// which returns the signal, the exit code and the captured standard error. lines_of then splits
// that text at CR LF. A sink set in a child does not reach the test process.
dsc dyn(const char *text) {
    dsc d;
    dsc_init(&d);
    dsc src;
    dsc_cstr(&src, text);
    EXPECT_EQ(str_copy(&d, &src), SS_NORMAL);
    return d;
}

} // namespace

TEST(Dsc, LiteralsAndLocations) {
    static constexpr dsc k = dsc_lit("WOPISrc");
    EXPECT_EQ(k.length, 7);
    EXPECT_EQ(k.dtype, DSC_DTYPE_T);
    EXPECT_EQ(k.dclass, DSC_CLASS_S);
    EXPECT_EQ(kit_text(*DSC("text/html")), "text/html");
    EXPECT_EQ(dsc_source_offset("/x/src/common/dsc.cpp"), 7u);
    // The last "src/" in the path counts, not the first: "/work/src/a/src/" is 16 characters long,
    // so the offset lands on "common".
    EXPECT_EQ(dsc_source_offset("/work/src/a/src/common/dsc.cpp"), 16u);
    constexpr dsc loc = dsc_location("/r/src/common/buf.cpp:12: s");
    EXPECT_EQ(kit_text(loc), "common/buf.cpp:12: s");
}

TEST(Dsc, Validity) {
    char bytes[4] = {'a', 'b', 'c', 'd'};
    dsc d = dyn("hello");
    // The dynamic rows start from the 5-byte block of d: length 4 does not match it, and pointer +
    // 1 is not its start. The "wraps" row has a last address whose sum with length 1 overflows to
    // 0. A null pointer is valid with length 0 in both classes.
    struct row {
        dsc d;
        bool valid;
        const char *what;
    } rows[] = {
        {dsc_static(bytes, 4), true, "static"},
        {dsc_static(nullptr, 0), true, "static empty"},
        {dsc{3, DSC_DTYPE_T, DSC_CLASS_S, nullptr}, false, "null pointer with length"},
        {dsc{1, DSC_DTYPE_T, DSC_CLASS_S, reinterpret_cast<char *>(~0ull)}, false, "wraps"},
        {dsc{4, 0, DSC_CLASS_S, bytes}, false, "dtype 0"},
        {dsc{4, DSC_DTYPE_T, 3, bytes}, false, "class 3"},
        {dsc{4, DSC_DTYPE_T, DSC_CLASS_VS, bytes}, false, "class 11 is only readable"},
        {d, true, "dynamic"},
        {dsc{0, DSC_DTYPE_T, DSC_CLASS_D, nullptr}, true, "dynamic empty"},
        {dsc{4, DSC_DTYPE_T, DSC_CLASS_D, d.pointer}, false, "dynamic wrong length"},
        {dsc{4, DSC_DTYPE_T, DSC_CLASS_D, d.pointer + 1}, false, "dynamic inside a block"},
        {dsc{4, DSC_DTYPE_T, DSC_CLASS_D, bytes}, false, "dynamic on the stack"},
        {dsc{2, DSC_DTYPE_T, DSC_CLASS_D, nullptr}, false, "dynamic null with length"},
    };
    for (const row &r : rows)
        EXPECT_EQ(dsc_valid(&r.d), r.valid) << r.what;
    // The validity check answers false for a null pointer, while an operation such as
    // dsc_last_index ends the process on one.
    EXPECT_FALSE(dsc_valid(nullptr));
    // Freed after the loop, because several rows hold copies of this pointer.
    str_free(&d);

    dsc64 e;
    dsc64_empty(&e);
    EXPECT_TRUE(dsc64_valid(&e));
    // Field order is mbo, dtype, class, mbmo, length, pointer. The first row is valid and each
    // later row spoils a single field; in the last one the address plus the length wraps.
    dsc64 rows64[] = {
        {1, DSC_DTYPE_T, DSC_CLASS_S, -1, 4, bytes},
        {0, DSC_DTYPE_T, DSC_CLASS_S, -1, 4, bytes},
        {1, DSC_DTYPE_T, DSC_CLASS_S, 0, 4, bytes},
        {1, DSC_DTYPE_T, DSC_CLASS_D, -1, 4, bytes},
        {1, 0, DSC_CLASS_S, -1, 4, bytes},
        {1, DSC_DTYPE_T, DSC_CLASS_S, -1, 4, nullptr},
        {1, DSC_DTYPE_T, DSC_CLASS_S, -1, ~0ull, bytes},
    };
    bool want[] = {true, false, false, false, false, false, false};
    for (size_t i = 0; i < sizeof rows64 / sizeof rows64[0]; i++)
        EXPECT_EQ(dsc64_valid(&rows64[i]), want[i]) << i;
}

TEST(Dsc, MakeSubAndLastIndex) {
    char big[70000] = {};
    dsc d;
    EXPECT_EQ(dsc_make(&d, big, 65535), SS_NORMAL);
    EXPECT_EQ(d.length, 65535);
    // One byte over the 65535 limit. The refusal also empties the descriptor, so the 65535-byte
    // view from the call before does not linger.
    EXPECT_EQ(dsc_make(&d, big, 65536), STR_TOOLONG);
    EXPECT_EQ(d.length, 0);
    EXPECT_EQ(d.pointer, nullptr);
    EXPECT_EQ(dsc_make(&d, nullptr, 1), STR_TOOLONG);

    const dsc *s = DSC("abcdef");
    // Offset and count are clamped to the source: offset 4 with count 100 leaves the two bytes
    // "ef", and an offset at or past the end gives an empty string instead of an error.
    struct row {
        u64 off, count;
        const char *want;
    } rows[] = {{0, 6, "abcdef"}, {2, 2, "cd"}, {4, 100, "ef"},
                {6, 1, ""},       {100, 3, ""}, {0, 0, ""}};
    for (const row &r : rows) {
        dsc out;
        dsc_sub(&out, s, r.off, r.count);
        EXPECT_EQ(out.dclass, DSC_CLASS_S);
        EXPECT_EQ(kit_text(out), r.want) << r.off << "," << r.count;
    }
    // The result is one more than the index of the match, so that 0 can mean "not found": the last
    // slash of "a/b/c" is at index 3 and gives 4.
    EXPECT_EQ(dsc_last_index(DSC("a/b/c"), '/'), 4u);
    EXPECT_EQ(dsc_last_index(DSC("abc"), '/'), 0u);
    EXPECT_EQ(dsc_last_index(DSC("/"), '/'), 1u);
}

TEST(Dsc, NumbersAndHex) {
    dsc d = dyn("n=");
    EXPECT_EQ(dsc_append_number(&d, 0), SS_NORMAL);
    // The largest 64-bit value, 20 digits. It lands directly behind the "0" of the call before,
    // since appends add no separator.
    EXPECT_EQ(dsc_append_number(&d, 18446744073709551615ull), SS_NORMAL);
    EXPECT_EQ(kit_text(d), "n=018446744073709551615");
    str_free(&d);

    std::string raw;
    // The multiplier is odd, so the 70 bytes are all different modulo 256; they include 0 and
    // values above 127.
    for (int i = 0; i < 70; i++)
        raw.push_back(static_cast<char>(i * 37));
    dsc bytes;
    dsc_make(&bytes, raw.data(), raw.size());
    dsc h;
    dsc_init(&h);
    EXPECT_EQ(dsc_append_hex(&h, &bytes), SS_NORMAL);
    std::string want;
    // The unsigned type matters: a negative char would be widened with its sign and print as
    // ffffff94 instead of 94.
    for (unsigned char c : raw) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        want += two;
    }
    EXPECT_EQ(kit_text(h), want);
    // Its own bytes: the block moves during the appends.
    dsc self = dyn("\x01\xfe");
    // Just the two bytes present at the call are converted; the digits being added must not be
    // read back as input.
    EXPECT_EQ(dsc_append_hex(&self, &self), SS_NORMAL);
    // Joined at run time because a hex escape takes in every hex digit after it: written as one
    // literal, \xfe would swallow "01fe".
    EXPECT_EQ(kit_text(self), std::string("\x01\xfe") + "01fe");
    str_free(&self);
    str_free(&h);

    // Twenty digits is the longest accepted text: 1 with 19 leading zeros passes, with 20 it is
    // refused although the value would fit. The value one above the 64-bit maximum also has 20
    // digits, so the length check alone does not catch it.
    struct row {
        const char *text;
        bool ok;
        u64 value;
    } rows[] = {
        {"0", true, 0},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"00000000000000000001", true, 1},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"000000000000000000001", false, 0},
        {"", false, 0},
        {"+1", false, 0},
        {"1 ", false, 0},
        {"-1", false, 0},
        {"12a", false, 0},
    };
    for (const row &r : rows) {
        dsc t;
        dsc_cstr(&t, r.text);
        u64 v = 77;
        EXPECT_EQ(dsc_to_number(&t, &v), r.ok) << r.text;
        // On a refusal the content of v is left unchecked, so callers should rely on the result
        // first.
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
}

TEST(Dsc, WipeCompareAndCopies) {
    // A writable array, not a pointer to a literal, because the wipe writes through the
    // descriptor. The 9 bytes leave out the terminating NUL.
    char secret[] = "token-123";
    dsc s;
    dsc_make(&s, secret, 9);
    dsc_wipe(&s);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(secret[i], 0);

    EXPECT_TRUE(dsc_equal_ct(DSC("abc"), DSC("abc")));
    EXPECT_FALSE(dsc_equal_ct(DSC("abc"), DSC("abd")));
    EXPECT_FALSE(dsc_equal_ct(DSC("abc"), DSC("ab")));
    EXPECT_TRUE(dsc_equal_ct(DSC(""), DSC("")));
    EXPECT_TRUE(dsc_mem_equal_ct("xy", "xz", 1));
    EXPECT_FALSE(dsc_mem_equal_ct("xy", "xz", 2));

    char buf[8] = "abcdefg";
    dsc dst;
    dsc_make(&dst, buf, 7);
    // The destination has 7 bytes, so 5 + 2 just fits and 6 + 2 does not. An empty source is
    // accepted at offset 7, the end, but not at 8.
    EXPECT_TRUE(dsc_put(&dst, 5, DSC("XY")));
    EXPECT_FALSE(dsc_put(&dst, 6, DSC("XY")));
    EXPECT_FALSE(dsc_put(&dst, 8, DSC("")));
    EXPECT_TRUE(dsc_put(&dst, 7, DSC("")));
    dsc inner;
    dsc_sub(&inner, &dst, 0, 4);
    // The source is "abcd" at offset 0 and the target starts at 1. A plain forward byte copy would
    // reread what it had just written and give "aaaaaXY".
    EXPECT_TRUE(dsc_put(&dst, 1, &inner)); // overlapping
    EXPECT_EQ(std::string(buf, 7), "aabcdXY");
    char out[4];
    // The result is the number of bytes copied, cut to the room given. No NUL is added, hence the
    // explicit length when out is read.
    EXPECT_EQ(dsc_copy_out(out, 4, DSC("abcdef")), 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(dsc_copy_out(out, 4, DSC("ab")), 2u);
}

TEST(Dsc, WideStrings) {
    // Aligned for 16-bit access, as the bytes are read as UTF-16 units, low byte first.
    alignas(2) char w[] = {'h', 0, 'i', 0, 0, 0};
    dsc d;
    dsc_make(&d, w, 6);
    EXPECT_EQ(std::u16string(dsc_wide(&d)), u"hi");
    // For the unusable lengths that follow, the result still points at an empty wide string, so
    // reading element 0 is allowed.
    dsc_make(&d, w, 5);
    EXPECT_EQ(dsc_wide(&d)[0], 0); // odd length
    dsc_make(&d, w, 4);
    EXPECT_EQ(dsc_wide(&d)[0], 0); // no terminating NUL counted
    dsc_make(&d, w, 0);
    EXPECT_EQ(dsc_wide(&d)[0], 0);
}

TEST(Dsc64, Operations) {
    // Offsets used below: first boundary at 0, "hello" at 12, second boundary at 19, 31 bytes in
    // total.
    std::string body = "--boundary\r\nhello\r\n--boundary--";
    dsc64 b;
    ASSERT_EQ(dsc64_make(&b, body.data(), body.size()), SS_NORMAL);
    EXPECT_EQ(dsc64_make(&b, nullptr, 1), STR_TOOLONG);
    EXPECT_EQ(b.length, 0u);
    // The refused call emptied b, so it must be set again before the searches.
    dsc64_make(&b, body.data(), body.size());
    // An empty search text matches at the start position as long as that is not past the end: 31
    // gives 31, 32 gives -1. "boundary--x" agrees up to the last byte and must not be followed
    // beyond it.
    struct row {
        u64 start;
        const char *what;
        i64 want;
    } rows[] = {{0, "--boundary", 0},
                {1, "--boundary", 19},
                {20, "--boundary", -1},
                {0, "hello", 12},
                {0, "", 0},
                {5, "", 5},
                {body.size(), "", i64(body.size())},
                {body.size() + 1, "", -1},
                {0, "boundary--x", -1},
                {27, "ry--", 27}};
    for (const row &r : rows) {
        dsc w;
        dsc_cstr(&w, r.what);
        EXPECT_EQ(dsc64_find(&b, r.start, &w), r.want) << r.start << " " << r.what;
    }
    dsc64 sub;
    dsc64_sub(&sub, &b, 12, 5);
    {
        dsc v;
        EXPECT_EQ(dsc_of64(&v, &sub, 0, 100), SS_NORMAL);
        EXPECT_EQ(kit_text(v), "hello");
    }
    std::vector<char> large(70000, 'x');
    dsc64 l;
    dsc64_make(&l, large.data(), large.size());
    dsc v;
    EXPECT_EQ(dsc_of64(&v, &l, 0, 65536), STR_TOOLONG);
    EXPECT_EQ(v.length, 0);
    // The count is clamped before the limit is applied: 70000 - 4465 leaves exactly 65535 bytes,
    // which fits although 100000 were asked for.
    EXPECT_EQ(dsc_of64(&v, &l, 4465, 100000), SS_NORMAL);
    EXPECT_EQ(v.length, 65535);
    dsc64 from32;
    dsc64_of(&from32, DSC("hello"));
    EXPECT_TRUE(dsc64_equal(&from32, &sub));
    EXPECT_FALSE(dsc64_equal(&from32, &b));

    char out[5];
    EXPECT_TRUE(dsc64_copy_out(out, 5, &b, 12));
    EXPECT_EQ(std::string(out, 5), "hello");
    // Four bytes remain at this offset and five are wanted; the copy is refused, not shortened as
    // in dsc_copy_out.
    EXPECT_FALSE(dsc64_copy_out(out, 5, &b, body.size() - 4));
    // Offset plus count wraps to 0 here, so a check on the bare sum would let it through.
    EXPECT_FALSE(dsc64_copy_out(out, 1, &b, ~0ull));
    dsc64 hi;
    dsc64_of(&hi, DSC("HELLO"));
    // The write goes through b into the storage of body, which is why body shows "HELLO"
    // afterwards.
    EXPECT_TRUE(dsc64_put(&b, 12, &hi));
    EXPECT_FALSE(dsc64_put(&b, body.size() - 2, &hi));
    EXPECT_EQ(body.substr(12, 5), "HELLO");

    u32 zone = 0;
    ASSERT_EQ(vm_create_zone(&zone), SS_NORMAL);
    dsc64 a;
    dsc64_empty(&a);
    ASSERT_EQ(dsc64_alloc(&a, 100000, zone), SS_NORMAL);
    EXPECT_EQ(a.length, 100000u);
    EXPECT_EQ(vm_check_block(a.pointer, zone, 100000), SS_NORMAL);
    // A descriptor that already holds a block is refused, and the free that follows shows that the
    // first block is still held.
    EXPECT_EQ(dsc64_alloc(&a, 10, zone), LIB_BADBLOADR);
    EXPECT_EQ(dsc64_free(&a, zone), SS_NORMAL);
    EXPECT_EQ(a.pointer, nullptr);
    // Freeing cleared the descriptor, so a second free finds nothing to do and succeeds.
    EXPECT_EQ(dsc64_free(&a, zone), SS_NORMAL);
    EXPECT_EQ(dsc64_alloc(&a, 0, zone), LIB_BADBLOSIZ);
    EXPECT_EQ(a.pointer, nullptr);
}

// --- the fatal report ---------------------------------------------------------------------

namespace {

// One of the two numbers tells how the child ended: code is -1 after a death by signal, and signal
// is 0 after an exit.
struct child_result {
    int signal; // 0 when it exited
    int code;
    std::string err;
};

// Runs fn in a forked child with standard error captured.
child_result run_child(void (*fn)()) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 2 becomes a second handle on the write end, so both original pipe handles can
        // be closed in the child.
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        fn();
        // Leaves without the exit handlers and buffered output inherited from the test process.
        // Code 0 means that fn returned.
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop would never see the end of the
    // data.
    close(fds[1]);
    std::string err;
    char chunk[4096];
    ssize_t n;
    // Reads to the end before waiting: a child blocked on a full pipe could not finish, and
    // waitpid would hang.
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        err.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    child_result r{};
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = err;
    return r;
}

// Text after the last CR LF is kept as a line of its own, while a closing CR LF adds no empty
// line: "a\r\nb" gives two entries, "a\r\n" one.
std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(s.substr(at));
            break;
        }
        out.push_back(s.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

void bad_class() {
    char bytes[] = "abc";
    dsc d{3, DSC_DTYPE_T, 3, bytes};
    dsc_last_index(&d, 'a');
}

char static_bytes[16];
void not_a_string_block() {
    dsc d{0x10, DSC_DTYPE_T, DSC_CLASS_D, static_bytes};
    dsc_last_index(&d, 'a');
}

void bad_64() {
    dsc64 d{1, DSC_DTYPE_T, DSC_CLASS_S, 0, 5, nullptr};
    dsc64 s;
    dsc64_sub(&s, &d, 0, 1);
}

void null_descriptor() {
    dsc_last_index(nullptr, 'a');
}

// Ends its line with a bare LF, so a CR LF in the captured text can only come from somewhere other
// than this sink.
void sink_to_stderr(const dsc *line) {
    std::string s = "SINK:" + std::string(line->pointer, line->length) + "\n";
    sysrt_write_stderr(s.data(), s.size());
}
void with_sink() {
    dsc_set_sink(sink_to_stderr);
    bad_class();
}
// A sink that meets a bad descriptor itself: the second report must not be written.
void sink_that_fails(const dsc *line) {
    // Printed before the second failure, so the captured text holds exactly the line that was
    // being delivered.
    sink_to_stderr(line);
    dsc broken{1, 0, 0, nullptr};
    dsc_last_index(&broken, 'x');
}
void with_failing_sink() {
    dsc_set_sink(sink_that_fails);
    bad_class();
}

} // namespace

TEST(DscFatal, BadClassEndsTheProcessWithTheReport) {
    child_result r = run_child(bad_class);
    EXPECT_EQ(r.signal, SIGILL);
    std::vector<std::string> l = lines_of(r.err);
    ASSERT_GE(l.size(), 3u) << r.err;
    // rfind with position 0 is a "starts with" test; it looks at no later place.
    EXPECT_TRUE(l[0].rfind("%DSC-F-BADDSC, invalid descriptor at common/dsc.cpp:", 0) == 0) << l[0];
    EXPECT_EQ(l[0].substr(l[0].size() - 3), ": s");
    EXPECT_TRUE(l[1].rfind("-DSC-I-FIELDS, expected a 32-bit descriptor: length 3, dtype 14, "
                           "class 3, pointer 0x",
                           0) == 0)
        << l[1];
    // The pointer differs from run to run, so its width is checked instead: 16 hex digits after
    // the fixed text.
    EXPECT_EQ(l[1].size(), std::string("-DSC-I-FIELDS, expected a 32-bit descriptor: length 3, "
                                       "dtype 14, class 3, pointer 0x")
                                   .size() +
                               16);
    // Frame #0 is the operation whose check failed, as module + offset from its base.
    Dl_info self{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&dsc_last_index), &self), 0);
    std::string module = self.dli_fname;
    // Without a slash find_last_of gives npos, and npos + 1 is 0, which keeps the whole name.
    module = module.substr(module.find_last_of('/') + 1);
    const std::string head = "-DSC-I-FRAME, #0 " + module + "+0x";
    ASSERT_TRUE(l[2].rfind(head, 0) == 0) << l[2];
    u64 offset = std::stoull(l[2].substr(head.size()), nullptr, 16);
    u64 fn = reinterpret_cast<u64>(&dsc_last_index) - reinterpret_cast<u64>(self.dli_fbase);
    // The frame address lies behind the entry point of the function, since a call or check inside
    // it was reached; 4096 bytes is the margin allowed for its code.
    EXPECT_GT(offset, fn);
    EXPECT_LT(offset, fn + 4096);
    // Frames are numbered without gaps from the third line on: l[2] is #0, l[5] is #3.
    for (size_t i = 2; i < l.size(); i++)
        EXPECT_TRUE(l[i].rfind("-DSC-I-FRAME, #" + std::to_string(i - 2) + " ", 0) == 0) << l[i];
    EXPECT_LE(l.size(), 2u + 48u);
}

TEST(DscFatal, ReportFormsOfTheOtherDescriptors) {
    child_result r = run_child(not_a_string_block);
    EXPECT_EQ(r.signal, SIGILL);
    std::vector<std::string> l = lines_of(r.err);
    ASSERT_GE(l.size(), 3u);
    EXPECT_NE(l[1].find("length 16, dtype 14, class 2, pointer 0x"), std::string::npos);

    r = run_child(bad_64);
    EXPECT_EQ(r.signal, SIGILL);
    l = lines_of(r.err);
    ASSERT_GE(l.size(), 3u);
    // Compared as a whole, because bad_64 fixes every field, the null pointer included.
    EXPECT_EQ(l[1], "-DSC-I-FIELDS, expected a 64-bit descriptor: mbo 1, mbmo 0x0000000000000000, "
                    "length 5, dtype 14, class 1, pointer 0x0000000000000000");

    r = run_child(null_descriptor);
    EXPECT_EQ(r.signal, SIGILL);
    l = lines_of(r.err);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[1], "-DSC-I-FIELDS, the descriptor pointer is NULL");
}

TEST(DscFatal, SinkReceivesTheLinesAndOnlyTheFirstReportIsWritten) {
    child_result r = run_child(with_sink);
    EXPECT_EQ(r.signal, SIGILL);
    EXPECT_EQ(r.err.rfind("SINK:%DSC-F-BADDSC, invalid descriptor at common/dsc.cpp:", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find("\r\n"), std::string::npos); // the sink gets lines without CR LF
    EXPECT_NE(r.err.find("SINK:-DSC-I-FRAME, #0 "), std::string::npos);

    r = run_child(with_failing_sink);
    EXPECT_EQ(r.signal, SIGILL);
    // Holds if the first LF is also the end of the output. Empty output would pass as well, which
    // the next check rules out.
    EXPECT_EQ(r.err, r.err.substr(0, r.err.find('\n') + 1)) << "one line only: " << r.err;
    EXPECT_EQ(r.err.rfind("SINK:%DSC-F-BADDSC", 0), 0u);
}

TEST(DscFatal, FailFastIgnoresHandlers) {
    child_result r = run_child([] {
        // If this handler ran, the child would exit with 42 and the signal would read 0.
        signal(SIGILL, [](int) { _exit(42); });
        fail_fast();
    });
    EXPECT_EQ(r.signal, SIGILL);
}
