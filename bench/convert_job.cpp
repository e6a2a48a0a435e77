// Benchmark driver: converts documents the way the service does, one whole conversion
// job per document (job directory, input, profile, fonts, worker_run, PDF check), and
// prints one line per document: its name, the milliseconds of the job, the peak resident
// memory of the workers so far in KiB, the PDF's bytes (-1 for none), "ok" or "failed"
// and the worker's reason. With DOVREL_BENCH_SANDBOX=off the worker sandbox's three
// settings are 0 (the default configuration has them 1). Used by bench_convert.sh and
// bench_sandbox.sh.
//
//     dovrel_bench_convert <data dir> <LibreOffice program dir> <dovrelworker> <document>...
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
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
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <data dir> <lodir> <worker> <document>...\n", argv[0]);
        return 2;
    }
    config cfg;
    config_defaults(&cfg);
    set(&cfg.data_dir, argv[1]);
    set(&cfg.libreoffice_program_dir, argv[2]);
    set(&cfg.worker_path, argv[3]);
    const char *sandbox = std::getenv("DOVREL_BENCH_SANDBOX");
    if (sandbox != nullptr && std::strcmp(sandbox, "off") == 0)
        cfg.sandbox_restricted_sids = cfg.sandbox_mitigations = cfg.sandbox_low_integrity = 0;
    int failures = 0;
    for (int i = 4; i < argc; i++) {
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
        int result = -1;
        if (ok) {
            fonts_give(&cfg, &profile);
            worker_settings ws;
            job_worker_settings(&cfg, &ws);
            result = worker_run(&ws, &profile, &in, &out, &err);
            char head[5];
            ok = result == WORKER_RUN_OK && jobfs_read(&out, head, 5) == 5 &&
                 std::memcmp(head, "%PDF-", 5) == 0;
        }
        u64 ms = sys_monotonic_ms() - start;
        struct rusage ru;
        getrusage(RUSAGE_CHILDREN, &ru);
        struct stat st;
        long long bytes = -1;
        char *path = spawn_c_copy(&out);
        if (path != nullptr && stat(path, &st) == 0)
            bytes = st.st_size;
        std::free(path);
        std::printf("%s %llu %ld %lld %s%s%.*s\n", base ? base + 1 : doc, (unsigned long long)ms,
                    ru.ru_maxrss, bytes, ok ? "ok" : "failed", err.length ? " " : "",
                    int(err.length), err.pointer ? err.pointer : "");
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
