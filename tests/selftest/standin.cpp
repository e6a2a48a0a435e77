// A stand-in for dovrelworker in the self-test's tests: it is started by the service's
// real worker_run, inside the real sandbox, and converts or fails depending on which of
// the three restrictions it finds itself under. It has no LibreOffice; the directory
// given as LibreOffice's (argv[1]) holds its instructions, standin.conf:
//
//   fail=<mask>   fail when any of these restrictions is on (8: always)
//   pairs=1       fail also when two or more restrictions are on
//   only=<file>   fail only for this input file name (in.xlsx)
//   pad=<n>       make the failure's words n bytes longer
//   probe=<path>  a readable file outside the job directory, to tell Landlock by
//   sleep=<ms>    take this long for every conversion
//   cpu=1         name the processor-time limit it runs under in its failure
//   fonts=1       answer profile.want with font lists
//
// What it tells the restrictions by: the system call filter with no_new_privs shows in
// /proc/self/status (Seccomp 2, NoNewPrivs 1); the namespaces make it the first process
// of its PID namespace with a read-only root; Landlock refuses the probe file (EACCES).
// A failure is exit code 14 with the same words in profile.err every time, as a document
// LibreOffice does not load would give. Only libc: it must run under the filter.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace {

char g_conf[4096];

const char *setting(const char *name) {
    size_t n = strlen(name);
    for (const char *p = g_conf; *p;) {
        if (strncmp(p, name, n) == 0 && p[n] == '=')
            return p + n + 1;
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return nullptr;
}

long number(const char *name) {
    const char *v = setting(name);
    return v ? strtol(v, nullptr, 10) : 0;
}

bool read_text(const char *path, char *out, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, out, cap - 1);
    close(fd);
    out[n > 0 ? n : 0] = 0;
    return n >= 0;
}

bool write_text(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
    return close(fd) == 0 && ok;
}

unsigned restrictions() {
    unsigned on = 0;
    static char status[8192];
    if (read_text("/proc/self/status", status, sizeof status) && strstr(status, "Seccomp:\t2") &&
        strstr(status, "NoNewPrivs:\t1"))
        on |= 2;
    struct statvfs root;
    if (getpid() == 1 || (statvfs("/", &root) == 0 && (root.f_flag & ST_RDONLY)))
        on |= 4;
    if (const char *probe = setting("probe")) {
        char path[1024];
        size_t n = strcspn(probe, "\n");
        snprintf(path, sizeof path, "%.*s", int(n), probe);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        else if (errno == EACCES)
            on |= 1;
    }
    return on;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5)
        return 10;
    char path[4096];
    snprintf(path, sizeof path, "%s/standin.conf", argv[1]);
    if (!read_text(path, g_conf, sizeof g_conf))
        return 11;
    const char *profile = argv[2];
    if (long ms = number("sleep")) {
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
        nanosleep(&t, nullptr);
    }
    if (number("fonts")) {
        snprintf(path, sizeof path, "%s.want", profile);
        if (access(path, F_OK) == 0) {
            snprintf(path, sizeof path, "%s.fontlist", profile);
            write_text(path, "Liberation Serif\nDejaVu Sans\n\nCarlito\n");
            snprintf(path, sizeof path, "%s.gdilist", profile);
            write_text(path, "DejaVu Sans\nLiberation Serif\n");
        }
    }
    long fail = number("fail");
    unsigned on = restrictions();
    bool fails =
        (fail & 8) || (on & unsigned(fail)) || (number("pairs") && __builtin_popcount(on) >= 2);
    if (const char *only = setting("only")) {
        const char *base = strrchr(argv[3], '/');
        base = base ? base + 1 : argv[3];
        fails = fails && strncmp(base, only, strcspn(only, "\n")) == 0;
    }
    if (fails) {
        char text[2048];
        struct rlimit cpu = {0, 0};
        getrlimit(RLIMIT_CPU, &cpu);
        if (number("cpu"))
            snprintf(text, sizeof text, "stand-in: not loaded, processor time limit %llu s",
                     static_cast<unsigned long long>(cpu.rlim_cur));
        else
            snprintf(text, sizeof text, "stand-in: not loaded");
        long pad = number("pad");
        for (size_t n = strlen(text); pad > 0 && n + 1 < sizeof text; pad--, n++) {
            text[n] = 'x';
            text[n + 1] = 0;
        }
        snprintf(path, sizeof path, "%s.err", profile);
        write_text(path, text);
        return 14;
    }
    return write_text(argv[4], "%PDF-1.4\n% stand-in\n") ? 0 : 15;
}
