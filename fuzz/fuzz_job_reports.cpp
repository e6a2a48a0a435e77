// Fuzz target of the worker's report files as the service reads them: a worker that a
// document has taken over writes whatever it likes into profile.err, profile.fonts,
// profile.fontlist and profile.gdilist. The error report (job_report_text) must come back
// as the lead and valid UTF-8 no longer than the file: the bytes themselves when they are
// valid, else the longest valid cut of up to three bytes, else the bytes with every one
// from 0x80 up made "?". A list (job_list_text) must come back as at most 29998 bytes of
// CR LF lines, each valid UTF-8 without control characters and at most 200 bytes and a
// cut mark, no more lines than the file has, and plain lines unchanged. The same bytes
// written as files and read through job_worker_report and job_read_list give the same.
//
// The first byte chooses: with its low four bits set (one input in sixteen, as those are
// slow) the rest is repeated up to one byte over the list reader's limit, so the cut last
// line and the output limit are reached.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/job.h"
#include "common/str.h"
#include "utf8_reference.h"

namespace {

std::string text_of(const dsc &d) {
    return std::string(d.pointer ? d.pointer : "", d.length);
}

std::string ref_report(const std::string &in) {
    if (utf8_reference_valid(in.data(), in.size()))
        return in;
    for (size_t drop = 1; drop <= 3 && drop < in.size(); drop++)
        if (utf8_reference_valid(in.data(), in.size() - drop))
            return in.substr(0, in.size() - drop);
    std::string out = in;
    for (char &c : out)
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '?';
    return out;
}

void check_report(const std::string &in) {
    dsc detail;
    dsc_init(&detail);
    str_copy(&detail, DSC("lead: "));
    std::string copy = in;
    job_report_text(copy.data(), copy.size(), DSC("; says: "), &detail);
    std::string got = text_of(detail);
    std::string want = in.empty() ? "lead: " : "lead: ; says: " + ref_report(in);
    if (got != want || !utf8_reference_valid(got.data(), got.size()))
        abort();
    str_free(&detail);
}

bool printable_ascii(const std::string &l) {
    for (char c : l)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

std::vector<std::string> check_list(const std::string &in, dsc *out) {
    u32 count = job_list_text(in.data(), in.size(), out);
    std::string got = text_of(*out);
    if (got.size() > JOB_LIST_OUT_MAX)
        abort();
    // The lines that count: the non-empty ones, the cut last one left out.
    bool cut = in.size() > JOB_LIST_READ_MAX;
    std::string kept = cut ? in.substr(0, JOB_LIST_READ_MAX) : in;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < kept.size()) {
        size_t end = kept.find('\n', at);
        if (end == std::string::npos) {
            if (!cut)
                lines.push_back(kept.substr(at));
            break;
        }
        lines.push_back(kept.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> nonempty;
    for (auto &l : lines)
        if (!l.empty())
            nonempty.push_back(l);
    std::vector<std::string> given;
    at = 0;
    while (at < got.size()) {
        size_t end = got.find("\r\n", at);
        if (end == std::string::npos)
            abort(); // every line ends with CR LF
        given.push_back(got.substr(at, end - at));
        at = end + 2;
    }
    if (given.size() != count || count > nonempty.size())
        abort();
    for (size_t i = 0; i < given.size(); i++) {
        const std::string &g = given[i];
        if (g.size() > JOB_LIST_LINE_MAX + 3 || !utf8_reference_valid(g.data(), g.size()))
            abort();
        for (char c : g)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                abort();
        const std::string &l = nonempty[i];
        if (printable_ascii(l) && l.size() <= JOB_LIST_LINE_MAX && g != l)
            abort();
    }
    // Only the output limit stops the lines early.
    if (count < nonempty.size() && nonempty[count].size() <= JOB_LIST_LINE_MAX &&
        printable_ascii(nonempty[count]) &&
        got.size() + nonempty[count].size() + 2 <= JOB_LIST_OUT_MAX)
        abort();
    return given;
}

// A directory of the process's own for the report files, in memory where there is
// /dev/shm (truncating a file on a disk that discards is slower than the rest together).
const std::string &profile() {
    static std::string p;
    if (p.empty()) {
        char dir[] = "/dev/shm/dovrel-fuzz-jobs-XXXXXX";
        char alt[] = "/tmp/dovrel-fuzz-jobs-XXXXXX";
        const char *made = mkdtemp(dir);
        if (!made)
            made = mkdtemp(alt);
        if (!made)
            abort();
        p = std::string(made) + "/profile";
        atexit([] {
            unlink((p + ".fontlist").c_str());
            unlink((p + ".err").c_str());
            rmdir(p.substr(0, p.size() - 8).c_str());
        });
    }
    return p;
}

void write_file(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    close(fd);
}

void check_files(const std::string &in, const dsc &list) {
    dsc prof, out, detail;
    dsc_make(&prof, profile().data(), profile().size());
    dsc_init(&out);
    dsc_init(&detail);
    write_file(profile() + ".fontlist", in);
    job_read_list(&prof, DSC(".fontlist"), &out);
    if (str_differs(&out, &list) != 0)
        abort();
    write_file(profile() + ".err", in);
    job_worker_report(&prof, DSC(".err"), DSC("; says: "), JOB_REPORT_ERR_MAX, &detail);
    std::string head = in.substr(0, JOB_REPORT_ERR_MAX);
    std::string want = head.empty() ? "" : "; says: " + ref_report(head);
    if (text_of(detail) != want)
        abort();
    str_free(&out);
    str_free(&detail);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > JOB_LIST_READ_MAX)
        return 0;
    std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    if ((data[0] & 0x0F) == 0x0F && !in.empty()) {
        std::string longer;
        while (longer.size() <= JOB_LIST_READ_MAX)
            longer += in;
        in = longer.substr(0, JOB_LIST_READ_MAX + 1);
    }
    if (in.size() <= 65535)
        check_report(in);
    dsc list;
    dsc_init(&list);
    check_list(in, &list);
    check_files(in, list);
    str_free(&list);
    return 0;
}
