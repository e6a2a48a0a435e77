// The small platform primitives of the service on Linux (see sysplat.h and the core's
// sys.h and sys_files.h): the stop event, the text of a system error, the clock and its
// test override, the random generator, and the file and directory helpers.
#include "linux/sysplat.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/cond.h"
#include "common/str.h"

namespace {

// Raised and cleared through sys_stop_set; readers only poll it through sys_stopping, so setting
// it wakes nobody.
std::atomic<bool> g_stopping{false};
// Null in either clock pointer means the system clock. Each reader loads the pointer once and
// tests and calls that copy, so an override removed by another thread in between cannot turn into
// a call through null.
std::atomic<u64 (*)()> g_mono_clock{nullptr};
std::atomic<i64 (*)()> g_wall_clock{nullptr};

} // namespace

// --- the stop event --------------------------------------------------------------------------

void sys_stop_set(bool on) {
    g_stopping.store(on);
}

bool sys_stopping() {
    return g_stopping.load();
}

// --- paths and error texts -------------------------------------------------------------------

bool sys_path_z(char *z, const dsc *path) {
    // The longest path accepted is 4095 bytes, which leaves the last of the 4096 for the NUL.
    if (path->length >= SYS_PATH_MAX)
        return false;
    u64 n = dsc_copy_out(z, SYS_PATH_MAX - 1, path);
    z[n] = 0;
    return true;
}

void sys_fail_text(dsc *err, const char *what, int e) {
    dsc w;
    dsc_cstr(&w, what);
    if (e)
        sys_error_text(err, &w, e);
    else
        str_copy(err, &w);
}

// The constant false lets a caller report and fail in one return statement. With a null err no
// text is built.
bool sys_file_fail(dsc *err, const char *what, const char *path, int e) {
    if (err) {
        char head[SYS_PATH_MAX + 64];
        snprintf(head, sizeof head, "%s%s", what, path);
        dsc h;
        dsc_cstr(&h, head);
        sys_error_text(err, &h, e);
    }
    return false;
}

u32 sys_error_text(dsc *out, const dsc *text, int err) {
    DSC_CHECK(out);
    DSC_CHECK(text);
    char msg[256];
    // This is the GNU strerror_r: the text is at the returned pointer, which need not be msg, so
    // msg must not be read directly.
    const char *why = strerror_r(err, msg, sizeof msg);
    char tail[320];
    // Error 13 after "cannot remove /a" gives "cannot remove /a (system error 13: Permission
    // denied)".
    int n = snprintf(tail, sizeof tail, " (system error %d: %s)", err, why);
    dsc t;
    dsc_make(&t, tail, n > 0 ? static_cast<u64>(n) : 0);
    return str_concat(out, text, &t, nullptr);
}

// --- clock and random -----------------------------------------------------------------------

i64 sys_time_now() {
    auto fn = g_wall_clock.load();
    // The override counts in milliseconds, so 1999 from it becomes second 1 here.
    if (fn)
        return fn() / 1000;
    return static_cast<i64>(time(nullptr));
}

i64 sys_time_now_ms() {
    auto fn = g_wall_clock.load();
    if (fn)
        return fn();
    // Without an override the value advances in whole seconds and ends in 000.
    return static_cast<i64>(time(nullptr)) * 1000;
}

void sys_clock_override(u64 (*mono_ms)(), i64 (*wall_ms)()) {
    g_mono_clock.store(mono_ms);
    g_wall_clock.store(wall_ms);
}

u32 sys_local_date(i64 t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    // The date becomes one decimal number in local time, so 7 March 2024 is 2024 * 10000 + 3 * 100
    // + 7 = 20240307, and later dates compare greater.
    return static_cast<u32>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

u64 sys_monotonic_ms() {
    auto fn = g_mono_clock.load();
    if (fn)
        return fn();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12000 + 345 = 12345; the fraction of a millisecond is dropped.
    return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
}

bool sys_random(void *out, u64 n) {
    u8 *p = static_cast<u8 *>(out);
    while (n > 0) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
        // where it stopped until n reaches 0.
        ssize_t r = getrandom(p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<u64>(r);
    }
    return true;
}

bool sys_write_all(int fd, const void *p, u64 n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, as retrying it could loop forever.
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<u64>(w);
    }
    return true;
}

// --- files ----------------------------------------------------------------------------------

namespace {

// Removes everything inside the directory open as fd, then closes fd.
bool empty_dir_fd(int fd, int *e) {
    // On success the stream owns fd and closedir closes it; only the failure path closes it by
    // hand, after errno is saved. Either way the caller must not use or close fd again.
    DIR *d = fdopendir(fd);
    if (!d) {
        *e = errno;
        close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent *ent = readdir(d)) {
        const char *name = ent->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        struct stat st;
        // The entry itself is examined, not a link's target, so a link to a directory is unlinked
        // like a file. An entry skipped here that still exists makes the removal of its parent
        // directory fail.
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the directory was swapped for a link since the
            // check above, which keeps the walk inside the tree.
            int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The order matters: a directory can be removed only once it is empty, and the nested
            // call has closed sub by then, even when it failed.
            if (sub < 0 || !empty_dir_fd(sub, e) || unlinkat(dirfd(d), name, AT_REMOVEDIR) != 0) {
                // A code already stored is kept, since the nested call's cause says more than the
                // errno left after it. The walk goes on after a failure and removes what it can.
                if (!*e)
                    *e = errno;
                ok = false;
            }
        } else if (unlinkat(dirfd(d), name, 0) != 0) {
            *e = errno;
            ok = false;
        }
    }
    closedir(d);
    return ok;
}

} // namespace

