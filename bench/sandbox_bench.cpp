// Benchmark driver of bench_sandbox.sh: runs one whole conversion job per document the way
// the service does (job directory, input, profile, fonts, worker_run, PDF check) with the
// worker sandbox's three settings all on or all off, and prints one line per document:
// its name, the milliseconds of the job, the PDF's size in bytes (so that the two settings
// can be seen to do the same work) and "ok" or "failed" with the reason.
//
//     dovrel_bench_sandbox <data dir> <LibreOffice program dir> <worker> on|off <document>...
//
// With a stand-in for the worker (sandbox_standin.cpp) the job's time is the cost of
// starting and ending a worker, the sandbox's steps included.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/cond.h"
#include "common/config.h"
#include "common/fonts.h"
#include "common/job.h"
#include "common/lo_profile.h"
#include "common/str.h"
#include "linux/jobfs.h"
#include "linux/spawn.h"
#include "linux/sysplat.h"

namespace {

void set(dsc *d, const char *v) {
    dsc t;
    dsc_cstr(&t, v);
    str_copy(d, &t);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 6 || (std::strcmp(argv[4], "on") != 0 && std::strcmp(argv[4], "off") != 0)) {
        std::fprintf(stderr, "usage: %s <data dir> <lodir> <worker> on|off <document>...\n",
                     argv[0]);
        return 2;
    }
    config cfg;
    config_defaults(&cfg);
    set(&cfg.data_dir, argv[1]);
    set(&cfg.libreoffice_program_dir, argv[2]);
    set(&cfg.worker_path, argv[3]);
    u32 on = std::strcmp(argv[4], "on") == 0 ? 1 : 0;
    cfg.sandbox_restricted_sids = cfg.sandbox_mitigations = cfg.sandbox_low_integrity = on;
    int failures = 0;
    for (int i = 5; i < argc; i++) {
        const char *doc = argv[i];
        const char *dot = std::strrchr(doc, '.');
        const char *base = std::strrchr(doc, '/');
        dsc job, in, profile, out, err, src;
        for (dsc *d : {&job, &in, &profile, &out, &err})
            dsc_init(d);
        dsc_cstr(&src, doc);
        dsc ext;
        dsc_cstr(&ext, dot ? dot + 1 : "bin");
        u64 start = sys_monotonic_ms();
        bool ok = job_create(&cfg, &job) &&
                  cond_ok(str_concat(&in, &job, DSC("/in."), &ext, nullptr)) &&
                  cond_ok(str_concat(&profile, &job, DSC("/profile"), nullptr)) &&
                  cond_ok(str_concat(&out, &job, DSC("/out.pdf"), nullptr)) &&
                  jobfs_copy_new(&src, &in) && lo_profile_write(&profile, &cfg.font_aliases);
        if (ok) {
            fonts_give(&cfg, &profile);
            worker_settings ws;
            job_worker_settings(&cfg, &ws);
            int result = worker_run(&ws, &profile, &in, &out, &err);
            char head[5];
            ok = result == WORKER_RUN_OK && jobfs_read(&out, head, 5) == 5 &&
                 std::memcmp(head, "%PDF-", 5) == 0;
        }
        u64 ms = sys_monotonic_ms() - start;
        struct stat st;
        long long bytes = -1;
        char path[4097];
        if (out.length < sizeof path) {
            std::memcpy(path, out.pointer, out.length);
            path[out.length] = 0;
            if (stat(path, &st) == 0)
                bytes = st.st_size;
        }
        std::printf("%s %llu %lld %s%s%.*s\n", base ? base + 1 : doc, (unsigned long long)ms, bytes,
                    ok ? "ok" : "failed", err.length ? " " : "", int(err.length),
                    err.pointer ? err.pointer : "");
        std::fflush(stdout);
        if (!ok)
            failures++;
        dsc why;
        dsc_init(&why);
        if (job.length)
            sys_remove_tree(&job, &why);
        for (dsc *d : {&job, &in, &profile, &out, &err, &why})
            str_free(d);
    }
    config_free(&cfg);
    return failures == 0 ? 0 : 1;
}
