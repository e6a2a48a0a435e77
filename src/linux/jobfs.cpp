// File operations of jobs, profiles and fonts on Linux (see jobfs.h).
//
// Paths arrive as descriptors and are made NUL-terminated in a stack buffer; a path that
// is too long or holds a NUL byte fails like a file that cannot be opened.
#include "linux/jobfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/str.h"
#include "linux/sysplat.h"

namespace {

constexpr u64 COPY_CHUNK = 65536;

// The array reference fixes the buffer size at compile time. A length of PATH_MAX - 1 is the
// longest accepted, as the terminator then takes the last byte; an empty path is refused too.
bool c_path(const dsc *d, char (&out)[PATH_MAX]) {
    DSC_CHECK(d);
    if (d->length == 0 || d->length >= PATH_MAX || std::memchr(d->pointer, 0, d->length))
        return false;
    std::memcpy(out, d->pointer, d->length);
    out[d->length] = 0;
    return true;
}

void fail(dsc *err, const char *what, int error) {
    if (err == nullptr)
        return;
    dsc t;
    dsc_cstr(&t, what);
    sys_error_text(err, &t, error);
}

} // namespace

bool jobfs_make_new_dir(const dsc *path, dsc *err) {
    char p[PATH_MAX];
    if (!c_path(path, p)) {
        fail(err, "path not usable", ENAMETOOLONG);
        return false;
    }
    // mkdir fails with EEXIST when the name is taken, even by a link, so success means this call
    // made the directory.
    if (mkdir(p, JOBFS_DIR_MODE) != 0) {
        fail(err, "cannot create the directory", errno);
        return false;
    }
    return true;
}

bool jobfs_write(const dsc *path, const void *bytes, u64 n, dsc *err) {
    char p[PATH_MAX];
    if (!c_path(path, p)) {
        fail(err, "path not usable", ENAMETOOLONG);
        return false;
    }
    // JOBFS_FILE_MODE applies only when the file is created; an existing one is emptied and keeps
    // its mode.
    int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, JOBFS_FILE_MODE);
    if (fd < 0) {
        fail(err, "cannot create the file", errno);
        return false;
    }
    bool ok = sys_write_all(fd, bytes, n);
    // Saved before close, which may overwrite errno.
    int e = errno;
    // close can report a write error that was delayed until then. An earlier write error takes
    // precedence, and a partly written file stays in place.
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok)
        fail(err, "cannot write the file", e);
    return ok;
}

int jobfs_open_regular(const char *path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before fstat could
    // reject it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close so that close cannot replace it.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Returns the bytes read, at most max. A longer file is cut without an error, so a result equal to
// max does not prove the end was reached.
i64 jobfs_read(const dsc *path, void *out, u64 max) {
    char p[PATH_MAX];
    if (!c_path(path, p))
        return -1;
    int fd = jobfs_open_regular(p);
    if (fd < 0)
        return -1;
    u64 got = 0;
    while (got < max) {
        // A read may return less than asked: with max 100 and 60 bytes got, the next one asks for
        // 40 at offset 60.
        ssize_t k = read(fd, static_cast<char *>(out) + got, max - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            close(fd);
            return -1;
        }
        if (k == 0)
            break;
        got += u64(k);
    }
    close(fd);
    return i64(got);
}

bool jobfs_size(const dsc *path, u64 *size) {
    char p[PATH_MAX];
    struct stat st;
    // lstat looks at the link itself, so a link to a regular file is refused; *size is left
    // untouched on failure.
    if (!c_path(path, p) || lstat(p, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = u64(st.st_size);
    return true;
}

bool jobfs_delete(const dsc *path) {
    char p[PATH_MAX];
    if (!c_path(path, p))
        return false;
    // A file that is already gone counts as deleted, so a repeated call succeeds.
    return unlink(p) == 0 || errno == ENOENT;
}

bool jobfs_copy_new(const dsc *from, const dsc *to) {
    char a[PATH_MAX], b[PATH_MAX];
    if (!c_path(from, a) || !c_path(to, b))
        return false;
    int in = open(a, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    // O_EXCL refuses any existing target, so the unlink after a failed copy removes a file made
    // here and not an older one.
    int out = open(b, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, JOBFS_FILE_MODE);
    if (out < 0) {
        close(in);
        return false;
    }
    // One buffer per thread keeps 64 KB off the stack and needs no lock.
    static thread_local char chunk[COPY_CHUNK];
    bool ok = true;
    for (;;) {
        ssize_t k = read(in, chunk, sizeof chunk);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            ok = false;
        if (k <= 0)
            break;
        if (!sys_write_all(out, chunk, u64(k))) {
            ok = false;
            break;
        }
    }
    close(in);
    if (close(out) != 0)
        ok = false;
    if (!ok)
        unlink(b);
    return ok;
}

bool jobfs_list(const dsc *dir, void (*fn)(const dsc *name, int kind, void *ctx), void *ctx) {
    char p[PATH_MAX];
    if (!c_path(dir, p))
        return false;
    int fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // On success the stream owns fd and closedir closes it; only on failure is it closed here.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        int kind = JOBFS_OTHER;
        // Looking the name up relative to fd keeps it in the opened directory even if its path is
        // renamed meanwhile. An entry that cannot be examined is still reported, as JOBFS_OTHER.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode))
                kind = JOBFS_FILE;
            else if (S_ISDIR(st.st_mode))
                kind = JOBFS_DIR;
            else if (S_ISLNK(st.st_mode))
                kind = JOBFS_LINK;
        }
        dsc name;
        dsc_cstr(&name, e->d_name);
        fn(&name, kind, ctx);
    }
    closedir(d);
    return true;
}

// An existing target file is replaced in one step. Both paths must lie on the same file system, or
// rename fails.
bool jobfs_rename(const dsc *from, const dsc *to) {
    char a[PATH_MAX], b[PATH_MAX];
    return c_path(from, a) && c_path(to, b) && rename(a, b) == 0;
}
