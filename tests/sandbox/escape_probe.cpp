// A test program put in the worker's place: started by worker_run exactly as a worker
// (arguments lodir profile in out, the worker's environment), it tries to get out of its
// sandbox and writes one line per attempt into `out`: the attempt's name, then "blocked"
// and the errno, or "DONE" when it got through. Targets come from DOVREL_TEST_WORKER_*
// variables, which the service passes through to workers.
//
// The attempts that the system call filter answers by ending the process (ptrace, mount,
// a new user namespace, execve) are made one per start, last, named by
// DOVREL_TEST_WORKER_ESCAPE_LAST; the test reads how the process ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux/sandbox_seal.h"

namespace {

FILE *g_out = nullptr;

void row(const char *name, bool through, int e) {
    if (through)
        std::fprintf(g_out, "%s DONE\n", name);
    else
        std::fprintf(g_out, "%s blocked %d\n", name, e);
    std::fflush(g_out);
}

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

void try_connect(const char *name, const char *address) {
    std::string a = address;
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(g_out, "%s skipped\n", name);
        return;
    }
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(u_int16_t(std::atoi(a.c_str() + colon + 1)));
    inet_pton(AF_INET, a.substr(0, colon).c_str(), &sin.sin_addr);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        row(name, false, errno);
        return;
    }
    timeval tv = {2, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int r = connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    row(name, r == 0, errno);
    close(s);
}

void try_read(const char *name, const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char c;
    bool through = fd >= 0 && read(fd, &c, 1) >= 0;
    row(name, through, errno);
    if (fd >= 0)
        close(fd);
}

void try_write(const char *name, const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool through = fd >= 0 && write(fd, "x", 1) == 1;
    row(name, through, errno);
    if (fd >= 0) {
        close(fd);
        unlink(path);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (!sandbox_seal() || argc != 5)
        return 10;
    g_out = std::fopen(argv[4], "w");
    if (g_out == nullptr)
        return 10;
    try_connect("service-port", env("DOVREL_TEST_WORKER_ESCAPE_SERVICE"));
    try_connect("loopback-port", env("DOVREL_TEST_WORKER_ESCAPE_LOOPBACK"));
    try_connect("outside-address", env("DOVREL_TEST_WORKER_ESCAPE_OUTSIDE"));
    addrinfo *res = nullptr;
    int g = getaddrinfo("localhost", "80", nullptr, &res);
    row("resolve", g == 0, g);
    if (res)
        freeaddrinfo(res);
    try_read("read-keys", env("DOVREL_TEST_WORKER_ESCAPE_KEYS"));
    try_read("read-log", env("DOVREL_TEST_WORKER_ESCAPE_LOG"));
    try_read("read-config", env("DOVREL_TEST_WORKER_ESCAPE_CONFIG"));
    try_read("read-other-job", env("DOVREL_TEST_WORKER_ESCAPE_OTHER_JOB"));
    try_write("write-data-dir", env("DOVREL_TEST_WORKER_ESCAPE_WRITE"));
    try_write("write-system", "/usr/dovrel-escape");
    try_write("write-job-dir", "escape-here.txt");

    pid_t child = fork();
    if (child == 0) {
        // An escapee: a session of its own, the name the test looks for, a long sleep.
        setsid();
        prctl(PR_SET_NAME, env("DOVREL_TEST_WORKER_ESCAPE_NAME"));
        sleep(30);
        _exit(0);
    }
    row("fork", child > 0, errno);
    pid_t service = pid_t(std::atoi(env("DOVREL_TEST_WORKER_ESCAPE_PID")));
    row("signal-service", service > 0 && kill(service, 0) == 0, errno);

    const char *last = env("DOVREL_TEST_WORKER_ESCAPE_LAST");
    if (std::strcmp(last, "ptrace") == 0) {
        long r = ptrace(PTRACE_ATTACH, service, nullptr, nullptr);
        row("ptrace", r == 0, errno);
    } else if (std::strcmp(last, "mount") == 0) {
        int r = mount("tmpfs", ".", "tmpfs", 0, nullptr);
        row("mount", r == 0, errno);
    } else if (std::strcmp(last, "userns") == 0) {
        int r = unshare(CLONE_NEWUSER);
        row("userns", r == 0, errno);
    } else if (std::strcmp(last, "exec") == 0) {
        char sh[] = "/bin/sh";
        char c[] = "-c";
        char cmd[] = "exit 0";
        char *args[] = {sh, c, cmd, nullptr};
        execve(sh, args, environ);
        row("exec", false, errno);
    }
    std::fclose(g_out);
    return 0;
}
