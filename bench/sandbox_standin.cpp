// A worker that does no work, for bench_sandbox.sh's start-up figure: called as the
// conversion worker is (<lodir> <profile> <document> <pdf>), it writes the smallest file
// the job takes for a PDF and exits with 0, so that a job's time is the worker's start and
// end alone. Plain system calls only, no C++ runtime start-up to speak of.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 5)
        return 2;
    int fd = open(argv[4], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    static const char pdf[] = "%PDF-1.4\n%%EOF\n";
    bool ok = write(fd, pdf, sizeof pdf - 1) == ssize_t(sizeof pdf - 1);
    return close(fd) == 0 && ok ? 0 : 1;
}