bool sys_make_dir(const dsc *path, u32 mode, dsc *err) {
    DSC_CHECK(path);
    char z[SYS_PATH_MAX];
    if (!sys_path_z(z, path))
        return sys_file_fail(err, "cannot create the directory ", "(path too long)", ENAMETOOLONG);
    if (mkdir(z, mode) == 0)
        return true;
    // Saved at once because the stat below may overwrite errno. An existing directory, or a link
    // to one, counts as success; a missing parent does not, as only the last level is created.
    int e = errno;
    struct stat st;
    if (e == EEXIST && stat(z, &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    return sys_file_fail(err, "cannot create the directory ", z, e);
}

bool sys_dir_ready(const dsc *path, const char *name, dsc *err) {
    DSC_CHECK(path);
    static constexpr char k_probe[] = "/.dovrel-check-XXXXXX";
    char what[128];
    snprintf(what, sizeof what, "cannot create %s ", name);
    char z[SYS_PATH_MAX];
    // The probe suffix takes 22 bytes with its NUL, so the longest directory path accepted is 4073
    // bytes.
    if (path->length + sizeof k_probe >= SYS_PATH_MAX || !sys_path_z(z, path))
        return sys_file_fail(err, what, "(path too long)", ENAMETOOLONG);
    if (mkdir(z, 0700) != 0) {
        int e = errno;
        struct stat st;
        if (e != EEXIST || stat(z, &st) != 0 || !S_ISDIR(st.st_mode))
            return sys_file_fail(err, what, z, e);
    }
    // A real file, not access(): mode bits say nothing of a read-only mount or a full
    // disk, and nothing at all to root.
    char probe[SYS_PATH_MAX];
    size_t zl = strlen(z);
    memcpy(probe, z, zl);
    memcpy(probe + zl, k_probe, sizeof k_probe); // fits: checked above
    // mkostemp replaces the X's in probe with a unique name, so simultaneous checks do not collide
    // and unlink below gets the real name.
    int fd = mkostemp(probe, O_CLOEXEC);
    int e = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (!sys_write_all(fd, "x", 1))
            e = errno ? errno : EIO;
        if (close(fd) != 0 && !e)
            e = errno; // network file systems report a failed write at the close
        unlink(probe);
    }
    if (e) {
        snprintf(what, sizeof what, "cannot write in %s ", name);
        return sys_file_fail(err, what, z, e);
    }
    return true;
}

bool sys_remove_tree(const dsc *path, dsc *err) {
    DSC_CHECK(path);
    char z[SYS_PATH_MAX];
    if (!sys_path_z(z, path))
        return sys_file_fail(err, "cannot remove ", "(path too long)", ENAMETOOLONG);
    struct stat st;
    // A path that does not exist is already removed, so it succeeds. lstat makes a link given as
    // the path go itself, with its target left alone.
    if (lstat(z, &st) != 0)
        return errno == ENOENT ? true : sys_file_fail(err, "cannot remove ", z, errno);
    if (S_ISDIR(st.st_mode)) {
        int fd = open(z, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = 0;
        // empty_dir_fd closes fd. When e is still 0, the open or the rmdir failed and errno holds
        // the reason.
        if (fd < 0 || !empty_dir_fd(fd, &e) || rmdir(z) != 0)
            return sys_file_fail(err, "cannot remove ", z, e ? e : errno);
        return true;
    }
    if (unlink(z) != 0)
        return sys_file_fail(err, "cannot remove ", z, errno);
    return true;
}

bool sys_is_file(const dsc *path) {
    DSC_CHECK(path);
    char z[SYS_PATH_MAX];
    struct stat st;
    // stat follows links, so a link to a regular file counts; a path that is too long is simply
    // not a file.
    return sys_path_z(z, path) && stat(z, &st) == 0 && S_ISREG(st.st_mode);
}

bool sys_is_dir(const dsc *path) {
    DSC_CHECK(path);
    char z[SYS_PATH_MAX];
    struct stat st;
    return sys_path_z(z, path) && stat(z, &st) == 0 && S_ISDIR(st.st_mode);
}

bool sys_program_dir(dsc *out) {
    DSC_CHECK(out);
    char exe[SYS_PATH_MAX];
    // readlink adds no NUL, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = 0;
    char *slash = strrchr(exe, '/');
    if (!slash)
        return false;
    *slash = 0;
    dsc d;
    // "/opt/x/prog" gives "/opt/x". For "/prog" the cut leaves an empty string, so the root is
    // given as "/" instead.
    dsc_cstr(&d, slash == exe ? "/" : exe);
    return cond_ok(str_copy(out, &d));
}
